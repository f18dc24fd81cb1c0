#!/usr/bin/python3
"""zc_peer: a python3-zeroconf peer on one test host, driven by JSON lines on standard input.

Commands (one JSON object per line):
  {"op": "register", "name": "Bob", "port": 4000, "txt": {"k": "v", "flag": null},
   "ttl": 120, "rename": false}          txt may be replaced by "txt_hex" (raw TXT rdata)
  {"op": "update", "name": "Bob", "port": 4000, "txt": {...}}
  {"op": "unregister", "name": "Bob"}
  {"op": "browse"}                         reports added / updated / removed with the resolved record
  {"op": "resolve", "name": "Bob._vantrel._tcp.local."}
  {"op": "legacy", "name": "Bob._vantrel._tcp.local.", "qtype": 33}
                                           a one-shot query from an ephemeral port (ID 0x1234)
  {"op": "exit"}
Every answer and event is one JSON line on standard output with "ev" and a CLOCK_MONOTONIC
time stamp "t" in seconds. The peer ends on "exit", when standard input closes, on SIGTERM,
or after --seconds; SIGKILL ends it without goodbyes.
"""

import argparse
import json
import signal
import socket
import sys
import threading
import time

from zeroconf import (DNSIncoming, DNSOutgoing, DNSQuestion, IPVersion, ServiceBrowser, ServiceInfo,
                      ServiceStateChange, Zeroconf)

SERVICE_TYPE = "_vantrel._tcp.local."
# Resolution wait for one instance, milliseconds.
RESOLVE_TIMEOUT_MS = 3000
# How long a one-shot query waits for its unicast reply, seconds.
LEGACY_TIMEOUT_S = 2.0
LEGACY_ID = 0x1234

out_lock = threading.Lock()


def emit(**fields):
    fields["t"] = time.monotonic()
    with out_lock:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def decode_props(props):
    result = {}
    for key, value in (props or {}).items():
        k = key.decode("utf-8", "replace") if isinstance(key, bytes) else key
        v = value.decode("utf-8", "replace") if isinstance(value, bytes) else value
        result[k] = v
    return result


def describe(info):
    if info is None:
        return None
    return {
        "name": info.name, "port": info.port, "server": info.server,
        "addresses": info.parsed_addresses(IPVersion.V4Only),
        "txt": decode_props(info.properties), "txt_hex": (info.text or b"").hex(),
    }


class Peer:
    """Peer holds one Zeroconf instance bound to the test host's address and its services."""

    def __init__(self, addr):
        self.addr = addr
        self.zc = Zeroconf(interfaces=[addr], ip_version=IPVersion.V4Only)
        self.infos = {}
        self.browser = None
        self.host_label = "zc-" + addr.replace(".", "-")

    def make_info(self, cmd):
        name = cmd["name"]
        ttl = int(cmd.get("ttl", 0)) or None
        kwargs = {}
        if ttl:
            kwargs["host_ttl"] = ttl
            kwargs["other_ttl"] = ttl
        if "txt_hex" in cmd:
            props = bytes.fromhex(cmd["txt_hex"])
        else:
            props = {k: (None if v is None else v) for k, v in cmd.get("txt", {}).items()}
        addresses = [socket.inet_aton(a) for a in cmd.get("addresses", [self.addr])]
        return ServiceInfo(SERVICE_TYPE, name + "." + SERVICE_TYPE, port=int(cmd["port"]),
                           properties=props, server=cmd.get("server", self.host_label + ".local."),
                           addresses=addresses, **kwargs)

    def handle(self, cmd):
        op = cmd.get("op")
        if op == "register":
            info = self.make_info(cmd)
            try:
                self.zc.register_service(info, allow_name_change=bool(cmd.get("rename", False)))
            except Exception as exc:  # reported, not fatal: the test decides
                emit(ev="error", op=op, error="%s: %s" % (type(exc).__name__, exc))
                return
            self.infos[cmd["name"]] = info
            emit(ev="registered", name=info.name)
        elif op == "update":
            old = self.infos[cmd["name"]]
            info = self.make_info(cmd)
            info.name = old.name
            self.zc.update_service(info)
            self.infos[cmd["name"]] = info
            emit(ev="updated_own", name=info.name)
        elif op == "unregister":
            info = self.infos.pop(cmd["name"])
            self.zc.unregister_service(info)
            emit(ev="unregistered", name=info.name)
        elif op == "browse":
            self.browser = ServiceBrowser(self.zc, SERVICE_TYPE, handlers=[self.on_change])
            emit(ev="browsing")
        elif op == "resolve":
            info = self.zc.get_service_info(SERVICE_TYPE, cmd["name"], timeout=RESOLVE_TIMEOUT_MS)
            emit(ev="resolved", name=cmd["name"], info=describe(info))
        elif op == "legacy":
            emit(ev="legacy", **self.legacy_query(cmd["name"], int(cmd.get("qtype", 33))))
        elif op == "exit":
            raise SystemExit(0)
        else:
            emit(ev="error", op=op, error="unknown op")

    def legacy_query(self, name, qtype):
        """Asks from an ephemeral port, as a plain DNS resolver would, and returns the first reply."""
        out = DNSOutgoing(0, multicast=False, id_=LEGACY_ID)
        out.add_question(DNSQuestion(name, qtype, 1))
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((self.addr, 0))
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.addr))
            sock.settimeout(LEGACY_TIMEOUT_S)
            for packet in out.packets():
                sock.sendto(packet, ("224.0.0.251", 5353))
            try:
                data, src = sock.recvfrom(9000)
            except socket.timeout:
                return {"reply": None}
        finally:
            sock.close()
        msg = DNSIncoming(data)
        return {"reply": {"id": msg.id, "src": list(src), "flags": msg.flags,
                          "questions": [[q.name, q.type] for q in msg.questions],
                          "answers": [[r.name, r.type, r.ttl, bool(r.unique)] for r in msg.answers]}}

    def on_change(self, zeroconf, service_type, name, state_change):
        kind = {ServiceStateChange.Added: "added", ServiceStateChange.Updated: "updated",
                ServiceStateChange.Removed: "removed"}[state_change]
        info = None
        if state_change is not ServiceStateChange.Removed:
            info = describe(zeroconf.get_service_info(service_type, name, timeout=RESOLVE_TIMEOUT_MS))
        emit(ev=kind, name=name, info=info)

    def close(self):
        if self.browser is not None:
            self.browser.cancel()
        self.zc.close()  # unregisters what is left, with goodbyes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--addr", required=True)
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()

    peer = Peer(args.addr)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGALRM, lambda *_: stop.set())
    signal.setitimer(signal.ITIMER_REAL, args.seconds)

    def read_commands():
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                peer.handle(json.loads(line))
            except SystemExit:
                break
            except Exception as exc:
                emit(ev="error", error="%s: %s" % (type(exc).__name__, exc))
        stop.set()

    threading.Thread(target=read_commands, daemon=True).start()
    emit(ev="ready", addr=args.addr)
    while not stop.wait(0.2):
        pass
    peer.close()
    emit(ev="closed")


if __name__ == "__main__":
    main()
