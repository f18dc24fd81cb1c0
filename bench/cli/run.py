#!/usr/bin/python3
"""Benchmark of `vantrel-cli send HOST:PORT folder` against `tar | socat` over the same link.

Two hosts of a private test network (tools/testnet.sh), a folder of 1 GiB in 1,000 files on a
tmpfs on the sending side, received onto a tmpfs on the receiving side. Each round times:
  vantrel   from the start of `vantrel-cli send 10.99.0.1:PORT folder` on host 2 to the last
            "Saved:" line of `vantrel-cli receive --yes` on host 1 (the file closed on disk);
  tar pipe  from the start of `tar -c folder | socat -u -b 262144 - TCP:10.99.0.1:PORT` on host 2 to
            the end of `socat -u -b 262144 TCP-LISTEN:PORT - | tar -x` on host 1 (socat moves 256 KiB
            per read, as vantrel does; its 8 KiB default would make the baseline needlessly slow).
Rounds alternate between the two; the medians and their ratio are printed. Needs root.

    sudo bench/cli/run.sh [--cli build/dev/cli/vantrel-cli] [--rounds 3] [--files 1000] [--mib 1024]
"""
import argparse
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
TAG = "vb%d" % (os.getpid() % 1000000)
ROUND_TIMEOUT = 300.0  # s: one transfer of the whole folder
TAR_PORT = 29001  # below the ephemeral range (32768-60999)


def sh(*command, **kwargs):
    return subprocess.run(list(command), check=True, timeout=120, **kwargs)


def in_host(host, command):
    return [TESTNET, "exec", TAG, str(host)] + command


def wait_until(predicate, timeout, what, interval=0.002):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return time.monotonic()
        time.sleep(interval)
    raise SystemExit("timed out waiting for " + what)


def make_folder(root, files, total_bytes):
    """`files` files of equal size adding up to `total_bytes`, in 10 sub-folders."""
    size = total_bytes // files
    block = os.urandom(size)
    for i in range(files):
        folder = os.path.join(root, "d%02d" % (i % 10))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%04d.bin" % i), "wb") as f:
            # Different bytes per file without paying for fresh random data each time.
            f.write(i.to_bytes(4, "big") + block[4:])
    return size * files


