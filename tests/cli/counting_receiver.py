#!/usr/bin/python3
"""counting_receiver: a receiving peer for the end-to-end tests that speaks the file protocol
without announcing anything itself, answers every offer with ACCEPT after a pause, and counts
how many offers waited for their answer at once.

    counting_receiver.py --port PORT --files N [--pause-ms 50] [--timeout 60]

Ends once N files have arrived whole (or after the time-out) and prints one JSON object:
{"peak": most offers unanswered at once, "files": {name: bytes received}}.
"""
import argparse
import json
import socket
import struct
import sys
import threading
import time


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--files", type=int, required=True)
    parser.add_argument("--pause-ms", type=float, default=50.0)
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    lock = threading.Lock()
    done = threading.Event()
    state = {"unanswered": 0, "peak": 0, "files": {}}

    def serve(conn):
        with conn:
            conn.settimeout(args.timeout)
            try:
                header = recv_exact(conn, 6)
                if header != b"VANT\x01\x01":
                    return
                (length,) = struct.unpack(">H", recv_exact(conn, 2))
                name = recv_exact(conn, length).decode("utf-8", "replace")
                size, _batch, _index, _total = struct.unpack(">QIHH", recv_exact(conn, 16))
                with lock:
                    state["unanswered"] += 1
                    state["peak"] = max(state["peak"], state["unanswered"])
                time.sleep(args.pause_ms / 1000.0)
                with lock:
                    state["unanswered"] -= 1
                conn.sendall(b"VANT\x01\x02")
                got = 0
                while got < size:
                    chunk = conn.recv(min(65536, size - got))
                    if not chunk:
                        break
                    got += len(chunk)
                with lock:
                    state["files"][name] = got
                    if len(state["files"]) >= args.files:
                        done.set()
            except (OSError, ConnectionError, struct.error):
                pass

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", args.port))
    listener.listen(64)
    listener.settimeout(0.1)
    print("listening", flush=True)
    deadline = time.monotonic() + args.timeout
    while not done.is_set() and time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
    listener.close()
    with lock:
        print(json.dumps({"peak": state["peak"], "files": state["files"]}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
