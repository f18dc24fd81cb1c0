#!/usr/bin/python3
"""Hostile-host benchmark: what one host on the LAN can make a `vantrel-cli receive` hold, and
whether a real peer still shows up meanwhile. Everything runs between test hosts made here with
tools/testnet.sh (network namespaces on a private bridge); nothing reaches the machine's real
interfaces. Every loop is bounded in count and time.

    sudo /usr/bin/python3 bench/mdns/hostile.py --build build/dev

Figures (printed at the end; not pass/fail):
  memory    resident memory of `vantrel-cli receive` (host 1) before and after host 2 sends
            40 responses a second for 20 s, each a new instance whose TXT record holds 8,800
            empty strings. Target: a few MB at most.
  arrival   while the flood runs, `vantrel-cli peers` on host 3 is started and the time until
            it lists host 1's receiver is taken (the peers command's own discovery time bound).
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TESTNET = os.path.join(ROOT, "tools", "testnet.sh")
TAG = "mh%d" % (os.getpid() % 100000)
FLOOD_RATE = 40      # responses per second
FLOOD_SECONDS = 20
TXT_STRINGS = 8800   # empty strings in each flood TXT record


def name(labels):
    out = b""
    for label in labels:
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(owner, rtype, ttl, rdata, flush=False):
    cls = 1 | (0x8000 if flush else 0)
    return owner + struct.pack("!HHIH", rtype, cls, ttl, len(rdata)) + rdata


def flood_packet(index, address):
    service = ["_vantrel", "_tcp", "local"]
    instance = ["flood-%d" % index] + service
    host = ["flood%d" % index, "local"]
    answers = [
        record(name(service), 12, 4500, name(instance)),
        record(name(instance), 33, 120, struct.pack("!HHH", 0, 0, 9) + name(host), True),
        record(name(instance), 16, 4500, b"\0" * TXT_STRINGS, True),
        record(name(host), 1, 120, socket.inet_aton(address), True),
    ]
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(answers), 0, 0) + b"".join(answers)


def flood(address):
    """Runs inside host 2: the flood, from port 5353 to the group on eth0."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    start = time.monotonic()
    for i in range(FLOOD_RATE * FLOOD_SECONDS):
        s.sendto(flood_packet(i, address), ("224.0.0.251", 5353))
        delay = start + (i + 1) / FLOOD_RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    s.close()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def netns(host, args, **kw):
    return subprocess.Popen(["ip", "netns", "exec", "%s-%d" % (TAG, host)] + args, **kw)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--flood-from", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.flood_from:
        flood(opts.flood_from)
        return 0
    cli = os.path.join(opts.build, "cli", "vantrel-cli")
    subprocess.run([TESTNET, "up", TAG, "3"], check=True, stdout=subprocess.DEVNULL)
    receiver = flooder = None
    try:
        addr = lambda h: subprocess.run([TESTNET, "addr", TAG, str(h)], check=True, capture_output=True,
                                        text=True).stdout.strip().split("/")[0]
        folder = tempfile.mkdtemp(prefix="vantrel-bench-")
        receiver = netns(1, [cli, "receive", "--yes", "--name", "Target", "--dir", folder],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)
        before = rss_kib(receiver.pid)
        flooder = netns(2, [sys.executable, os.path.abspath(__file__), "--flood-from", addr(2)])
        time.sleep(5)
        started = time.monotonic()
        peers = netns(3, [cli, "peers", "--json", "--timeout", "10"], stdout=subprocess.PIPE, text=True)
        out, _ = peers.communicate(timeout=30)
        listed = "Target" in out
        arrival = time.monotonic() - started
        flooder.wait(timeout=FLOOD_SECONDS + 30)
        flooder = None
        time.sleep(2)
        after = rss_kib(receiver.pid)
        print("memory: before flood %d KiB, after flood %d KiB (held: %d KiB)" % (before, after, after - before))
        print("arrival during flood: %s, peers command took %.2f s (its discovery time is 10 s)" %
              ("listed" if listed else "NOT listed", arrival))
    finally:
        for p in (flooder, receiver):
            if p is not None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        subprocess.run([TESTNET, "down", TAG], stdout=subprocess.DEVNULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
