#!/usr/bin/python3
"""End-to-end tests of vantrel-cli: real nodes in network namespaces of a private test network
(tools/testnet.sh), a receiver on host 1 and senders on the other hosts. Every wait is bounded,
every process is killed and every namespace removed on the way out. Exits 77 (skipped) when not
root, since namespaces need it.

    e2e.py --cli build/dev/cli/vantrel-cli CASE     one case (see CASES)
"""
import argparse
import base64
import fcntl
import hashlib
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTNET = os.path.join(ROOT, "tools", "testnet.sh")
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
from netlab import survive_unread_output  # noqa: E402
SKIP = 77

START_TIMEOUT = 20.0     # s: a receiver up and announced
TRANSFER_TIMEOUT = 60.0  # s: one send command to its end
STOP_TIMEOUT = 15.0      # s: a receiver gone after Ctrl-C


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))


class Node:
    """One vantrel-cli process on a test host, its output collected in files (or from a pty)."""

    def __init__(self, net, host, args, use_pty=False, env=None, data_home=None):
        self.name = "%s-%s" % (net.tag, host)
        self.out_path = os.path.join(net.work, "%s.%d.out" % (self.name, len(net.nodes)))
        self.err_path = self.out_path[:-4] + ".err"
        self.master = None
        self.pty_text = b""
        command = [TESTNET, "exec", net.tag, str(host), net.cli] + list(args)
        # Each host keeps its own identity in the scratch folder, as separate machines do, and
        # nothing is written to the user's own data folder.
        env = dict(env or os.environ, XDG_DATA_HOME=data_home or os.path.join(net.work, "data-%s" % host))
        if use_pty:
            self.master, slave = pty.openpty()
            # A terminal of 24 rows and 100 columns.
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
            self.proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                                         env=env)
            os.close(slave)
        else:
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        net.nodes.append(self)

    def _pump(self):
        # Reads whatever the pty holds now, without blocking.
        while self.master is not None:
            ready, _, _ = select.select([self.master], [], [], 0)
            if not ready:
                return
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.pty_text += chunk

    def output(self):
        if self.master is not None:
            self._pump()
            return self.pty_text.decode("utf-8", "replace")
        text = ""
        for path in (self.out_path, self.err_path):
            with open(path, "rb") as f:
                text += f.read().decode("utf-8", "replace")
        return text

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, pattern, timeout, what=None):
        found = []

        def seen():
            match = re.search(pattern, self.output())
            if match:
                found.append(match)
            return bool(match)

        wait_until(seen, timeout, what or ("%r in the output of %s" % (pattern, self.name)))
        return found[0]

    def write(self, text):
        os.write(self.master, text.encode())

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s still running after %.0f s:\n%s" % (self.name, timeout, self.output()[-3000:]))

    def interrupt(self, timeout=STOP_TIMEOUT):
        """Ctrl-C, and the exit status once the process has ended."""
        self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self.master is not None:
            self._pump()
            os.close(self.master)
            self.master = None