class LogTail:
    """Counts the lines of a growing log that match a pattern."""

    def __init__(self, path, pattern):
        self.path, self.pattern, self.offset, self.count, self.rest = path, re.compile(pattern), 0, 0, b""

    def poll(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        self.count += sum(1 for line in lines if self.pattern.search(line.decode("utf-8", "replace")))
        return self.count


def time_vantrel(cli, src, dest_root, port, log_path, files, round_no):
    tail = LogTail(log_path, r"\[vantrel\.receiver\] INFO: Saved: ")
    tail.poll()
    before = tail.count
    start = time.monotonic()
    err_path = log_path + ".send%d" % round_no
    with open(err_path, "wb") as err:
        sender = subprocess.Popen(in_host(2, [cli, "send", "10.99.0.1:%d" % port, src]),
                                  stdout=subprocess.DEVNULL, stderr=err)
    try:
        end = wait_until(lambda: tail.poll() - before >= files, ROUND_TIMEOUT, "the receiver to save every file")
        sender.wait(timeout=60)
    finally:
        if sender.poll() is None:
            sender.kill()
            sender.wait(timeout=10)
    if sender.returncode != 0:
        with open(err_path, "rb") as f:
            raise SystemExit("vantrel-cli send failed (%d):\n%s" % (sender.returncode, f.read().decode()[-3000:]))
    return end - start


def time_tar(src, dest, round_no):
    os.makedirs(dest, exist_ok=True)
    receiver = subprocess.Popen(in_host(1, ["bash", "-c", "socat -u -b 262144 TCP-LISTEN:%d,reuseaddr - | tar -x -C '%s'"
                                            % (TAR_PORT, dest)]))
    # The listener must be up before the clock starts.
    wait_until(lambda: b":%d " % TAR_PORT in subprocess.run(in_host(1, ["ss", "-ltnH"]), capture_output=True).stdout,
               10, "the socat listener", interval=0.01)
    parent, name = os.path.split(src)
    start = time.monotonic()
    sender = subprocess.Popen(in_host(2, ["bash", "-c", "tar -c -C '%s' '%s' | socat -u -b 262144 - TCP:10.99.0.1:%d"
                                          % (parent, name, TAR_PORT)]))
    receiver.wait(timeout=ROUND_TIMEOUT)
    end = time.monotonic()
    sender.wait(timeout=60)
    if receiver.returncode != 0 or sender.returncode != 0:
        raise SystemExit("tar pipe failed (%d, %d)" % (receiver.returncode, sender.returncode))
    return end - start


def same_tree(a, b):
    result = subprocess.run(["diff", "-rq", a, b], capture_output=True)
    return result.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "dev", "cli", "vantrel-cli"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--mib", type=int, default=1024)
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run.py needs root (network namespaces, tmpfs mounts)")
    cli = os.path.abspath(args.cli)
    rounds = max(1, min(args.rounds, 20))
    work = tempfile.mkdtemp(prefix="vantrel-bench-")
    side_a, side_b = os.path.join(work, "a"), os.path.join(work, "b")
    mounted = []
    receiver = None
    try:
        tmpfs_mib = args.mib + 256
        for side in (side_a, side_b):
            os.makedirs(side)
            sh("mount", "-t", "tmpfs", "-o", "size=%dm" % tmpfs_mib, "tmpfs", side)
            mounted.append(side)
        src = os.path.join(side_a, "folder")
        total = make_folder(src, args.files, args.mib * 1024 * 1024)
        sh(TESTNET, "up", TAG, "2")

        log_path = os.path.join(work, "receiver.log")
        with open(log_path, "wb") as log:
            receiver = subprocess.Popen(in_host(1, [cli, "receive", "--yes", "--dir", os.path.join(side_b, "v"),
                                                    "--name", "bench"]), stdout=subprocess.DEVNULL, stderr=log)
        port_tail = {}

        def port_known():
            with open(log_path, "rb") as f:
                m = re.search(rb"listening on port (\d+)", f.read())
            if m:
                port_tail["port"] = int(m.group(1))
            return bool(m)

        wait_until(port_known, 20, "the receiver's port", interval=0.05)
        port = port_tail["port"]

        print("folder: %d files, %d bytes; tmpfs on both sides; hosts 10.99.0.2 -> 10.99.0.1 (veth + bridge)"
              % (args.files, total))
        vantrel_times, tar_times = [], []
        for r in range(rounds):
            t = time_vantrel(cli, src, side_b, port, log_path, args.files, r)
            if r == 0 and not same_tree(src, os.path.join(side_b, "v", "folder")):
                raise SystemExit("vantrel copy differs from the source")
            shutil.rmtree(os.path.join(side_b, "v", "folder"))
            vantrel_times.append(t)
            t = time_tar(src, os.path.join(side_b, "t"), r)
            if r == 0 and not same_tree(src, os.path.join(side_b, "t", "folder")):
                raise SystemExit("tar copy differs from the source")
            shutil.rmtree(os.path.join(side_b, "t"))
            tar_times.append(t)
            print("round %d: vantrel-cli %.2f s (%.0f MiB/s), tar|socat %.2f s (%.0f MiB/s)"
                  % (r + 1, vantrel_times[-1], total / 1048576 / vantrel_times[-1], tar_times[-1],
                     total / 1048576 / tar_times[-1]))
        v, t = statistics.median(vantrel_times), statistics.median(tar_times)
        print("median: vantrel-cli %.2f s, tar|socat %.2f s, ratio %.2fx (target at most 1.2x)" % (v, t, v / t))
    finally:
        if receiver is not None and receiver.poll() is None:
            receiver.terminate()
            try:
                receiver.wait(timeout=15)
            except subprocess.TimeoutExpired:
                receiver.kill()
                receiver.wait(timeout=5)
        subprocess.run([TESTNET, "down", TAG], timeout=60, check=False)
        for side in mounted:
            subprocess.run(["umount", side], timeout=60, check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
