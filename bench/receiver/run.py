#!/usr/bin/python3
"""Benchmarks of a receiving node under hostile load and over a long run, with the real
`vantrel-cli` on hosts of a private test network (tools/testnet.sh). Needs root.

siege   A file (1 GiB by default) sent from host 2 to `vantrel-cli receive --yes` on host 1, in
        rounds that alternate between a quiet receiver and one that the hosts after them (3 of
        them by default) besiege with idle and trickling connections (HOSTILE of
        tests/cli/e2e.py, --per-host each). Both
        sides keep the file on a tmpfs. Each round times the transfer from the receiver's
        "Connection from" to its "Saved:", reads the receiver's processor time for it (the
        steadier measure on a shared machine), and counts the connections the receiver held
        meanwhile (its open descriptors above its quiet reading, just before and just after).
        Prints the medians and their ratios.
soak    --transfers `vantrel-cli send` commands back to back from host 2 to host 1, one small file
        each, and the receiver's descriptors, threads and resident memory at the start, along the
        way and at the end.

    sudo bench/receiver/run.sh --cli build/dev/cli/vantrel-cli siege [--rounds 3] [--mib 1024]
    sudo bench/receiver/run.sh --cli build/dev/cli/vantrel-cli soak [--transfers 2000]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
import e2e  # noqa: E402  (the test network, its nodes and the hostile peer)

SENDER_HOST = 2  # the hostile hosts come after it
ROUND_TIMEOUT = 300.0  # s: one send of the whole file


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def reading(pid):
    fds, threads = e2e.resources(pid)
    return {"descriptors": fds, "threads": threads, "rss_kib": rss_kib(pid)}


def mount_tmpfs(path, mib):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % mib, "tmpfs", path], check=True, timeout=30)


def stamp(line):
    """Seconds of a log line's time of day ("2026-01-02 12:34:56,789 ...")."""
    clock = line.split()[1]
    h, m, rest = clock.split(":")
    return int(h) * 3600 + int(m) * 60 + float(rest.replace(",", "."))


