#!/usr/bin/python3
"""zc_node: a stand-in for vantrel-discovery-node built on python3-zeroconf, with the same
options and the same output lines. It checks the scenarios and the benchmark themselves
(VANTREL_NODE=tests/interop/zc_node.py) and gives the benchmark its reference figures.
"""

import argparse
import json
import select
import signal
import socket
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_vantrel._tcp.local."
out_lock = threading.Lock()


def emit(ev, **fields):
    fields = dict(ev=ev, t=time.monotonic(), **fields)
    with out_lock:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def log(line):
    sys.stderr.write(line + "\n")
    emit("log", line=line)


def local_ip():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("192.0.2.1", 80))  # picks the route only; nothing is sent
        return s.getsockname()[0]
    except OSError:
        return "127.0.0.1"
    finally:
        s.close()


class Node:
    """Node keeps the peer table of one zeroconf registration and browse."""

    def __init__(self, name, port, platform):
        self.name, self.port, self.platform = name, port, platform
        self.lock = threading.Lock()
        self.peers = {}
        self.instances = {}  # host -> full name of the instance its entry came from

    def table(self):
        with self.lock:
            return list(self.peers.values())

    def start(self):
        addr = local_ip()
        self.zc = Zeroconf(interfaces=[addr], ip_version=IPVersion.V4Only)
        self.info = ServiceInfo(SERVICE_TYPE, self.name + "." + SERVICE_TYPE, port=self.port,
                                properties={"version": "1", "platform": self.platform, "name": self.name},
                                addresses=[socket.inet_aton(addr)])
        self.zc.register_service(self.info, allow_name_change=True)
        log("mDNS service registered: %s" % self.info.name)
        self.browser = ServiceBrowser(self.zc, SERVICE_TYPE, handlers=[self.on_change])

    def on_change(self, zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            with self.lock:
                gone = [h for h, i in self.instances.items() if i.lower() == name.lower()]
                names = [self.peers[h]["name"] for h in gone]
                for h in gone:
                    del self.peers[h]
                    del self.instances[h]
            for n in names:
                log("Peer removed: %s" % n)
            if gone:
                emit("peers", peers=self.table())
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None or info.name == self.info.name:
            return
        addrs = info.parsed_addresses(IPVersion.V4Only)
        if not addrs:
            return
        props = {}
        for k, v in (info.properties or {}).items():
            props[k.decode("utf-8", "replace")] = None if v is None else v.decode("utf-8", "replace")
        peer = {"name": props["name"] if "name" in props else name.split(".")[0], "host": addrs[0],
                "port": info.port, "platform": props["platform"] if "platform" in props else "unknown"}
        with self.lock:
            self.peers[addrs[0]] = peer
            self.instances[addrs[0]] = name
        log("Peer discovered: %s (%s:%d, %s)" % (peer["name"], peer["host"], peer["port"], peer["platform"]))
        emit("peers", peers=self.table())

    def stop(self):
        self.browser.cancel()
        self.zc.unregister_service(self.info)
        self.zc.close()
        with self.lock:
            self.peers.clear()
            self.instances.clear()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--platform", default="pc")
    parser.add_argument("--seconds", type=float, default=30.0)
    args = parser.parse_args()
    stop = threading.Event()
    reason = ["deadline"]

    def on_signal(sig, _):
        reason[0] = signal.Signals(sig).name
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    deadline = time.monotonic() + args.seconds
    node = Node(args.name, args.port, args.platform)
    emit("starting", device_name=args.name)
    node.start()
    emit("registered", name=node.info.name)
    while not stop.is_set() and time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [], 0.05)
        if ready and not sys.stdin.buffer.read1(256):
            reason[0] = "stdin closed"
            break
    emit("stopping", reason=reason[0])
    node.stop()
    emit("stopped", peers=node.table())


if __name__ == "__main__":
    main()
