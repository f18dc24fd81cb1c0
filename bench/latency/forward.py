#!/usr/bin/python3
"""forward.py: a user-space TCP forwarder that delays each direction by a set time, for
benchmarks on a link with a round trip (this kernel has no netem).

    forward.py --listen HOST:PORT --to HOST:PORT --delay-ms 5 [--rate-mib 0]

Every accepted connection gets its own connection to the target, opened `delay` after the
accept (the way there); every piece read on one side is written to the other `delay` after it
was read, so each direction is `delay` late and a request with its answer costs two delays. At
most 8 MiB per direction wait in the forwarder; a reader pauses beyond that. --rate-mib caps
each direction of each connection to that many MiB/s (0: no cap). A half-close is passed on
after the data before it. One event loop serves every connection, so that the forwarder adds
little of its own per connection. Ends on SIGTERM or SIGINT.
"""
import argparse
import asyncio
import collections
import signal
import socket

PIECE = 262144
HELD_LIMIT = 8 << 20


class Direction:
    """Pieces read from one side, each written to the other once its time has come."""

    def __init__(self, loop, reader, writer, delay, rate):
        self.loop, self.reader, self.writer, self.delay, self.rate = loop, reader, writer, delay, rate
        self.queue = collections.deque()
        self.held = 0
        self.timer = None
        self.room = asyncio.Event()
        self.room.set()
        self.finished = loop.create_future()
        self.sent = 0
        self.started = loop.time()

    async def pump(self):
        while True:
            await self.room.wait()
            try:
                data = await self.reader.read(PIECE)
            except OSError:
                data = b""
            due = self.loop.time() + self.delay
            if self.rate:
                self.sent += len(data)
                due = max(due, self.started + self.sent / self.rate)
            self.queue.append((due, data))
            self.held += len(data)
            if self.held >= HELD_LIMIT:
                self.room.clear()
            if self.timer is None:
                self.timer = self.loop.call_at(due, self.flush)
            if not data:
                break
        await self.finished

    def flush(self):
        self.timer = None
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, data = self.queue.popleft()
            self.held -= len(data)
            if not data:
                try:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                except OSError:
                    pass
                if not self.finished.done():
                    self.finished.set_result(None)
                return
            self.writer.write(data)
        if self.held < HELD_LIMIT:
            self.room.set()
        if self.queue:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)


async def serve(client_reader, client_writer, target, delay, rate):
    loop = asyncio.get_running_loop()
    try:
        await asyncio.sleep(delay)
        up_reader, up_writer = await asyncio.open_connection(*target)
    except OSError:
        client_writer.close()
        return
    for w in (client_writer, up_writer):
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    there = Direction(loop, client_reader, up_writer, delay, rate)
    back = Direction(loop, up_reader, client_writer, delay, rate)
    try:
        await asyncio.gather(there.pump(), back.pump())
    except (OSError, asyncio.CancelledError):
        pass
    for w in (client_writer, up_writer):
        w.close()


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", required=True, type=address)
    parser.add_argument("--to", required=True, type=address)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--rate-mib", type=float, default=0.0)
    args = parser.parse_args()
    delay, rate = args.delay_ms / 1000.0, args.rate_mib * 1048576
    connections = set()

    def accepted(reader, writer):
        task = asyncio.ensure_future(serve(reader, writer, args.to, delay, rate))
        connections.add(task)
        task.add_done_callback(connections.discard)

    server = await asyncio.start_server(accepted, *args.listen, reuse_address=True, backlog=128)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("forwarding %s:%d -> %s:%d, %.1f ms each way" % (args.listen + args.to + (args.delay_ms,)), flush=True)
    async with server:
        await stop.wait()
    # Connections still open end here, not as tasks destroyed at exit.
    for task in list(connections):
        task.cancel()
    await asyncio.gather(*connections, return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main())
