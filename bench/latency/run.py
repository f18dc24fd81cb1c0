#!/usr/bin/python3
"""Benchmark of many small files and one large file over a link with a round trip:
`vantrel-cli send` one file at a time (--jobs 1) and with files in flight (--jobs N, the number a
receiver announces by default) against `tar | socat`, all through the same user-space forwarder
(vantrel-bench-forward, built from forward.cpp beside this script) that delays each direction by
0, 1, 5 or 25 ms, and once directly between the hosts. vantrel runs over each channel asked for
(--channels): plain, to a receiver that has no identity and so takes plain connections only,
encrypted, to one that has, and paired, encrypted between two nodes that have paired with each
other (each side checks the other's key against its store); the sender, given an address, finds
out which by itself.

Two hosts of a private test network (tools/testnet.sh); the files on a tmpfs on host 2, received
onto a tmpfs on host 1 by `vantrel-cli receive --yes` (vantrel) or `socat | tar -x` (tar); the
forwarders run on host 2. Each timing runs from the start of the sending command to the moment
the last byte is on the receiving side: for tar the end of the receiving pipe, for vantrel the
sender's exit followed by a look at the received files (made only after the sender has ended,
so it never competes with the transfer). Needs root.

    sudo bench/latency/run.sh [--cli build/dev/cli/vantrel-cli] [--files 1000] [--kib 4] [--mib 1024]
                              [--delays 0,1,5,25] [--jobs 16] [--rounds 1] [--skip-big]
                              [--forwarder build/dev/bench/latency/vantrel-bench-forward]
                              [--channels plain,encrypted,paired]
"""
import argparse
import base64
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTNET = os.path.join(ROOT, "tools", "testnet.sh")
TAG = "lb%d" % (os.getpid() % 1000000)
ROUND_TIMEOUT = 900.0
# Below the ephemeral range (32768-60999): the senders' own connections from host 2, still in
# TIME_WAIT after a run of 10,000 files, could otherwise hold a forwarder's port.
TAR_PORT, FWD_TAR, FWD_VANTREL = 29201, 29202, 29203  # FWD_VANTREL + i for the i-th channel
# A data folder that cannot be made: a receiver started with it has no identity (plain only).
NO_IDENTITY = "/dev/null/vantrel-no-identity"


def in_host(host, command):
    return [TESTNET, "exec", TAG, str(host)] + command


def wait_until(predicate, timeout, what, interval=0.005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return time.monotonic()
        time.sleep(interval)
    raise SystemExit("timed out waiting for " + what)


def listening(host, port):
    out = subprocess.run(in_host(host, ["ss", "-ltnH"]), capture_output=True, timeout=30).stdout
    return (b":%d " % port) in out


def tree_bytes(root):
    total, count = 0, 0
    for folder, _, names in os.walk(root):
        for n in names:
            total += os.stat(os.path.join(folder, n)).st_size
            count += 1
    return count, total


def device_hex(cli, identity):
    """The device id (64 hex digits) of the identity kept under XDG_DATA_HOME `identity`, made
    there first when missing."""
    subprocess.run(["env", "XDG_DATA_HOME=" + identity, cli, "id"], check=True, capture_output=True, timeout=30)
    pem = os.path.join(identity, "Vantrel", "identity.pem")
    der = subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True, timeout=30).stdout
    return hashlib.sha256(der).hexdigest().upper()


def pair_identities(cli, one, other):
    """Writes each identity's store of paired devices with the other one in it."""
    ids = {one: device_hex(cli, one), other: device_hex(cli, other)}
    for here, there in ((one, other), (other, one)):
        with open(os.path.join(here, "Vantrel", "devices.txt"), "w") as f:
            f.write("vantrel-devices 1\n%s 2026-01-01T00:00:00Z 0 bench-peer\n" % ids[there])


