#!/usr/bin/python3
"""Discovery benchmark: how fast and how cheaply our discovery nodes find each other, each figure
next to its reference measured in the same run. Everything runs inside private test networks
(tools/testnet.sh) created and removed here; nothing reaches the machine's real interfaces.

    sudo /usr/bin/python3 bench/discovery/run.py --build build/dev

Figures (printed one per line at the end; not pass/fail):
  arrival    node B starts -> node A's table lists B (from B's start() call); reference: a
             python3-zeroconf registration of B seen by the same node A; also our B as a
             python3-zeroconf browser sees it. Target: median <= 1.0 s and no slower than the reference.
  departure  B's stop() -> A's table loses B; beside it the zeroconf peer unregistering as seen
             by A, and our B's stop as seen by a python3-zeroconf browser. Target: median <= 1.5 s.
  scale      N nodes (50) started together -> every node lists all the others. Target: 3 s.
  idle       one idle node among P peers (20): CPU % of one core and packets sent per minute
             over 60 s, from /proc/<pid>/stat and its namespace's eth0 tx_packets; reference: a
             python3-zeroconf node (tests/interop/zc_node.py) idling in the same network.
             Target: <= 0.5 % CPU.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))

import netlab  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
ZC_NODE = os.path.join(ROOT, "tests", "interop", "zc_node.py")
# Bound on any single wait for a table change, seconds.
WAIT_S = 15.0


def lists_host(host):
    return lambda e: e.get("ev") == "peers" and any(p["host"] == host for p in e["peers"])


def lacks_host(host):
    return lambda e: e.get("ev") == "peers" and not any(p["host"] == host for p in e["peers"])


def wait(proc, pred, start, what):
    ev = proc.wait_event(pred, WAIT_S, start)
    if ev is None:
        raise RuntimeError("%s did not happen within %.0f s\n%s" % (what, WAIT_S, proc.describe()))
    return ev


def summary(values):
    if not values:
        return "no samples"
    ordered = sorted(values)
    p90 = ordered[min(len(ordered) - 1, int(round(0.9 * (len(ordered) - 1))))]
    return "median %.3f s, p90 %.3f s, max %.3f s, n=%d" % (statistics.median(values), p90, ordered[-1], len(values))


def bench_arrival_departure(trials):
    """Node A on host 1; B alternates between our node and a zeroconf peer on host 2."""
    net = netlab.Net(netlab.unique_tag("arr"), 3)
    ours_in, ours_out, ref_in, ref_out, zb_in, zb_out = [], [], [], [], [], []
    try:
        a = net.node(1, "Bench A", 41000, seconds=trials * 20 + 60)
        wait(a, lambda e: e.get("ev") == "registered", 0, "A registered")
        # A zeroconf browser on host 3 watches our node B come and go, too.
        zb = net.zeroconf(3, seconds=trials * 20 + 60)
        wait(zb, lambda e: e.get("ev") == "ready", 0, "zeroconf browser ready")
        zb.send({"op": "browse"})
        for i in range(trials):
            # Our node as B.
            mark, zmark = a.mark(), zb.mark()
            b = net.node(2, "Bench B%d" % i, 42000 + i, seconds=60)
            started = wait(b, lambda e: e.get("ev") == "starting", 0, "B starting")["t"]
            seen = wait(a, lists_host(net.addr(2)), mark, "A lists B")["t"]
            ours_in.append(seen - started)
            full = wait(b, lambda e: e.get("ev") == "registered", 0, "B registered")["name"]
            zb_in.append(wait(zb, lambda e: e.get("ev") == "added" and e["name"] == full, zmark,
                              "zeroconf sees B")["t"] - started)
            time.sleep(0.5)
            mark, zmark = a.mark(), zb.mark()
            b.send_signal(15)
            stopping = wait(b, lambda e: e.get("ev") == "stopping", 0, "B stopping")["t"]
            gone = wait(a, lacks_host(net.addr(2)), mark, "A loses B")["t"]
            ours_out.append(gone - stopping)
            zb_out.append(wait(zb, lambda e: e.get("ev") == "removed" and e["name"] == full, zmark,
                               "zeroconf loses B")["t"] - stopping)
            b.stop()

            # A python3-zeroconf registration as B.
            zc = net.zeroconf(2, seconds=60)
            wait(zc, lambda e: e.get("ev") == "ready", 0, "zeroconf ready")
            mark = a.mark()
            sent = time.monotonic()
            zc.send({"op": "register", "name": "Bench Z%d" % i, "port": 43000 + i,
                     "txt": {"version": "1", "platform": "pc", "name": "Bench Z%d" % i}})
            seen = wait(a, lists_host(net.addr(2)), mark, "A lists the zeroconf peer")["t"]
            ref_in.append(seen - sent)
            wait(zc, lambda e: e.get("ev") == "registered", 0, "zeroconf registered")
            time.sleep(0.5)
            mark = a.mark()
            sent = time.monotonic()
            zc.send({"op": "unregister", "name": "Bench Z%d" % i})
            gone = wait(a, lacks_host(net.addr(2)), mark, "A loses the zeroconf peer")["t"]
            ref_out.append(gone - sent)
            zc.stop()
            print("  trial %d: our B->A in %.3f out %.3f | zeroconf B->A in %.3f out %.3f | "
                  "our B->zeroconf browser in %.3f out %.3f" % (
                      i + 1, ours_in[-1], ours_out[-1], ref_in[-1], ref_out[-1], zb_in[-1], zb_out[-1]), flush=True)
    finally:
        net.close()
    return ours_in, ours_out, ref_in, ref_out, zb_in, zb_out


def bench_scale(count):
    """count nodes start together; when does every node list all the others?"""
    net = netlab.Net(netlab.unique_tag("scl"), count)
    try:
        t0 = time.monotonic()
        nodes = [net.node(h, "Scale %02d" % h, 41000 + h, seconds=120) for h in range(1, count + 1)]
        spawned = time.monotonic()
        others = {h: {net.addr(o) for o in range(1, count + 1) if o != h} for h in range(1, count + 1)}
        done = {}
        for h, node in enumerate(nodes, start=1):
            ev = node.wait_event(lambda e, h=h: e.get("ev") == "peers" and
                                 {p["host"] for p in e["peers"]} >= others[h], max(1.0, t0 + 60 - time.monotonic()))
            if ev is not None:
                done[h] = ev["t"]
        starts = [n.wait_event(lambda e: e.get("ev") == "starting", 1) for n in nodes]
        last_start = max(e["t"] for e in starts if e)
        return {
            "complete": len(done), "count": count, "spawn_s": spawned - t0,
            "from_first_spawn": [t - t0 for t in done.values()],
            "from_last_start": [t - last_start for t in done.values()],
        }
    finally:
        net.close()


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime (fields 14 and 15)


def bench_idle(peers, seconds, settle):
    """Host 1: our idle node; host 2: the zeroconf reference node; hosts 3..: our peers."""
    net = netlab.Net(netlab.unique_tag("idl"), peers + 2)
    try:
        life = settle + seconds + 60
        ours = net.node(1, "Idle Ours", 41000, seconds=life)
        ref = net.spawn(2, [netlab.PYTHON, ZC_NODE, "--name", "Idle Ref", "--port", "41001", "--seconds",
                            str(life)], "zc_node@2")
        others = [net.node(h, "Peer %02d" % h, 41000 + h, seconds=life) for h in range(3, peers + 3)]
        want = {net.addr(h) for h in range(2, peers + 3)}
        ev = ours.wait_event(lambda e: e.get("ev") == "peers" and {p["host"] for p in e["peers"]} >= want, 60)
        if ev is None:
            raise RuntimeError("the idle node never listed every peer\n" + ours.describe())
        time.sleep(settle)
        subjects = {"ours": (ours, 1), "zeroconf": (ref, 2)}
        before = {k: (cpu_ticks(p.proc.pid), net.tx_packets(h)) for k, (p, h) in subjects.items()}
        t0 = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - t0
        after = {k: (cpu_ticks(p.proc.pid), net.tx_packets(h)) for k, (p, h) in subjects.items()}
        alive = all(p.proc.poll() is None for p in [ours, ref] + others)
        result = {}
        for k in subjects:
            cpu = (after[k][0] - before[k][0]) / CLK_TCK / elapsed * 100.0
            pkts = (after[k][1] - before[k][1]) / elapsed * 60.0
            result[k] = (cpu, pkts)
        result["alive"] = alive
        result["elapsed"] = elapsed
        return result
    finally:
        net.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/dev", help="build folder holding vantrel-discovery-node")
    parser.add_argument("--node", help="path of vantrel-discovery-node (overrides --build)")
    parser.add_argument("--trials", type=int, default=10)
    parser.add_argument("--scale", type=int, default=50)
    parser.add_argument("--peers", type=int, default=20)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=15.0, help="quiet time before the idle window")
    parser.add_argument("--only", choices=["arrival", "scale", "idle"], action="append")
    args = parser.parse_args()
    netlab.survive_unread_output()

    node = args.node or os.path.join(args.build if os.path.isabs(args.build) else os.path.join(ROOT, args.build),
                                     "tests", "interop", "vantrel-discovery-node")
    os.environ["VANTREL_NODE"] = node
    why = netlab.missing_prerequisites()
    if why:
        print("discovery benchmark skipped: " + why)
        return 0
    only = set(args.only or ["arrival", "scale", "idle"])
    lines = []
    if "arrival" in only:
        print("arrival and departure, %d trials each ..." % args.trials, flush=True)
        ours_in, ours_out, ref_in, ref_out, zb_in, zb_out = bench_arrival_departure(args.trials)
        lines.append("arrival: our B -> our A %s | reference: python3-zeroconf B -> our A %s | our B -> "
                     "python3-zeroconf browser %s | target median <= 1.0 s and <= reference"
                     % (summary(ours_in), summary(ref_in), summary(zb_in)))
        lines.append("departure: our B -> our A %s | python3-zeroconf B unregisters -> our A %s | our B -> "
                     "python3-zeroconf browser %s | target median <= 1.5 s"
                     % (summary(ours_out), summary(ref_out), summary(zb_out)))
    if "scale" in only:
        print("scale: %d nodes ..." % args.scale, flush=True)
        s = bench_scale(args.scale)
        lines.append("scale: %d/%d nodes listed all %d others; from the first spawn %s; from the last node's "
                     "start %s (spawning took %.2f s) | target 3 s"
                     % (s["complete"], s["count"], s["count"] - 1, summary(s["from_first_spawn"]),
                        summary(s["from_last_start"]), s["spawn_s"]))
    if "idle" in only:
        print("idle: one node among %d peers, %.0f s window ..." % (args.peers, args.idle_seconds), flush=True)
        r = bench_idle(args.peers, args.idle_seconds, args.settle)
        lines.append("idle cpu: ours %.3f %% of one core | reference python3-zeroconf %.3f %% | target <= 0.5 %%"
                     % (r["ours"][0], r["zeroconf"][0]))
        lines.append("idle packets: ours %.1f per minute | reference python3-zeroconf %.1f per minute "
                     "(%.0f s window, every node alive: %s)"
                     % (r["ours"][1], r["zeroconf"][1], r["elapsed"], r["alive"]))
    print()
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