def cpu_seconds(pid):
    """Processor time a process has used so far (user and system)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_send(net, recv, path):
    """Seconds from the receiver's "Connection from" of the sender to its "Saved:" of the file,
    both from the receiver's log (the command's own run time includes its start and a polling
    step of its own). The sender may end before the receiver has closed the file."""
    def log(marker):
        return [stamp(l) for l in recv.stderr().splitlines() if marker in l]
    came_before, saved_before = len(log("INFO: Connection from %s:" % net.addr(SENDER_HOST))), len(log("INFO: Saved: "))
    sender = net.send(SENDER_HOST, "%s:%d" % (net.addr(1), recv.port), [path], timeout=ROUND_TIMEOUT)
    if sender.status != 0:
        raise SystemExit("the transfer failed (%d):\n%s" % (sender.status, sender.output()[-3000:]))
    e2e.wait_until(lambda: len(log("INFO: Saved: ")) > saved_before, 60, "the receiver's Saved: line")
    came = log("INFO: Connection from %s:" % net.addr(SENDER_HOST))
    if len(came) != came_before + 1:
        raise SystemExit("the sender connected %d times" % (len(came) - came_before))
    return log("INFO: Saved: ")[-1] - came[-1]


def start_hostile(net, recv, per_host):
    """Starts the hostile hosts side by side (connections the receiver turns away are slow to
    open, and the first host's would reach the handshake limit while the later ones open
    theirs); returns them with the number of connections they opened."""
    procs = [subprocess.Popen([e2e.TESTNET, "exec", net.tag, str(host), "/usr/bin/python3", "-c", e2e.HOSTILE,
                               net.addr(1), str(recv.port), str(per_host), "120"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for host in range(SENDER_HOST + 1, net.hosts + 1)]
    opened = 0
    for proc in procs:
        line = proc.stdout.readline()
        if not line.startswith("open "):
            e2e.stop_hostile(procs)
            raise SystemExit("a hostile host did not report its connections: %r" % line)
        opened += int(line.split()[1])
    return procs, opened


def siege(net, args):
    src, dl = net.folder("src"), net.folder("dl")
    mount_tmpfs(src, args.mib + 64)
    mount_tmpfs(dl, args.mib + 64)
    try:
        path = os.path.join(src, "big.bin")
        block = os.urandom(1 << 20)
        with open(path, "wb") as f:
            for _ in range(args.mib):
                f.write(block)
        recv = net.receiver(1, dl)
        time.sleep(1.0)
        quiet_fds = e2e.resources(recv.proc.pid)[0]
        # Memory the virtual machine has never touched is several times slower to fill the first
        # time, and the other processes of a besieged round (the hostile hosts) take the
        # recently freed, warm pages: so first touch a few times the file's size, then make one
        # transfer that is not counted.
        with tempfile.NamedTemporaryFile(dir="/dev/shm") as warm:
            for _ in range(4 * args.mib):
                warm.write(block)
        timed_send(net, recv, path)
        quiet, besieged, quiet_cpu, besieged_cpu, held = [], [], [], [], []
        for round_no in range(args.rounds):
            for kind in (("quiet", "siege") if round_no % 2 == 0 else ("siege", "quiet")):
                if os.path.exists(os.path.join(dl, "big.bin")):
                    os.remove(os.path.join(dl, "big.bin"))
                if kind == "quiet":
                    # The same pause as before a besieged transfer: a transfer that follows a
                    # pause runs slower on this machine than one that follows another.
                    time.sleep(args.settle)
                    used = cpu_seconds(recv.proc.pid)
                    seconds = timed_send(net, recv, path)
                    used = cpu_seconds(recv.proc.pid) - used
                    quiet.append(seconds)
                    quiet_cpu.append(used)
                    print("round %d quiet : %.3f s, receiver processor time %.2f s" % (round_no + 1, seconds, used),
                          flush=True)
                    continue
                procs, opened = start_hostile(net, recv, args.per_host)
                try:
                    time.sleep(args.settle)  # the receiver has taken or turned away what it will
                    # Read before and after rather than during, so the reading cannot slow the
                    # transfer; what the receiver holds does not change meanwhile.
                    before = e2e.resources(recv.proc.pid)[0]
                    used = cpu_seconds(recv.proc.pid)
                    seconds = timed_send(net, recv, path)
                    used = cpu_seconds(recv.proc.pid) - used
                    hostile_held = max(0, min(before, e2e.resources(recv.proc.pid)[0]) - quiet_fds)
                finally:
                    e2e.stop_hostile(procs)
                besieged.append(seconds)
                besieged_cpu.append(used)
                held.append(hostile_held)
                print("round %d siege : %.3f s, receiver processor time %.2f s, %d hostile connections opened, "
                      "%d held by the receiver" % (round_no + 1, seconds, used, opened, hostile_held), flush=True)
                e2e.wait_until(lambda: e2e.resources(recv.proc.pid)[0] == quiet_fds, 60,
                               "the receiver back at its quiet descriptors")
        q, s = statistics.median(quiet), statistics.median(besieged)
        mib = args.mib
        print("quiet median %.3f s (%.0f MiB/s); besieged median %.3f s (%.0f MiB/s), %d-%d hostile connections "
              "held; speed under siege / quiet = %.2f" % (q, mib / q, s, mib / s, min(held), max(held), q / s))
        qc, sc = statistics.median(quiet_cpu), statistics.median(besieged_cpu)
        print("receiver processor time per transfer: quiet median %.2f s, besieged median %.2f s; quiet / besieged "
              "= %.2f" % (qc, sc, qc / sc))
        if recv.interrupt() != 0:
            raise SystemExit("the receiver did not stop cleanly")
    finally:
        for side in (src, dl):
            subprocess.run(["umount", side], timeout=60, check=False)


def soak(net, args):
    src, dl = net.folder("src"), net.folder("dl")
    mount_tmpfs(dl, 256)
    try:
        path = os.path.join(src, "small.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(64 * 1024))
        recv = net.receiver(1, dl)
        time.sleep(1.0)
        pid = recv.proc.pid
        start = reading(pid)
        print("start: %s" % start, flush=True)
        began = time.monotonic()
        for i in range(1, args.transfers + 1):
            sender = net.send(2, "%s:%d" % (net.addr(1), recv.port), [path], timeout=e2e.TRANSFER_TIMEOUT)
            if sender.status != 0:
                raise SystemExit("transfer %d failed:\n%s" % (i, sender.output()[-3000:]))
            os.remove(os.path.join(dl, os.listdir(dl)[0]))
            os.remove(sender.out_path)
            os.remove(sender.err_path)
            net.nodes.remove(sender)
            if i % 500 == 0:
                print("after %d: %s (%.0f s)" % (i, reading(pid), time.monotonic() - began), flush=True)
        time.sleep(2.0)  # finished connection threads are reaped as the accept loop goes round
        end = reading(pid)
        print("end after %d transfers in %.0f s: %s" % (args.transfers, time.monotonic() - began, end))
        print("change: descriptors %+d, threads %+d, resident memory %+d KiB"
              % (end["descriptors"] - start["descriptors"], end["threads"] - start["threads"],
                 end["rss_kib"] - start["rss_kib"]))
        if recv.interrupt() != 0:
            raise SystemExit("the receiver did not stop cleanly")
    finally:
        subprocess.run(["umount", dl], timeout=60, check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", required=True, help="the vantrel-cli executable")
    parser.add_argument("mode", choices=("siege", "soak"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mib", type=int, default=1024, help="size of the siege's file")
    parser.add_argument("--hostile-hosts", type=int, default=3)
    parser.add_argument("--per-host", type=int, default=100, help="connections each hostile host opens")
    parser.add_argument("--transfers", type=int, default=2000)
    parser.add_argument("--settle", type=float, default=1.0, help="seconds between the siege and the transfer")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run.py needs root (network namespaces, tmpfs mounts)")
    with e2e.Network(os.path.abspath(args.cli), SENDER_HOST + args.hostile_hosts) as net:
        (siege if args.mode == "siege" else soak)(net, args)


if __name__ == "__main__":
    main()
