#!/usr/bin/python3
"""avahi_peer: publishes _vantrel._tcp instances through a running avahi-daemon's D-Bus API,
driven by JSON lines on standard input (DBUS_SYSTEM_BUS_ADDRESS names the daemon's bus).

Commands:
  {"op": "register", "name": "Bob", "port": 4000, "txt": ["version=1", "platform=android"]}
  {"op": "update", "name": "Bob", "txt": [...]}   changes the TXT of the live instance
  {"op": "unregister", "name": "Bob"}
  {"op": "exit"}
Answers are JSON lines with "ev" and a CLOCK_MONOTONIC time stamp "t". The peer ends on
"exit" or when standard input closes; its instances go with it (the daemon sends goodbyes).
"""

import json
import sys
import time

import dbus

SERVICE_TYPE = "_vantrel._tcp"
IF_UNSPEC = -1
PROTO_INET = 0
# EntryGroup states of the Avahi D-Bus API.
STATE_ESTABLISHED = 2
STATE_COLLISION = 3
STATE_FAILURE = 4
# How long to wait for the daemon to finish probing, seconds.
REGISTER_TIMEOUT_S = 10.0


def emit(**fields):
    fields["t"] = time.monotonic()
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def txt_array(items):
    return dbus.Array([dbus.Array(s.encode("utf-8"), signature="y") for s in items], signature="ay")


def main():
    bus = dbus.SystemBus()
    server = dbus.Interface(bus.get_object("org.freedesktop.Avahi", "/"), "org.freedesktop.Avahi.Server")
    groups = {}
    emit(ev="ready", host=str(server.GetHostNameFqdn()))
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        op = cmd.get("op")
        try:
            if op == "register":
                path = server.EntryGroupNew()
                group = dbus.Interface(bus.get_object("org.freedesktop.Avahi", path),
                                       "org.freedesktop.Avahi.EntryGroup")
                group.AddService(IF_UNSPEC, PROTO_INET, dbus.UInt32(0), cmd["name"], SERVICE_TYPE, "", "",
                                 dbus.UInt16(int(cmd["port"])), txt_array(cmd.get("txt", [])))
                group.Commit()
                deadline = time.monotonic() + REGISTER_TIMEOUT_S
                state = int(group.GetState())
                while state not in (STATE_ESTABLISHED, STATE_COLLISION, STATE_FAILURE) and time.monotonic() < deadline:
                    time.sleep(0.05)
                    state = int(group.GetState())
                groups[cmd["name"]] = group
                emit(ev="registered" if state == STATE_ESTABLISHED else "state", name=cmd["name"], state=state)
            elif op == "update":
                groups[cmd["name"]].UpdateServiceTxt(IF_UNSPEC, PROTO_INET, dbus.UInt32(0), cmd["name"],
                                                     SERVICE_TYPE, "", txt_array(cmd.get("txt", [])))
                emit(ev="updated_own", name=cmd["name"])
            elif op == "unregister":
                group = groups.pop(cmd["name"])
                group.Reset()
                group.Free()
                emit(ev="unregistered", name=cmd["name"])
            elif op == "exit":
                break
            else:
                emit(ev="error", op=op, error="unknown op")
        except dbus.DBusException as exc:
            emit(ev="error", op=op, error=str(exc))
    for group in groups.values():
        try:
            group.Free()
        except dbus.DBusException:
            pass
    emit(ev="closed")


if __name__ == "__main__":
    main()
