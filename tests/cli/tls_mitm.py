#!/usr/bin/python3
"""tls_mitm: a host in the middle for the tests, with keys of its own. It takes TLS connections on
--port with one identity, opens for each a TLS connection to --to HOST:PORT with another, and
passes on what either side sends, decrypted and encrypted again: what someone who stands between
two nodes and answers in each one's place would do. Each identity is a PEM file holding a key and
its certificate (as vantrel-cli keeps its own). Prints "listening" once ready; ends after
--seconds.

    tls_mitm.py --port 47400 --to 10.99.0.1:40000 --front a.pem --back b.pem [--seconds 120]
"""
import argparse
import selectors
import socket
import ssl
import sys
import threading
import time

# Longest wait of one select, in seconds: the pumps look at the time left this often.
TICK = 0.2


def pump(front, back, until):
    """Forwards both ways until one side ends or the time is up. One thread per pair, so that no
    TLS object is used by two threads at once."""
    for side in (front, back):
        side.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(front, selectors.EVENT_READ)
    selector.register(back, selectors.EVENT_READ)
    try:
        while time.monotonic() < until:
            ready = [key.fileobj for key, _ in selector.select(TICK)]
            ready += [side for side in (front, back) if side.pending() and side not in ready]
            for side in ready:
                other = back if side is front else front
                try:
                    data = side.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    continue
                except (ssl.SSLError, OSError):
                    return
                if not data:
                    return
                other.setblocking(True)
                other.settimeout(10)
                other.sendall(data)
                other.setblocking(False)
    finally:
        selector.close()
        for side in (front, back):
            try:
                side.close()
            except OSError:
                pass


def serve_one(raw, front_context, back_context, target, until):
    try:
        raw.settimeout(10)
        front = front_context.wrap_socket(raw, server_side=True)
        back_raw = socket.create_connection(target, timeout=10)
        back = back_context.wrap_socket(back_raw, server_hostname=None)
    except (ssl.SSLError, OSError) as failure:
        print("connection failed: %s" % failure, flush=True)
        raw.close()
        return
    print("relaying a connection", flush=True)
    pump(front, back, until)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--to", required=True, help="HOST:PORT of the real receiver")
    parser.add_argument("--front", required=True, help="PEM with the key shown to the connecting side")
    parser.add_argument("--back", required=True, help="PEM with the key shown to the real receiver")
    parser.add_argument("--seconds", type=float, default=120.0)
    args = parser.parse_args()
    host, port = args.to.rsplit(":", 1)
    target = (host, int(port))
    until = time.monotonic() + args.seconds

    front_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    front_context.minimum_version = ssl.TLSVersion.TLSv1_3
    front_context.load_cert_chain(args.front)
    back_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    back_context.minimum_version = ssl.TLSVersion.TLSv1_3
    back_context.check_hostname = False
    back_context.verify_mode = ssl.CERT_NONE
    back_context.load_cert_chain(args.back)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", args.port))
    listener.listen(16)
    listener.settimeout(TICK)
    print("listening", flush=True)
    threads = []
    while time.monotonic() < until:
        try:
            raw, _ = listener.accept()
        except socket.timeout:
            continue
        thread = threading.Thread(target=serve_one, args=(raw, front_context, back_context, target, until),
                                  daemon=True)
        thread.start()
        threads.append(thread)
    listener.close()
    for thread in threads:
        thread.join(timeout=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