class Network:
    """Hosts TAG-1 .. TAG-N at 10.99.0.1 .. N, with a scratch folder; torn down on exit."""

    def __init__(self, cli, hosts):
        self.cli = cli
        self.hosts = hosts
        # Unique per process, so cases may run side by side; at most 8 letters or digits.
        self.tag = "vc%d" % (os.getpid() % 1000000)
        self.nodes = []
        self.work = None

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="vantrel-e2e-")
        os.chmod(self.work, 0o755)
        subprocess.run([TESTNET, "up", self.tag, str(self.hosts)], check=True, timeout=60)
        return self

    def __exit__(self, *exc):
        for node in self.nodes:
            node.kill()
        subprocess.run([TESTNET, "down", self.tag], timeout=60, check=False)
        if exc[0] is not None:
            for node in self.nodes:
                try:
                    sys.stderr.write("--- output of %s (%s)\n%s\n" % (node.name, " ".join(node.proc.args[4:]),
                                                                    node.output()[-4000:]))
                except OSError:
                    pass
        shutil.rmtree(self.work, ignore_errors=True)
        return False

    def add(self, name, cidr):
        subprocess.run([TESTNET, "add", self.tag, name, cidr], check=True, timeout=30)

    def multicast_to(self, host, on):
        """Whether the bridge floods multicast to the host: off, it hears no mDNS query."""
        subprocess.run([TESTNET, "mcast" if on else "nomcast", self.tag, str(host)], check=True, timeout=30)

    def run_in(self, host, *command):
        subprocess.run([TESTNET, "exec", self.tag, str(host)] + list(command), check=True, timeout=30)

    @staticmethod
    def addr(host):
        return "10.99.0.%d" % host

    def folder(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def receiver(self, host, download, name="alpha", yes=True, use_pty=False, env=None):
        args = ["receive", "--dir", download, "--name", name] + (["--yes"] if yes else [])
        node = Node(self, host, args, use_pty=use_pty, env=env)
        node.port = int(node.wait_output(r"TCP server listening on port (\d+)", START_TIMEOUT).group(1))
        node.wait_output(r"mDNS browser started", START_TIMEOUT)
        return node

    def send(self, host, peer, paths, timeout=TRANSFER_TIMEOUT, extra=()):
        node = Node(self, host, ["send"] + list(extra) + [peer] + list(paths))
        node.status = node.wait(timeout)
        return node


# --- file trees ------------------------------------------------------------------------------

def make_tree(parent, name, seed):
    """A folder with nested folders, an empty file, a 1-byte file and one file larger than one
    256 KiB piece; every file name is unique in the tree. Returns {relative name: bytes}."""
    rnd = hashlib.sha256(str(seed).encode()).digest()

    def noise(size):
        out = bytearray()
        block = rnd
        while len(out) < size:
            block = hashlib.sha256(block).digest()
            out += block
        return bytes(out[:size])

    files = {
        name + "/readme.txt": b"hello from %d\n" % seed,
        name + "/empty.dat": b"",
        name + "/one.bin": bytes([seed % 256]),
        name + "/.hidden": b"dot file",
        name + "/docs/report.pdf": noise(1536),
        name + "/docs/deep/er/big.bin": noise(256 * 1024 * 2 + 7),
        name + "/media/clip.tar.gz": noise(5000),
    }
    for rel, data in files.items():
        path = os.path.join(parent, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(parent, name, "void", "nothing"), exist_ok=True)
    return files


def read_tree(root):
    """{relative name: bytes} of every file below root."""
    found = {}
    for folder, _, names in os.walk(root):
        for n in names:
            path = os.path.join(folder, n)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return found


def numbered(base, n):
    """The numbered form of a file name: leading dots never start the suffix."""
    body = base.lstrip(".")
    dots = base[: len(base) - len(body)]
    if "." in body:
        stem, suffix = body.rsplit(".", 1)
        return "%s%s (%d).%s" % (dots, stem, n, suffix)
    return "%s (%d)" % (base, n)


def describe(files):
    return sorted("%s (%d B)" % (k, len(v)) for k, v in files.items())


# --- cases -----------------------------------------------------------------------------------

def case_tree(cli):
    """A folder tree by display name arrives byte-identical; the same folder again gets the
    numbered names, straight in the download folder."""
    with Network(cli, 2) as net:
        src, dl = net.folder("src"), net.folder("dl")
        files = make_tree(src, "Album", 1)
        recv = net.receiver(1, dl, name="alpha")
        # The peer list, as JSON and as text in German, from the host that is about to send.
        as_json = Node(net, 2, ["peers", "--json", "--timeout", "4"])
        as_text = Node(net, 2, ["peers", "--lang", "de", "--timeout", "4"])
        check(as_json.wait(30) == 0 and as_text.wait(30) == 0, "peers failed:\n" + as_json.stderr())
        alpha = {"name": "alpha", "host": net.addr(1), "port": recv.port, "platform": "pc"}
        check(alpha in json.loads(as_json.stdout()), "alpha not listed: " + as_json.stdout())
        text = as_text.stdout()
        check("Ger\u00e4te im Netzwerk" in text and re.search(r"alpha +%s:%d +pc" % (net.addr(1), recv.port), text),
              "alpha not listed in German:\n" + text)

        first = net.send(2, "alpha", [os.path.join(src, "Album")], extra=["--timeout", "15"])
        check(first.status == 0, "first send failed (%d):\n%s" % (first.status, first.stderr()))
        got = read_tree(dl)
        check(got == files, "received tree differs:\n got %s\nwant %s" % (describe(got), describe(files)))

        second = net.send(2, "%s:%d" % (net.addr(1), recv.port), [os.path.join(src, "Album")])
        check(second.status == 0, "second send failed (%d):\n%s" % (second.status, second.stderr()))
        want = dict(files)
        for rel, data in files.items():
            want[numbered(rel.rsplit("/", 1)[-1], 1)] = data
        got = read_tree(dl)
        check(got == want, "second copy misnamed:\n got %s\nwant %s" % (describe(got), describe(want)))
        for rel in files:
            check(("File Received: %s/%s" % (dl, rel)) in recv.stdout(), "no received line for " + rel)
        check(recv.interrupt() == 0, "receiver did not stop cleanly:\n" + recv.output()[-3000:])
        check("Unregistering mDNS service" in recv.stderr(), "no goodbye on Ctrl-C")


def case_refuse(cli):
    """Interactive receiver answered "n" on its terminal: the sender fails with the rejection
    text and nothing is written; the next offer, answered "y", is written. Without a terminal
    and without --yes, receive refuses to start."""
    with Network(cli, 2) as net:
        src, dl = net.folder("src"), net.folder("dl")
        with open(os.path.join(src, "report.pdf"), "wb") as f:
            f.write(b"x" * 1536)
        recv = net.receiver(1, dl, yes=False, use_pty=True)
        sender = Node(net, 2, ["send", "%s:%d" % (net.addr(1), recv.port), os.path.join(src, "report.pdf")])
        question = "Accept 'report.pdf' (1.5 KB)\nfrom %s? [y/N] " % net.addr(2)
        recv.wait_output(re.escape(question).replace("\\\n", "\r?\n(?:\r\x1b\\[K)?"), TRANSFER_TIMEOUT, "the question")
        recv.write("n\n")
        status = sender.wait(TRANSFER_TIMEOUT)
        check(status == 1, "refused send exited with %d" % status)
        check("Transfer rejected by receiver" in sender.stderr(), "no rejection text:\n" + sender.stderr())
        check("report.pdf" in sender.stderr(), "the failed file is not named:\n" + sender.stderr())
        recv.wait_output(r"User rejected: report\.pdf", 10)
        check(read_tree(dl) == {}, "files written although refused: %s" % describe(read_tree(dl)))

        # The next offer is asked afresh, and "y" lets it in.
        asked = recv.output().count("[y/N]")
        again = Node(net, 2, ["send", "%s:%d" % (net.addr(1), recv.port), os.path.join(src, "report.pdf")])
        wait_until(lambda: recv.output().count("[y/N]") > asked, TRANSFER_TIMEOUT, "the second question")
        recv.write("y\n")
        check(again.wait(TRANSFER_TIMEOUT) == 0, "accepted send failed:\n" + again.stderr())
        check(read_tree(dl) == {"report.pdf": b"x" * 1536}, "accepted file missing: %s" % describe(read_tree(dl)))
        check(recv.interrupt() == 0, "receiver did not stop cleanly:\n" + recv.output()[-3000:])

        blind = Node(net, 1, ["receive", "--dir", dl])
        check(blind.wait(10) == 2, "receive without a terminal and without --yes started")
        check("--yes" in blind.stderr(), "no hint at --yes:\n" + blind.stderr())


def case_public(cli):
    """A host with an address in a public range is turned away without a byte written, and the
    receiver goes on serving."""
    with Network(cli, 2) as net:
        net.add("pub", "203.0.113.5/24")
        src, dl = net.folder("src"), net.folder("dl")
        with open(os.path.join(src, "note.txt"), "wb") as f:
            f.write(b"public or not\n")
        recv = net.receiver(1, dl)
        outsider = net.send("pub", "%s:%d" % (net.addr(1), recv.port), [os.path.join(src, "note.txt")])
        check(outsider.status == 1, "the public host's send exited with %d" % outsider.status)
        check("Connection lost" in outsider.stderr(), "unexpected failure text:\n" + outsider.stderr())
        recv.wait_output(r"WARNING: Rejected connection from public IP: 203\.0\.113\.5", 10)
        check(read_tree(dl) == {}, "written for a public host: %s" % describe(read_tree(dl)))

        insider = net.send(2, "%s:%d" % (net.addr(1), recv.port), [os.path.join(src, "note.txt")])
        check(insider.status == 0, "receiver stopped serving:\n" + insider.stderr())
        check(read_tree(dl) == {"note.txt": b"public or not\n"}, "wrong content after the refusal")
        check(recv.interrupt() == 0, "receiver did not stop cleanly:\n" + recv.output()[-3000:])


def case_killed(cli):
    """A sender killed mid-file: the receiver reports the lost connection, keeps no truncated
    file and goes on serving."""
    with Network(cli, 3) as net:
        src, dl = net.folder("src"), net.folder("dl")
        size = 8 * 1024 * 1024
        with open(os.path.join(src, "large.bin"), "wb") as f:
            f.write(os.urandom(size))
        # 16 Mbit/s out of host 2: the 8 MiB file takes about 4 s, long enough to kill it midway.
        net.run_in(2, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "16mbit", "burst", "32kbit",
                   "latency", "400ms")
        recv = net.receiver(1, dl)
        sender = Node(net, 2, ["send", "%s:%d" % (net.addr(1), recv.port), os.path.join(src, "large.bin")])
        wait_until(lambda: 0 < hidden_bytes(dl) < size, TRANSFER_TIMEOUT, "part of the file on the receiver")
        check(not os.path.exists(os.path.join(dl, "large.bin")), "the part is visible under the real name")
        sender.proc.kill()
        sender.wait(10)
        recv.wait_output(r"Connection lost during 'large\.bin'", 150, "the lost connection on the receiver")
        recv.wait_output(r"Transfer Failed: large\.bin: Connection lost", 10)
        wait_until(lambda: not os.listdir(dl), 10, "the truncated file to go")

        after = net.send(3, "%s:%d" % (net.addr(1), recv.port), [os.path.join(src, "large.bin")])
        check(after.status == 0, "receiver stopped serving:\n" + after.stderr())
        with open(os.path.join(src, "large.bin"), "rb") as f:
            check(read_tree(dl) == {"large.bin": f.read()}, "the later copy is not intact")
        check(recv.interrupt() == 0, "receiver did not stop cleanly:\n" + recv.output()[-3000:])


HIDDEN = re.compile(r"^\.vantrel-[0-9a-f]{16}\.part$")


def hidden_bytes(root):
    """Bytes in the hidden files of receptions in progress below `root`."""
    total = 0
    for folder, _, files in os.walk(root):
        total += sum(os.path.getsize(os.path.join(folder, f)) for f in files if HIDDEN.match(f))
    return total


def case_outcomes(cli):
    """What each side reports is what happened: a receiver killed mid-file leaves nothing under
    a name the user sees and the sender reports a failure; a file the receiver could not save
    (its disk full after the offer passed the space test) is not reported as sent, and every
    file reported as sent is on the receiver's disk; a connection that never completes an offer
    (a port scan) is no failed transfer."""
    with Network(cli, 2) as net:
        src, dl = net.folder("src"), net.folder("dl")
        size = 16 * 1024 * 1024
        with open(os.path.join(src, "big.bin"), "wb") as f:
            f.write(os.urandom(size))
        # 32 Mbit/s out of host 2: the 16 MiB file takes about 4 s, long enough to kill midway.
        net.run_in(2, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "32mbit", "burst", "32kbit",
                   "latency", "400ms")
        recv = net.receiver(1, dl)
        sender = Node(net, 2, ["send", "%s:%d" % (net.addr(1), recv.port), os.path.join(src, "big.bin")])
        wait_until(lambda: hidden_bytes(dl) >= 2 * 1024 * 1024, TRANSFER_TIMEOUT, "part of the file on the receiver")
        recv.proc.send_signal(signal.SIGKILL)
        recv.wait(10)
        status = sender.wait(TRANSFER_TIMEOUT)
        check(status == 1, "the sender to a killed receiver exited with %d:\n%s" % (status, sender.output()))
        visible = [f for f in os.listdir(dl) if not HIDDEN.match(f)]
        check(visible == [], "a killed reception left %s under a real name" % visible)
        net.run_in(2, "tc", "qdisc", "del", "dev", "eth0", "root")

        # A download folder of 1 MiB: the first file (alone, as the batch's first) fits; the
        # next two are offered at once, both pass the space test, and only one fits.
        small = net.folder("small")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small], check=True, timeout=30)
        try:
            batch = net.folder("batch")
            with open(os.path.join(batch, "a.bin"), "wb") as f:
                f.write(b"a")
            for name in ("b.bin", "c.bin"):
                with open(os.path.join(batch, name), "wb") as f:
                    f.write(os.urandom(600 * 1024))
            recv = net.receiver(1, small)
            sender = net.send(2, "%s:%d" % (net.addr(1), recv.port), [batch], extra=["--jobs", "2"])
            check(sender.status == 1, "a partly saved batch exited with %d:\n%s" % (sender.status, sender.output()))
            reported = sorted(re.findall(r"File Sent: \[\d/3\] batch/(\w\.bin)", sender.output()))
            on_disk = sorted(f for f in os.listdir(os.path.join(small, "batch")) if not HIDDEN.match(f))
            check(reported == on_disk, "reported sent %s, saved %s:\n%s" % (reported, on_disk, sender.output()))
            check(len(on_disk) == 2, "saved %s" % on_disk)
            check(recv.interrupt() == 0, "receiver did not stop cleanly:\n" + recv.output()[-3000:])
        finally:
            subprocess.run(["umount", small], timeout=30, check=False)

        # A port scan: connections that send nothing, or half a header, then close.
        recv = net.receiver(1, dl)
        for payload in (b"", b"VA"):
            subprocess.run([TESTNET, "exec", net.tag, "2", "/usr/bin/python3", "-c",
                            "import socket,sys; s=socket.create_connection((sys.argv[1], int(sys.argv[2])), 5); "
                            "s.sendall(bytes.fromhex(sys.argv[3])); s.close()",
                            net.addr(1), str(recv.port), payload.hex()], check=True, timeout=30)
        recv.wait_output(r"(?s)(Connection lost during 'unknown'.*){2}", 10, "both scans in the log")
        check("Transfer Failed" not in recv.output(), "a scan reported as a failed transfer:\n" + recv.output())
        check(recv.interrupt() == 0, "receiver did not stop cleanly:\n" + recv.output()[-3000:])


