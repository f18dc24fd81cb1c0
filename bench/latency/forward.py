#!/usr/bin/python3
"""forward.py: a user-space TCP forwarder that delays each direction by a set time, for
benchmarks on a link with a round trip (this kernel has no netem).

    forward.py --listen HOST:PORT --to HOST:PORT --delay-ms 5 [--rate-mib 0]

Every accepted connection gets its own connection to the target, opened `delay` after the
accept (the way there); every piece read on one side is written to the other `delay` after it
was read, so each direction is `delay` late and a request with its answer costs two delays. At
most 8 MiB per direction wait in the forwarder; a reader blocks beyond that. --rate-mib caps
each direction of each connection to that many MiB/s (0: no cap). A half-close is passed on
after the data before it. Ends on SIGTERM or SIGINT.
"""
import argparse
import collections
import signal
import socket
import sys
import threading
import time

PIECE = 262144
HELD_LIMIT = 8 << 20


class Pipe:
    """One direction: a reader thread that stamps what it reads, a writer thread that writes each
    piece once its time has come."""

    def __init__(self, src, dst, delay, rate):
        self.src, self.dst, self.delay, self.rate = src, dst, delay, rate
        self.queue = collections.deque()
        self.held = 0
        self.cond = threading.Condition()
        self.threads = [threading.Thread(target=self.read, daemon=True),
                        threading.Thread(target=self.write, daemon=True)]

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        for t in self.threads:
            t.join()

    def read(self):
        while True:
            try:
                data = self.src.recv(PIECE)
            except OSError:
                data = b""
            with self.cond:
                while data and self.held >= HELD_LIMIT:
                    self.cond.wait()
                self.queue.append((time.monotonic() + self.delay, data))
                self.held += len(data)
                self.cond.notify_all()
            if not data:
                return

    def write(self):
        budget_start, sent = time.monotonic(), 0
        while True:
            with self.cond:
                while not self.queue:
                    self.cond.wait()
                due, data = self.queue.popleft()
                self.held -= len(data)
                self.cond.notify_all()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                try:
                    self.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            if self.rate:
                sent += len(data)
                ahead = budget_start + sent / self.rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
            try:
                self.dst.sendall(data)
            except OSError:
                # The other side is gone: drop what comes, so that the reader ends too.
                try:
                    self.src.shutdown(socket.SHUT_RD)
                except OSError:
                    pass
                with self.cond:
                    self.queue.clear()
                    self.held = 0
                    self.cond.notify_all()


def serve(client, target, delay, rate):
    time.sleep(delay)
    try:
        upstream = socket.create_connection(target)
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pipes = [Pipe(client, upstream, delay, rate), Pipe(upstream, client, delay, rate)]
    for p in pipes:
        p.start()
    for p in pipes:
        p.join()
    client.close()
    upstream.close()


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", required=True, type=address)
    parser.add_argument("--to", required=True, type=address)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--rate-mib", type=float, default=0.0)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(args.listen)
    listener.listen(128)
    print("forwarding %s:%d -> %s:%d, %.1f ms each way" % (args.listen + args.to + (args.delay_ms,)), flush=True)
    delay, rate = args.delay_ms / 1000.0, args.rate_mib * 1048576
    try:
        while True:
            client, _ = listener.accept()
            threading.Thread(target=serve, args=(client, args.to, delay, rate), daemon=True).start()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        listener.close()


if __name__ == "__main__":
    main()