def time_vantrel(cli, identity, address, src, dest, files, size, jobs):
    start = time.monotonic()
    sender = subprocess.run(in_host(2, ["env", "XDG_DATA_HOME=" + identity, cli, "send", "--jobs", str(jobs),
                                        address, src]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=ROUND_TIMEOUT)
    if sender.returncode != 0:
        raise SystemExit("vantrel-cli send failed (%d):\n%s" % (sender.returncode, sender.stderr.decode()[-3000:]))
    return wait_until(lambda: tree_bytes(dest) == (files, size), 60, "the received files") - start


def time_tar(address, src, dest):
    os.makedirs(dest, exist_ok=True)
    receiver = subprocess.Popen(in_host(1, ["bash", "-c", "socat -u -b 262144 TCP-LISTEN:%d,reuseaddr - | tar -x -C '%s'"
                                            % (TAR_PORT, dest)]))
    wait_until(lambda: listening(1, TAR_PORT), 10, "the socat listener", interval=0.02)
    parent, name = os.path.split(src)
    start = time.monotonic()
    sender = subprocess.Popen(in_host(2, ["bash", "-c", "tar -c -C '%s' '%s' | socat -u -b 262144 - TCP:%s"
                                          % (parent, name, address)]))
    receiver.wait(timeout=ROUND_TIMEOUT)
    end = time.monotonic()
    sender.wait(timeout=60)
    if receiver.returncode != 0 or sender.returncode != 0:
        raise SystemExit("tar pipe failed (%d, %d)" % (receiver.returncode, sender.returncode))
    return end - start


def make_files(root, files, size):
    os.makedirs(root)
    block = os.urandom(size)
    for i in range(files):
        with open(os.path.join(root, "f%05d.bin" % i), "wb") as f:
            f.write(i.to_bytes(4, "big") + block[4:])


def make_big(root, mib):
    os.makedirs(root)
    chunk = os.urandom(1 << 20)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for _ in range(mib):
            f.write(chunk)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "dev", "cli", "vantrel-cli"))
    parser.add_argument("--forwarder", default=os.path.join(ROOT, "build", "dev", "bench", "latency",
                                                            "vantrel-bench-forward"))
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--kib", type=int, default=4)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--delays", default="0,1,5,25")
    parser.add_argument("--jobs", type=int, default=16, help="files in flight: what a receiver announces")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--skip-big", action="store_true")
    parser.add_argument("--channels", default="plain,encrypted")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run.py needs root (network namespaces, tmpfs mounts)")
    cli = os.path.abspath(args.cli)
    forwarder = os.path.abspath(args.forwarder)
    if not os.access(forwarder, os.X_OK):
        raise SystemExit("no forwarder at %s: build the target vantrel-bench-forward "
                         "(cmake --build build/dev --target vantrel-bench-forward) or pass --forwarder" % forwarder)
    delays = [float(d) for d in args.delays.split(",") if d]
    channels = [c for c in args.channels.split(",") if c]
    if not channels or any(c not in ("plain", "encrypted", "paired") for c in channels):
        raise SystemExit("--channels takes plain, encrypted and/or paired")
    work = tempfile.mkdtemp(prefix="vantrel-latency-")
    side_a, side_b = os.path.join(work, "a"), os.path.join(work, "b")
    mounted, procs = [], []
    try:
        for side in (side_a, side_b):
            os.makedirs(side)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % (args.mib + 512), "tmpfs", side], check=True)
            mounted.append(side)
        small = os.path.join(side_a, "small")
        make_files(small, args.files, args.kib * 1024)
        payloads = [("%d x %d KiB" % (args.files, args.kib), small, args.files, args.files * args.kib * 1024)]
        if not args.skip_big:
            big = os.path.join(side_a, "big")
            make_big(big, args.mib)
            payloads.append(("1 x %d MiB" % args.mib, big, 1, args.mib << 20))
        subprocess.run([TESTNET, "up", TAG, "2"], check=True, timeout=60)
        # Each run of 10,000 files leaves as many of host 2's ports in TIME_WAIT for a minute, and
        # the system has about 28,000 for one peer: runs back to back would measure the search
        # for a free port and the wait for one, not the transfer. Host 2 keeps few of them, so
        # that every run starts as a single batch on a fresh machine does.
        subprocess.run(in_host(2, ["sysctl", "-qw", "net.ipv4.tcp_max_tw_buckets=1024"]), check=True, timeout=30)
        # The paired channel has a pair of identities of its own, each in the other's store.
        sender_identities = {c: os.path.join(work, "identity-sender" + ("-paired" if c == "paired" else ""))
                             for c in channels}
        if "paired" in channels:
            pair_identities(cli, sender_identities["paired"], os.path.join(work, "identity-receiver-paired"))
        receivers = {}  # channel -> (port, folder)
        for channel in channels:
            log_path = os.path.join(work, "receiver-%s.log" % channel)
            dest_v = os.path.join(side_b, "v-" + channel)
            identity = {"plain": NO_IDENTITY, "encrypted": os.path.join(work, "identity-receiver"),
                        "paired": os.path.join(work, "identity-receiver-paired")}[channel]
            with open(log_path, "wb") as log:
                receiver = subprocess.Popen(in_host(1, ["env", "XDG_DATA_HOME=" + identity, cli, "receive", "--yes",
                                                        "--dir", dest_v, "--name", "bench-" + channel]),
                                            stdout=subprocess.DEVNULL, stderr=log)
            procs.append(receiver)

            def port():
                with open(log_path, "rb") as f:
                    m = re.search(rb"listening on port (\d+)", f.read())
                return int(m.group(1)) if m else None

            wait_until(lambda: port() is not None, 20, "the receiver's port", interval=0.05)
            receivers[channel] = (port(), dest_v)

        rows = []
        for delay in [None] + delays:
            forwarders = []
            addresses = {}
            if delay is None:
                addresses = {c: "10.99.0.1:%d" % receivers[c][0] for c in channels}
                t_addr = "10.99.0.1:%d" % TAR_PORT
            else:
                targets = [(FWD_TAR, TAR_PORT)] + [(FWD_VANTREL + i, receivers[c][0]) for i, c in enumerate(channels)]
                for listen, target in targets:
                    f = subprocess.Popen(in_host(2, [forwarder, "--listen", "10.99.0.2:%d" % listen,
                                                     "--to", "10.99.0.1:%d" % target, "--delay-ms", str(delay)]),
                                         stdout=subprocess.DEVNULL)
                    forwarders.append(f)
                    procs.append(f)
                    wait_until(lambda: listening(2, listen), 10, "the forwarder", interval=0.02)
                addresses = {c: "10.99.0.2:%d" % (FWD_VANTREL + i) for i, c in enumerate(channels)}
                t_addr = "10.99.0.2:%d" % FWD_TAR
            for label, src, files, size in payloads:
                keys = ["%s jobs %d" % (c, j) for c in channels for j in (1, args.jobs)]
                times = {k: [] for k in keys + ["tar|socat"]}
                for _ in range(max(1, args.rounds)):
                    # Channels alternate within each round, so that both see the same machine.
                    for jobs in (1, args.jobs):
                        for channel in channels:
                            dest_v = receivers[channel][1]
                            shutil.rmtree(dest_v, ignore_errors=True)
                            os.makedirs(dest_v)
                            times["%s jobs %d" % (channel, jobs)].append(
                                time_vantrel(cli, sender_identities[channel], addresses[channel], src, dest_v, files,
                                             size, jobs))
                            shutil.rmtree(dest_v, ignore_errors=True)
                    dest_t = os.path.join(side_b, "t")
                    shutil.rmtree(dest_t, ignore_errors=True)
                    times["tar|socat"].append(time_tar(t_addr, src, dest_t))
                    shutil.rmtree(dest_t, ignore_errors=True)
                med = {k: statistics.median(v) for k, v in times.items()}
                where = "direct" if delay is None else "%g ms" % delay
                rows.append((where, label, files, med))
                parts = ["%s %.3f s (%.0f files/s, %.0f MiB/s)" % (k, med[k], files / med[k], size / 1048576 / med[k])
                         for k in keys]
                line = "%-7s %-14s %s  tar|socat %.3f s" % (where, label, "  ".join(parts), med["tar|socat"])
                if "plain" in channels and "encrypted" in channels:
                    for jobs in (1, args.jobs):
                        line += "  encrypted/plain speed at jobs %d %.2fx" % (
                            jobs, med["plain jobs %d" % jobs] / med["encrypted jobs %d" % jobs])
                if "encrypted" in channels and "paired" in channels:
                    for jobs in (1, args.jobs):
                        line += "  paired/encrypted speed at jobs %d %.2fx" % (
                            jobs, med["encrypted jobs %d" % jobs] / med["paired jobs %d" % jobs])
                print(line, flush=True)
            for f in forwarders:
                f.terminate()
                f.wait(timeout=10)
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=5)
        subprocess.run([TESTNET, "down", TAG], timeout=60, check=False)
        for side in mounted:
            subprocess.run(["umount", side], timeout=60, check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