def case_crowd(cli):
    """Eight senders at once to one receiver: every file of every tree intact."""
    senders = 8
    with Network(cli, senders + 1) as net:
        src, dl = net.folder("src"), net.folder("dl")
        want = {}
        for i in range(senders):
            want.update(make_tree(src, "tree%d" % i, 100 + i))
        recv = net.receiver(1, dl)
        nodes = [Node(net, 2 + i, ["send", "%s:%d" % (net.addr(1), recv.port), os.path.join(src, "tree%d" % i)])
                 for i in range(senders)]
        for node in nodes:
            status = node.wait(TRANSFER_TIMEOUT)
            check(status == 0, "%s failed (%d):\n%s" % (node.name, status, node.stderr()))
        got = read_tree(dl)
        check(got == want, "received trees differ:\n got %s\nwant %s" % (describe(got), describe(want)))
        check(recv.interrupt() == 0, "receiver did not stop cleanly:\n" + recv.output()[-3000:])


def case_cancel(cli):
    """Ctrl-C during the first file of three, on a terminal: the file stops, the later ones are
    never offered, the sender exits non-zero naming each file not sent, and the receiver keeps
    no truncated file."""
    with Network(cli, 2) as net:
        src, dl = net.folder("src"), net.folder("dl")
        os.makedirs(os.path.join(src, "batch"))
        with open(os.path.join(src, "batch", "big1.bin"), "wb") as f:
            f.write(os.urandom(8 * 1024 * 1024))
        for name in ("small2.txt", "small3.txt"):
            with open(os.path.join(src, "batch", name), "wb") as f:
                f.write(name.encode())
        net.run_in(2, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "16mbit", "burst", "32kbit",
                   "latency", "400ms")
        recv = net.receiver(1, dl)
        sender = Node(net, 2, ["send", "%s:%d" % (net.addr(1), recv.port), os.path.join(src, "batch")],
                      use_pty=True)
        # The first file arrives under a hidden name until it is complete.
        wait_until(lambda: hidden_bytes(dl) > 0, TRANSFER_TIMEOUT, "part of the first file on the receiver")
        sender.wait_output(r"\[1/3\] batch/big1\.bin .*\d+%.*MB/s.* left", 10, "a progress bar on the terminal")
        status = sender.interrupt()
        check(status == 130, "cancelled send exited with %d" % status)
        out = sender.output()
        for label in ("[1/3] batch/big1.bin", "[2/3] batch/small2.txt", "[3/3] batch/small3.txt"):
            check(re.search(re.escape(label) + r": Cancelled", out), "%s not reported as cancelled:\n%s"
                  % (label, out[-3000:]))
        recv.wait_output(r"Connection lost during 'batch/big1\.bin'", 150, "the lost connection on the receiver")
        wait_until(lambda: read_tree(dl) == {} and hidden_bytes(dl) == 0, 10, "the truncated file to go")
        check("small2.txt" not in recv.output(), "a later file was offered after the cancel")
        check(recv.interrupt() == 0, "receiver did not stop cleanly:\n" + recv.output()[-3000:])


# A hostile host: opens COUNT connections to HOST:PORT, half idle and half trickling a valid
# offer header one byte per second, holds them until its standard input closes (at most
# HOLD seconds), then closes them all. Prints "open N" once every connection has been tried.
HOSTILE = r"""
import select, socket, sys, time
host, port, count, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
conns = []
for i in range(count):
    s = socket.socket()
    s.settimeout(3)
    try:
        s.connect((host, port))
        s.setblocking(False)
        conns.append(s)
    except OSError:
        s.close()
print("open %d" % len(conns), flush=True)
wire = b"VANT\x01\x01\x00\x20" + b"t" * 32
sent = 0
end = time.monotonic() + hold
while time.monotonic() < end:
    if select.select([sys.stdin], [], [], 1.0)[0] and not sys.stdin.readline():
        break
    for s in conns[::2]:
        try:
            s.send(wire[sent:sent + 1])
        except OSError:
            pass
    sent = (sent + 1) % len(wire)
for s in conns:
    s.close()
"""


def resources(pid):
    """(open descriptors, threads) of a process."""
    return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))


def other_sanitizer_reports(stderr):
    """The UndefinedBehaviorSanitizer reports in STDERR other than dynamic type checks.

    On first sight of a type the sanitizer probes the object's memory through a pipe; with no
    descriptor free that probe fails, and a valid object is reported as having an invalid vptr.
    Out of descriptors such reports say nothing, so only the other kinds count; lines of other
    threads may be interleaved with a report's notes, so only the report lines are read."""
    return [line for line in stderr.splitlines()
            if "runtime error:" in line and "which does not point to an object of type" not in line]


def stop_hostile(procs):
    """Ends HOSTILE processes: they close their connections once their input closes."""
    for proc in procs:
        try:
            proc.stdin.close()
            proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            proc.kill()
            proc.wait(timeout=10)


def case_siege(cli):
    """Three hosts hold far more idle and trickling connections than the receiver serves from one
    address, with the receiver's descriptor limit lowered so that it runs out; a transfer from a
    fourth host still goes through, and once the hostile connections end the receiver is back
    to the descriptors and threads it started with."""
    hostile_hosts, per_host = (2, 3, 4), 24
    with Network(cli, 5) as net:
        src, dl = net.folder("src"), net.folder("dl")
        payload = os.urandom(3 * 1024 * 1024 + 11)
        with open(os.path.join(src, "real.bin"), "wb") as f:
            f.write(payload)
        # A sanitizer build makes its dynamic type check recoverable; this receiver alone lets it
        # go on, since out of descriptors the check cannot read any object (see
        # other_sanitizer_reports). Every other kind of report still fails the case.
        ubsan = ":".join(filter(None, [os.environ.get("UBSAN_OPTIONS"), "halt_on_error=0"]))
        recv = net.receiver(1, dl, env=dict(os.environ, UBSAN_OPTIONS=ubsan))
        pid = recv.proc.pid
        time.sleep(1.5)  # settled: the accept loop goes round at least once a second
        start = resources(pid)
        # Room for fewer connections than the hostile hosts may hold under the per-address limit.
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (start[0] + 20, start[0] + 20)],
                       check=True, timeout=10)
        hostile = []
        try:
            # One host after the other: the first meets the per-address limit, the later ones
            # run the receiver out of descriptors.
            for host in hostile_hosts:
                proc = subprocess.Popen([TESTNET, "exec", net.tag, str(host), "/usr/bin/python3", "-c", HOSTILE,
                                         net.addr(1), str(recv.port), str(per_host), "90"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                hostile.append(proc)
                line = proc.stdout.readline()
                check(line.startswith("open "), "a hostile host did not report its connections: %r" % line)
            recv.wait_output(r"WARNING: Connection limit reached", 20, "the per-address limit")
            recv.wait_output(r"ERROR: Accepting a connection failed: \[Errno 24\]", 20, "running out of descriptors")
            sender = net.send(5, "%s:%d" % (net.addr(1), recv.port), [os.path.join(src, "real.bin")])
            check(sender.status == 0, "the transfer failed during the siege (%d):\n%s" % (sender.status, sender.stderr()))
            check(read_tree(dl) == {"real.bin": payload}, "the received file differs")
            check(recv.proc.poll() is None, "the receiver ended")
        finally:
            stop_hostile(hostile)
        warnings = len(re.findall(r"WARNING: (Connection limit reached|Out of resources)", recv.stderr()))
        check(warnings <= 10, "%d limit warnings, not rate-limited" % warnings)
        wait_until(lambda: resources(pid) == start, 20, "descriptors and threads back at %s (now %s)"
                   % (start, resources(pid)))
        check(recv.interrupt() == 0, "receiver did not stop cleanly:\n" + recv.output()[-3000:])
        others = other_sanitizer_reports(recv.stderr())
        check(not others, "sanitizer reports besides dynamic type checks:\n" + "\n".join(others[:10]))


# An mDNS flooder (or, with "announce", one complete announcement): multicast responses from
# port 5353. "flood SECONDS RATE": RATE packets a second, each of 20 PTR records, each naming a
# new instance of the service type with the longest TTL there is and no service data or address;
# it prints "sent PACKETS RECORDS SECONDS" when done. "announce NAME ADDRESS": the four records
# of one complete instance, three times.
MDNS_SENDER = r"""
import socket, struct, sys, time

def name(*labels):
    out = b""
    for label in labels:
        for part in ([label] if isinstance(label, bytes) else label.split(".")):
            part = part if isinstance(part, bytes) else part.encode()
            out += bytes([len(part)]) + part
    return out + b"\0"

TYPE = ("_vantrel", "_tcp", "local")
def record(owner, rtype, ttl, rdata, flush=False):
    return owner + struct.pack("!HHIH", rtype, 1 | (0x8000 if flush else 0), ttl, len(rdata)) + rdata
def packet(records):
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.bind(("", 5353))
group = ("224.0.0.251", 5353)
if sys.argv[1] == "flood":
    start = time.monotonic()
    end = start + float(sys.argv[2])
    rate = float(sys.argv[3])  # packets per second
    packets = records = 0
    while time.monotonic() < end:
        batch = [record(name(*TYPE), 12, 0xFFFFFFFF, name(b"flood-%d" % (records + i), *TYPE)) for i in range(20)]
        s.sendto(packet(batch), group)
        packets += 1
        records += len(batch)
        ahead = start + packets / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    print("sent %d %d %s" % (packets, records, sys.argv[2]), flush=True)
else:
    label, address = sys.argv[2], sys.argv[3]
    instance = name(label.encode(), *TYPE)
    host = name(label + "-host", "local")
    txt = b"".join(bytes([len(t)]) + t for t in (b"version=1", b"platform=pc", b"name=" + label.encode()))
    announcement = packet([
        record(name(*TYPE), 12, 4500, instance),
        record(instance, 33, 120, struct.pack("!HHH", 0, 0, 9) + host, True),
        record(instance, 16, 4500, txt, True),
        record(host, 1, 120, socket.inet_aton(address), True),
    ])
    for _ in range(3):
        s.sendto(announcement, group)
        time.sleep(0.3)
"""


def memory_kib(pid):
    """(resident now, resident peak) of a process, in KiB."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def case_flood(cli):
    """One host floods multicast DNS with instances that never resolve (many names, the longest
    TTLs, no addresses), and a host off the link announces a complete one; a real node that starts
    during the flood is listed by the victim while the flood goes on, the off-link one never, and the
    victim's memory stays bounded. How soon the real node is listed is printed as a figure (about
    0.0 s on the dev build; the target is 2 s), not asserted: sanitizer builds are many times slower."""
    flood_seconds, flood_rate = 24, int(os.environ.get("FLOOD_RATE", "2000"))
    with Network(cli, 3) as net:
        net.add("far", "203.0.113.7/24")
        victim = net.receiver(1, net.folder("dl1"), name="victim")
        pid = victim.proc.pid
        rss_before, _ = memory_kib(pid)
        flooder = subprocess.Popen([TESTNET, "exec", net.tag, "2", "/usr/bin/python3", "-c", MDNS_SENDER, "flood",
                                    str(flood_seconds), str(flood_rate)], stdout=subprocess.PIPE, text=True)
        try:
            subprocess.run([TESTNET, "exec", net.tag, "far", "/usr/bin/python3", "-c", MDNS_SENDER, "announce",
                            "faraway", "203.0.113.7"], check=True, timeout=30)
            time.sleep(3)  # the flood has filled the victim's cache by now
            real = Node(net, 3, ["receive", "--dir", net.folder("dl3"), "--name", "real", "--yes"])
            real.wait_output(r"mDNS service registered", START_TIMEOUT, "the real node's registration")
            announced = time.monotonic()
            victim.wait_output(r"Peer discovered: real \(10\.99\.0\.3:", 15.0, "the real node listed during the flood")
            listed_after = time.monotonic() - announced
            check(flooder.poll() is None, "the flood ended before the real node was listed")
            out, _ = flooder.communicate(timeout=flood_seconds + 30)
        finally:
            if flooder.poll() is None:
                flooder.kill()
        packets, records, seconds = out.split()[1:4]
        rss_after, peak = memory_kib(pid)
        print("flood: %s packets, %s records in %s s (%.0f records/s); real node listed %.2f s after its "
              "registration; victim resident %d KiB before, %d KiB after, peak %d KiB"
              % (packets, records, seconds, int(records) / float(seconds), listed_after, rss_before, rss_after, peak))
        check("faraway" not in victim.output(), "a host off the link was listed")
        check(peak - rss_before < 64 * 1024, "the victim grew by %d KiB" % (peak - rss_before))
        check(victim.interrupt() == 0, "victim did not stop cleanly:\n" + victim.output()[-3000:])
        check(real.interrupt() == 0, "real node did not stop cleanly")


def stored_bytes(root):
    """Bytes in the files below root now, files that go while counting left out."""
    total = 0
    for folder, _, names in os.walk(root):
        for n in names:
            try:
                total += os.path.getsize(os.path.join(folder, n))
            except OSError:
                pass
    return total


def case_idle_cancel(cli):
    """Ctrl-C while the sender waits. For the receiver's answer: the sender ends at once, without
    the answer, and the receiver drops its question. For a receiver that has stopped reading
    during the data: the sender ends at once as well, without waiting for the piece on its way,
    and the receiver, once it reads again, finds the file cut short and keeps nothing of it."""
    with Network(cli, 2) as net:
        src, dl = net.folder("src"), net.folder("dl")
        with open(os.path.join(src, "ask.txt"), "wb") as f:
            f.write(b"question pending")
        with open(os.path.join(src, "big.bin"), "wb") as f:
            f.write(os.urandom(32 * 1024 * 1024))
        recv = net.receiver(1, dl, yes=False, use_pty=True)
        target = "%s:%d" % (net.addr(1), recv.port)

        sender = Node(net, 2, ["send", target, os.path.join(src, "ask.txt")])
        recv.wait_output(r"(?s)ask\.txt.*\[y/N\]", TRANSFER_TIMEOUT, "the question")
        sender.proc.send_signal(signal.SIGINT)
        check(sender.wait(STOP_TIMEOUT) == 130, "the send cancelled during the question did not exit with 130")
        recv.wait_output(r"Offer withdrawn\.", 10, "the question withdrawn on the receiver")
        check(read_tree(dl) == {}, "the cancelled file arrived")

        # Small socket buffers and a slow link: a stopped receiver soon blocks the sender, and
        # the transfer is still going when it is stopped.
        net.run_in(1, "sysctl", "-qw", "net.ipv4.tcp_rmem=4096 16384 65536")
        net.run_in(2, "sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 65536")
        net.run_in(2, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "16mbit", "burst", "32kbit",
                   "latency", "400ms")
        sender = Node(net, 2, ["send", target, os.path.join(src, "big.bin")])
        recv.wait_output(r"(?s)big\.bin.*\[y/N\]", TRANSFER_TIMEOUT, "the second question")
        recv.write("y\n")
        wait_until(lambda: stored_bytes(dl) > 0, TRANSFER_TIMEOUT, "part of the file on the receiver")
        os.kill(recv.proc.pid, signal.SIGSTOP)
        try:
            time.sleep(1.5)
            check(sender.proc.poll() is None, "the sender ended before the Ctrl-C")
            sender.proc.send_signal(signal.SIGINT)
            check(sender.wait(STOP_TIMEOUT) == 130, "the send cancelled during the data did not end with 130")
        finally:
            os.kill(recv.proc.pid, signal.SIGCONT)
        recv.wait_output(r"Connection lost during 'big\.bin'", TRANSFER_TIMEOUT, "the receiver's end of the cut file")
        check(read_tree(dl) == {}, "part of the cancelled file stayed on the receiver")
        check(recv.interrupt() == 0, "receiver did not stop cleanly:\n" + recv.output()[-3000:])


def case_twins(cli):
    """Two receivers share the display name "Twin" (the second is renamed on the network and
    keeps its display name in TXT): a send by that name sends nothing, exits with 2 and lists
    both addresses, also when one of them answers a second after the other. A receiver whose
    name holds control characters is listed with them escaped, in JSON as in text, and a send
    to its exact name still finds it."""
    with Network(cli, 4) as net:
        src = net.folder("src")
        dl = {host: net.folder("dl%d" % host) for host in (1, 3, 4)}
        note = os.path.join(src, "note.txt")
        with open(note, "wb") as f:
            f.write(b"for one peer only\n")
        twins = {host: net.receiver(host, dl[host], name="Twin") for host in (1, 3)}
        hostile = "Ev\x1b[2Jil\u202e\u009b"
        odd = net.receiver(4, dl[4], name=hostile)

        # Once host 3 has missed the first queries, its answer comes a second after host 1's.
        for late in (True, False):
            if late:
                net.multicast_to(3, False)
            sender = Node(net, 2, ["send", "--timeout", "10", "Twin", note])
            if late:
                time.sleep(0.5)
                net.multicast_to(3, True)
            status = sender.wait(TRANSFER_TIMEOUT)
            err = sender.stderr()
            check(status == 2, "send to a shared name exited with %d (late answer: %s):\n%s" % (status, late, err))
            check("2 peers are named 'Twin'" in err, "the shared name is not reported:\n" + err)
            for host, node in twins.items():
                check(re.search(r"(?m)^  %s:%d  pc$" % (re.escape(net.addr(host)), node.port), err),
                      "host %d is not listed:\n%s" % (host, err))
            check(all(read_tree(dl[h]) == {} for h in dl), "a file was sent although the name is shared")

        raw = ("\x1b", "\u202e", "\u009b")
        as_json = Node(net, 2, ["peers", "--json", "--timeout", "4"])
        as_text = Node(net, 2, ["peers", "--timeout", "4"])
        check(as_json.wait(30) == 0 and as_text.wait(30) == 0, "peers failed:\n" + as_json.stderr())
        out = as_json.stdout()
        check(r'"name": "Ev\u001b[2Jil\u202e\u009b"' in out, "the name is not escaped in JSON:\n" + ascii(out))
        check(not any(c in out for c in raw), "raw controls in JSON:\n" + ascii(out))
        check({"name": hostile, "host": net.addr(4), "port": odd.port, "platform": "pc"} in json.loads(out),
              "the JSON does not read back as the name:\n" + ascii(out))
        text = as_text.stdout()
        check(r"Ev\x1b[2Jil\u202e\u009b  %s:%d" % (net.addr(4), odd.port) in text,
              "the name is not escaped in text:\n" + ascii(text))
        check(not any(c in text for c in raw), "raw controls in the text list:\n" + ascii(text))

        unique = net.send(2, hostile, [note], extra=["--timeout", "10"])
        check(unique.status == 0, "send to a unique name failed (%d):\n%s" % (unique.status, unique.stderr()))
        check(read_tree(dl[4]) == {"note.txt": b"for one peer only\n"}, "the file did not reach the unique name")
        for node in list(twins.values()) + [odd]:
            check(node.interrupt() == 0, "receiver did not stop cleanly:\n" + node.output()[-3000:])


def case_in_flight(cli):
    """The files of a batch sent by display name: one at a time to a peer that announces no
    `par` (unchanged on the wire for the phone apps and older nodes), several at once but never
    more than it says to one that announces par=4; every file arrives whole either way."""
    node_bin = os.environ.get("VANTREL_NODE")
    if not node_bin:
        raise Failure("VANTREL_NODE (the vantrel-discovery-node) is not set")
    counting = os.path.join(os.path.dirname(os.path.abspath(__file__)), "counting_receiver.py")
    files = 12
    with Network(cli, 2) as net:
        src = net.folder("src")
        for i in range(files):
            with open(os.path.join(src, "f%02d" % i), "wb") as f:
                f.write(bytes([i]) * (1000 + i))
        for par, port, most in ((None, 47301, 1), (4, 47302, 4)):
            out = os.path.join(net.work, "counting%d.out" % port)
            with open(out, "wb") as sink:
                counter = subprocess.Popen([TESTNET, "exec", net.tag, "1", "/usr/bin/python3", counting, "--port",
                                            str(port), "--files", str(files), "--pause-ms", "50", "--timeout", "60"],
                                           stdout=sink, stderr=subprocess.STDOUT)
            name = "legacy" if par is None else "parallel"
            announce = [TESTNET, "exec", net.tag, "1", node_bin, "--name", name, "--port", str(port), "--seconds", "90",
                        "--par", str(par or 0)]
            announcer = subprocess.Popen(announce, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            try:
                wait_until(lambda: open(out, "rb").read().startswith(b"listening"), START_TIMEOUT,
                           "the counting receiver")
                sent = net.send(2, name, [src], extra=["--timeout", "15"])
                check(sent.status == 0, "send to %s failed (%d):\n%s" % (name, sent.status, sent.stderr()))
                counter.wait(timeout=TRANSFER_TIMEOUT)
                result = json.loads(open(out, "rb").read().decode().splitlines()[-1])
            finally:
                for proc in (counter, announcer):
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait(timeout=10)
            want = {"src/f%02d" % i: 1000 + i for i in range(files)}
            check(result["files"] == want, "%s got %s" % (name, result["files"]))
            if most == 1:
                check(result["peak"] == 1, "%s saw %d offers waiting at once" % (name, result["peak"]))
            else:
                check(1 < result["peak"] <= most, "%s saw %d offers waiting at once, want 2 to %d"
                      % (name, result["peak"], most))


def case_downgrade(cli):
    """Toward a peer that announces encryption, the files go encrypted or not at all: a host that
    announces `enc` but answers in plain gets no byte of the file and the sender says why; a
    peer that announces nothing gets exactly the plain protocol, and the sender says "Not
    encrypted"."""
    node_bin = os.environ.get("VANTREL_NODE")
    if not node_bin:
        raise Failure("VANTREL_NODE (the vantrel-discovery-node) is not set")
    counting = os.path.join(os.path.dirname(os.path.abspath(__file__)), "counting_receiver.py")
    with Network(cli, 2) as net:
        src = net.folder("src")
        with open(os.path.join(src, "secret.txt"), "wb") as f:
            f.write(b"only for an encrypted peer\n")
        for name, port, hint in (("pretender", 47311, "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U"), ("plainpeer", 47312, None)):
            out = os.path.join(net.work, "counting%d.out" % port)
            with open(out, "wb") as sink:
                counter = subprocess.Popen([TESTNET, "exec", net.tag, "1", "/usr/bin/python3", counting, "--port",
                                            str(port), "--files", "1", "--pause-ms", "0", "--timeout", "30"],
                                           stdout=sink, stderr=subprocess.STDOUT)
            announce = [TESTNET, "exec", net.tag, "1", node_bin, "--name", name, "--port", str(port), "--seconds", "90",
                        "--par", "0"] + (["--id", hint] if hint else [])
            announcer = subprocess.Popen(announce, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            try:
                wait_until(lambda: open(out, "rb").read().startswith(b"listening"), START_TIMEOUT,
                           "the counting receiver")
                sent = net.send(2, name, [os.path.join(src, "secret.txt")], extra=["--timeout", "15"])
                if hint:
                    check(sent.status == 1, "the send to a plain host announcing enc exited with %d" % sent.status)
                    check("No encrypted connection to %s" % net.addr(1) in sent.stderr()
                          and "Nothing was sent unencrypted" in sent.stderr(),
                          "the sender does not say why:\n" + sent.stderr())
                    counter.kill()
                    counter.wait(timeout=10)
                    check(b"only for an encrypted peer" not in open(out, "rb").read(),
                          "the file reached the pretender")
                else:
                    check(sent.status == 0, "the send to the plain peer failed:\n" + sent.stderr())
                    check("Not encrypted" in sent.stderr(), "the sender does not say plain:\n" + sent.stderr())
                    counter.wait(timeout=TRANSFER_TIMEOUT)
                    result = json.loads(open(out, "rb").read().decode().splitlines()[-1])
                    check(result["files"] == {"secret.txt": 27}, "the plain peer got %s" % result["files"])
            finally:
                for proc in (counter, announcer):
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait(timeout=10)


# --- verified devices -------------------------------------------------------------------------

# The code a pairing shows, on a line of its own.
PAIR_CODE = re.compile(r"\n {4}(\d{3} \d{3})\r?\n")
CHANGED_KEY = "has changed: it may not be the device you paired with"


def data_home(net, host):
    return os.path.join(net.work, "data-%s" % host)


def run_cli(net, host, *args):
    """One short vantrel-cli command on a host, with that host's data folder; its output."""
    done = subprocess.run([TESTNET, "exec", net.tag, str(host), net.cli] + list(args), capture_output=True,
                          timeout=30, env=dict(os.environ, XDG_DATA_HOME=data_home(net, host)))
    return done.returncode, done.stdout.decode("utf-8", "replace") + done.stderr.decode("utf-8", "replace")


def without_log(text):
    """The lines of a command's output that are not log lines."""
    return "\n".join(line for line in text.splitlines() if not re.match(r"\d{4}-\d\d-\d\d \d\d:", line))


def device_id(net, host):
    """The host's device id as people see it (made on first use)."""
    status, out = run_cli(net, host, "id")
    check(status == 0, "id failed on host %d: %s" % (host, out))
    return out.splitlines()[0].strip()


def identity_pem(net, owner):
    """The PEM (key and certificate) of an identity kept under the scratch folder's `owner`."""
    return os.path.join(net.work, owner, "Vantrel", "identity.pem")


def device_hint(pem):
    """The hint a node with this identity announces: base32 of the first 16 bytes of the SHA-256
    of its public key."""
    der = subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"], capture_output=True,
                         check=True, timeout=30).stdout
    return base64.b32encode(hashlib.sha256(der).digest()[:16]).decode().rstrip("=")


def new_code(node, since, what):
    """The next pairing code in a pty node's output after offset `since`."""
    found = []

    def seen():
        match = PAIR_CODE.search(node.output()[since:])
        if match:
            found.append(match.group(1))
        return bool(match)

    wait_until(seen, 30, what)
    return found[0]


def write_note(net, content):
    """A small file to send, in the scratch folder's src."""
    path = os.path.join(net.folder("src"), "note.txt")
    with open(path, "wb") as f:
        f.write(content)
    return path


def pair(net, receiver, initiator_host, target, answers=("y", "y")):
    """Runs `pair TARGET` on a host against a receiver asking on its pty; both screens' codes are
    read, then each side answers. Returns (initiator's code, receiver's code, pair's exit, pair)."""
    since = len(receiver.output())
    pairer = Node(net, initiator_host, ["pair", target], use_pty=True)
    mine = new_code(pairer, 0, "the code on the pairing side")
    theirs = new_code(receiver, since, "the code on the receiving side")
    pairer.write(answers[0] + "\n")
    receiver.write(answers[1] + "\n")
    return mine, theirs, pairer.wait(30), pairer


def case_pair(cli):
    """Pairing by comparing codes: both screens show the same code and each side remembers the
    other once both said yes; transfers then say verified on both sides; auto-accept takes the
    paired device's files without a question, and only its: another host is asked, and its
    transfer is marked not verified."""
    with Network(cli, 3) as net:
        down = net.folder("down")
        note = write_note(net, b"between paired devices\n")
        alpha = net.receiver(1, down, name="alpha", yes=False, use_pty=True)
        mine, theirs, status, pairer = pair(net, alpha, 2, "alpha")
        check(mine == theirs, "the two screens show different codes: %s and %s" % (mine, theirs))
        check(status == 0 and "Paired with" in pairer.output(), "pair did not pair:\n" + pairer.output())
        alpha.wait_output(r"Paired with 10\.99\.0\.2", 20, "the receiver remembering the pairing")
        id1, id2 = device_id(net, 1), device_id(net, 2)
        check(id1 in run_cli(net, 2, "devices")[1], "host 2 does not list host 1")
        check(id2 in run_cli(net, 1, "devices")[1], "host 1 does not list host 2")

        since = len(alpha.output())
        sender = Node(net, 2, ["send", "alpha", note])
        wait_until(lambda: "Encrypted \u00b7 verified: 10.99.0.2" in alpha.output()[since:], 30,
                   "the question saying verified")
        alpha.write("y\n")
        check(sender.wait(TRANSFER_TIMEOUT) == 0, "the send failed:\n" + sender.output())
        check("Encrypted \u00b7 verified: alpha" in sender.stderr(), "the sender does not say verified:\n" +
              sender.stderr())

        check(alpha.interrupt() == 0, "the receiver did not stop cleanly")
        check(run_cli(net, 1, "devices", "--auto-accept", id2)[0] == 0, "devices --auto-accept failed")
        alpha = net.receiver(1, down, name="alpha", yes=False, use_pty=True)
        sent = net.send(2, "alpha", [note])
        check(sent.status == 0, "the auto-accepted send failed:\n" + sent.output())
        alpha.wait_output(r"accepted automatically from 10\.99\.0\.2 \(verified\)", 20, "the auto-accept line")

        since = len(alpha.output())
        stranger = Node(net, 3, ["send", "alpha", note])
        wait_until(lambda: "Encrypted \u00b7 not verified" in alpha.output()[since:], 30,
                   "the stranger's question, not verified")
        alpha.write("n\n")
        check(stranger.wait(TRANSFER_TIMEOUT) == 1, "the stranger's refused send did not fail")
        check(len(os.listdir(down)) == 2, "the receiver holds %s" % sorted(os.listdir(down)))


def case_mitm(cli):
    """A host in the middle with keys of its own: during a pairing the two screens show different
    codes; between paired nodes the transfer is refused with the changed-key message, nothing is
    saved, and the pairing stays as it was. A paired node whose announcement loses `enc` (its id
    kept) still gets its files encrypted and verified."""
    node_bin = os.environ.get("VANTREL_NODE")
    if not node_bin:
        raise Failure("VANTREL_NODE (the vantrel-discovery-node) is not set")
    mitm_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls_mitm.py")
    zc_peer = os.path.join(ROOT, "tests", "interop", "zc_peer.py")
    mitm_port = 47400
    with Network(cli, 3) as net:
        down = net.folder("down")
        note = write_note(net, b"MITM-MARKER only for the paired device\n")
        for owner in ("mitm-front", "mitm-back"):
            subprocess.run([net.cli, "id"], env=dict(os.environ, XDG_DATA_HOME=os.path.join(net.work, owner)),
                           check=True, capture_output=True, timeout=30)
        helpers = []

        def start_mitm(port):
            out = os.path.join(net.work, "mitm%d.out" % len(helpers))
            with open(out, "wb") as sink:
                proc = subprocess.Popen([TESTNET, "exec", net.tag, "3", "/usr/bin/python3", mitm_script, "--port",
                                         str(mitm_port), "--to", "%s:%d" % (net.addr(1), port), "--front",
                                         identity_pem(net, "mitm-front"), "--back", identity_pem(net, "mitm-back"),
                                         "--seconds", "150"], stdout=sink, stderr=subprocess.STDOUT)
            helpers.append(proc)
            wait_until(lambda: open(out, "rb").read().startswith(b"listening"), START_TIMEOUT, "the man in the middle")
            return proc

        def stop(proc):
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)

        try:
            alpha = net.receiver(1, down, name="alpha", yes=False, use_pty=True)
            mitm = start_mitm(alpha.port)
            mine, theirs, status, _ = pair(net, alpha, 2, "%s:%d" % (net.addr(3), mitm_port), answers=("n", "n"))
            check(mine != theirs, "the codes matched through the man in the middle: %s" % mine)
            check(status != 0, "pair through the man in the middle succeeded")
            check("No paired devices" in run_cli(net, 2, "devices")[1], "host 2 paired with someone")

            mine, theirs, status, _ = pair(net, alpha, 2, "%s:%d" % (net.addr(1), alpha.port))
            check(mine == theirs and status == 0, "the direct pairing failed")
            devices_before = without_log(run_cli(net, 2, "devices")[1])
            hint = device_hint(identity_pem(net, "data-1"))

            # Only the impostor announces "alpha" now: the real node goes on as "beta".
            check(alpha.interrupt() == 0, "the receiver did not stop cleanly")
            beta = net.receiver(1, down, name="beta", yes=True)
            stop(mitm)
            start_mitm(beta.port)
            announcer = subprocess.Popen([TESTNET, "exec", net.tag, "3", node_bin, "--name", "alpha", "--port",
                                          str(mitm_port), "--seconds", "60", "--id", hint],
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            helpers.append(announcer)
            sent = net.send(2, "alpha", [note], extra=["--timeout", "10"])
            check(sent.status == 1, "the send through the man in the middle exited with %d" % sent.status)
            check(CHANGED_KEY in sent.stderr(), "the sender does not say the key changed:\n" + sent.stderr())
            check(os.listdir(down) == [], "something was saved: %s" % os.listdir(down))
            check(without_log(run_cli(net, 2, "devices")[1]) == devices_before, "the pairing changed")
            stop(announcer)

            # The real node announced with its id but without `enc`: still encrypted, and verified.
            zc = subprocess.Popen([TESTNET, "exec", net.tag, "1", "/usr/bin/python3", zc_peer, "--addr", net.addr(1),
                                   "--seconds", "60"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            helpers.append(zc)
            zc.stdin.write((json.dumps({"op": "register", "name": "alpha", "port": beta.port,
                                        "txt": {"version": "1", "platform": "pc", "name": "alpha", "id": hint}})
                            + "\n").encode())
            zc.stdin.flush()
            sent = net.send(2, "alpha", [note], extra=["--timeout", "10"])
            check(sent.status == 0, "the send to the paired node without enc failed:\n" + sent.stderr())
            check("Encrypted \u00b7 verified" in sent.stderr(), "not sent encrypted and verified:\n" + sent.stderr())
            check(os.listdir(down) == ["note.txt"], "the receiver holds %s" % os.listdir(down))
        finally:
            for proc in helpers:
                stop(proc)


def case_only_encrypted(cli):
    """"Only accept encrypted" refuses the plain offer of a raw-socket client (it hears a refusal)
    and takes an encrypted one; "only send encrypted" sends nothing to a peer that announces no
    encryption, and says why."""
    with Network(cli, 3) as net:
        down = net.folder("down")
        note = write_note(net, b"encrypted or not at all\n")
        strict = Node(net, 1, ["receive", "--dir", down, "--name", "strict", "--yes", "--only-encrypted"])
        port = int(strict.wait_output(r"TCP server listening on port (\d+)", START_TIMEOUT).group(1))
        strict.wait_output(r"mDNS browser started", START_TIMEOUT)
        name = b"plain.txt"
        offer = b"VANT\x01\x01" + struct.pack(">H", len(name)) + name + struct.pack(">QIHH", 4, 0, 0, 1)
        client = ("import socket,sys; s=socket.create_connection(('%s',%d),10); s.sendall(bytes.fromhex('%s')); "
                  "sys.stdout.write(s.recv(6).hex())" % (net.addr(1), port, offer.hex()))
        answer = subprocess.run([TESTNET, "exec", net.tag, "2", "/usr/bin/python3", "-c", client], capture_output=True,
                                timeout=30).stdout.decode()
        check(answer == "56414e540103", "the raw client heard %r, not a refusal" % answer)
        sent = net.send(2, "strict", [note])
        check(sent.status == 0, "the encrypted send failed:\n" + sent.stderr())
        check(os.listdir(down) == ["note.txt"], "the receiver holds %s" % os.listdir(down))

        # A data folder that cannot be made: a receiver without an identity, speaking plain only.
        plain = Node(net, 3, ["receive", "--dir", net.folder("plain-down"), "--name", "oldpeer", "--yes"],
                     data_home="/dev/null/no-identity")
        plain.wait_output(r"mDNS browser started", START_TIMEOUT)
        refused = net.send(2, "oldpeer", [note], extra=["--only-encrypted"])
        check(refused.status == 1, "the only-encrypted send to a plain peer exited with %d" % refused.status)
        check('cannot take encrypted transfers' in refused.stderr() and '"Only send encrypted" is on' in refused.stderr(),
              "the sender does not say why:\n" + refused.stderr())
        check(os.listdir(os.path.join(net.work, "plain-down")) == [], "the plain peer got a file")


CASES = {
    "tree": case_tree,
    "refuse": case_refuse,
    "public": case_public,
    "killed": case_killed,
    "crowd": case_crowd,
    "cancel": case_cancel,
    "siege": case_siege,
    "flood": case_flood,
    "idle_cancel": case_idle_cancel,
    "in_flight": case_in_flight,
    "twins": case_twins,
    "outcomes": case_outcomes,
    "downgrade": case_downgrade,
    "pair": case_pair,
    "mitm": case_mitm,
    "only_encrypted": case_only_encrypted,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", required=True, help="the vantrel-cli executable")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    survive_unread_output()
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return SKIP
    if args.case == "flood" and any(v in os.environ for v in ("ASAN_OPTIONS", "TSAN_OPTIONS")):
        # The flood case checks that the victim keeps up and stays small: a sanitizer build is
        # many times slower and keeps hundreds of MiB of its own, so it says nothing there.
        print("skipped: the flood case measures a build without sanitizers")
        return SKIP
    cli = os.path.abspath(args.cli)
    started = time.monotonic()
    try:
        CASES[args.case](cli)
    except Failure as failure:
        print("FAILED %s: %s" % (args.case, failure))
        return 1
    print("passed %s in %.1f s" % (args.case, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
