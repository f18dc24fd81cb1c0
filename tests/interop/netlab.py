"""netlab: the private test network and the processes that run inside it.

Every host is a network namespace made by tools/testnet.sh on a bridge with no uplink, so
multicast DNS never reaches the machine's real interfaces. Every process started here is
tracked and ended by its process group id in cleanup; every wait has a deadline.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TESTNET = os.path.join(ROOT, "tools", "testnet.sh")
PYTHON = "/usr/bin/python3"
ZC_PEER = os.path.join(HERE, "zc_peer.py")
AVAHI_PEER = os.path.join(HERE, "avahi_peer.py")

class _OutputWithoutReader:
    """A standard stream that, once nobody reads it (a pipe to tee that the same Ctrl-C ended),
    goes to /dev/null instead of failing every later write, clean-up included."""

    def __init__(self, stream):
        self._stream = stream

    def _drop(self):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, self._stream.fileno())
        os.close(devnull)

    def write(self, text):
        try:
            return self._stream.write(text)
        except BrokenPipeError:
            self._drop()
            return len(text)

    def flush(self):
        try:
            self._stream.flush()
        except BrokenPipeError:
            self._drop()
            self._stream.flush()

    def __getattr__(self, name):
        return getattr(self._stream, name)


def survive_unread_output():
    """For a script that starts test hosts or desktops: its clean-up runs to the end also when
    its output has lost its reader."""
    if not isinstance(sys.stdout, _OutputWithoutReader):
        sys.stdout = _OutputWithoutReader(sys.stdout)
        sys.stderr = _OutputWithoutReader(sys.stderr)


# Upper bound for any single process shutdown, seconds.
STOP_GRACE_S = 5.0
# A received goodbye removes its records one second later; one more second is slack, seconds.
GOODBYE_S = 2.0
# How long a test watches for a change that must not come, seconds.
QUIET_S = 4.0


def missing_prerequisites(need_avahi=False, need_node=True):
    """Returns why this machine cannot run the scenarios, or None when it can."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    if shutil.which("ip") is None:
        return "iproute2 is missing"
    if need_node and not node_binary():
        return "vantrel-discovery-node is not built (set VANTREL_NODE)"
    try:
        subprocess.run([PYTHON, "-c", "import zeroconf"], check=True, capture_output=True, timeout=30)
    except (subprocess.SubprocessError, OSError):
        return "python3-zeroconf is missing"
    if need_avahi:
        for tool in ("avahi-daemon", "avahi-browse", "avahi-publish", "dbus-daemon", "unshare"):
            if shutil.which(tool) is None:
                return tool + " is missing"
        try:
            subprocess.run([PYTHON, "-c", "import dbus"], check=True, capture_output=True, timeout=30)
        except (subprocess.SubprocessError, OSError):
            return "python3-dbus is missing"
    return None


def node_binary():
    path = os.environ.get("VANTREL_NODE", "")
    return path if path and os.access(path, os.X_OK) else ""


def unique_tag(prefix):
    """A testnet tag (at most 8 letters or digits) unique to this process and moment."""
    stamp = "%x" % ((os.getpid() * 7919 + time.monotonic_ns() // 1000) % 0xFFFFF)
    return (prefix[:3] + stamp)[:8]


class Proc:
    """Proc is one started process whose standard output lines are collected as they come.

    Lines that parse as JSON objects are kept as events; the rest are kept as text.
    """

    def __init__(self, argv, name, env=None, stdin=True):
        self.name = name
        self.argv = argv
        self.killed_by_test = False
        self.lines = []
        self.events = []
        self._cond = threading.Condition()
        self._stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=self._stderr, env=env, start_new_session=True, text=True, encoding="utf-8", errors="replace", bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            event = None
            if line.startswith("{"):
                try:
                    event = json.loads(line)
                except ValueError:
                    event = None
            with self._cond:
                self.lines.append(line)
                if isinstance(event, dict):
                    self.events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()

    def wait_event(self, pred, timeout, start=0):
        """The first event at index >= start that pred accepts, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for ev in self.events[start:]:
                    if pred(ev):
                        return ev
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.2))

    def wait_line(self, pred, timeout, start=0):
        """The first output line at index >= start that pred accepts, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if pred(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.2))

    def line_mark(self):
        with self._cond:
            return len(self.lines)

    def mark(self):
        """The index of the next event, for waiting only on what comes after now."""
        with self._cond:
            return len(self.events)

    def snapshot(self):
        with self._cond:
            return list(self.events)

    def stderr_text(self, limit=4000):
        try:
            self._stderr.seek(0)
            data = self._stderr.read().decode("utf-8", "replace")
        except (OSError, ValueError):
            return ""
        return data[-limit:]

    def send_signal(self, sig):
        if sig == signal.SIGKILL:
            self.killed_by_test = True
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass

    def close_stdin(self):
        try:
            if self.proc.stdin:
                self.proc.stdin.close()
        except OSError:
            pass

    def stop(self, sig=signal.SIGTERM, grace=STOP_GRACE_S):
        """Ends the process group: sig first, SIGKILL after grace seconds. Returns the exit code."""
        if self.proc.poll() is None:
            self.send_signal(signal.SIGCONT)
            self.send_signal(sig)
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                try:
                    self.proc.wait(timeout=grace)
                except subprocess.TimeoutExpired:
                    pass
        else:
            # The leader is gone; helpers it left in its group still go.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.close_stdin()
        self._reader.join(timeout=grace)
        if not self._reader.is_alive() and self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode

    def release(self):
        """Closes what stop() leaves open for describe(); only after the test's last word."""
        self._stderr.close()

    def describe(self):
        return "%s rc=%s\n--- stdout\n%s\n--- stderr\n%s" % (
            self.name, self.proc.poll(), "\n".join(self.lines[-40:]), self.stderr_text())


class Net:
    """Net is one private test network of N hosts, removed again by close()."""

    def __init__(self, tag, count):
        self.tag = tag
        self.count = count
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="vantrel-interop-")
        self._run([TESTNET, "up", tag, str(count)])

    @staticmethod
    def _run(argv, timeout=60):
        subprocess.run(argv, check=True, timeout=timeout, stdout=subprocess.DEVNULL)

    def ns(self, host):
        return "%s-%s" % (self.tag, host)

    def addr(self, host):
        return "10.99.0.%d" % host

    def add_host(self, name, cidr):
        self._run([TESTNET, "add", self.tag, name, cidr])

    def add_side_link(self, host, side, host_cidr, side_cidr):
        """A second interface eth1 on `host`, wired to a new host `side` (its own eth0) and to
        nothing else. The side host is a namespace of this network, so close() removes it."""
        ns_side = self.ns(side)
        peer = ("s" + side)[:15]
        self._run(["ip", "netns", "add", ns_side])
        self._run(["ip", "-n", ns_side, "link", "set", "lo", "up"])
        self._run(["ip", "-n", self.ns(host), "link", "add", "eth1", "type", "veth", "peer", "name", peer,
                   "netns", ns_side])
        self._run(["ip", "-n", ns_side, "link", "set", peer, "name", "eth0"])
        self._run(["ip", "-n", self.ns(host), "addr", "add", host_cidr, "dev", "eth1"])
        self._run(["ip", "-n", ns_side, "addr", "add", side_cidr, "dev", "eth0"])
        self._run(["ip", "-n", self.ns(host), "link", "set", "eth1", "up"])
        self._run(["ip", "-n", ns_side, "link", "set", "eth0", "up"])
        self._run(["ip", "-n", ns_side, "route", "add", "default", "dev", "eth0"])

    def block_multicast(self, host):
        """The network floods no multicast to `host` any more (multicast DNS included), as a
        guest Wi-Fi that blocks it; unicast still passes."""
        self._run([TESTNET, "nomcast", self.tag, str(host)])

    def spawn(self, host, argv, name, env=None, stdin=True):
        proc = Proc(["ip", "netns", "exec", self.ns(host)] + argv, name, env=env, stdin=stdin)
        self.procs.append(proc)
        return proc

    def node(self, host, name, port, platform=None, seconds=60, extra=()):
        argv = [node_binary(), "--name", name, "--port", str(port), "--seconds", str(seconds)]
        if platform is not None:
            argv += ["--platform", platform]
        return self.spawn(host, argv + list(extra), "node@%d" % host)

    def zeroconf(self, host, seconds=60, addr=None):
        return self.spawn(host, [PYTHON, ZC_PEER, "--addr", addr or self.addr(host), "--seconds", str(seconds)],
                          "zeroconf@%s" % host)

    def avahi(self, host):
        return Avahi(self, host)

    def tx_packets(self, host):
        out = subprocess.run(["ip", "netns", "exec", self.ns(host), "cat",
                              "/sys/class/net/eth0/statistics/tx_packets"],
                             check=True, capture_output=True, text=True, timeout=10).stdout
        return int(out.strip())

    def close(self, release=True):
        for proc in reversed(self.procs):
            proc.stop()
        if release:
            self.release()
        subprocess.run([TESTNET, "down", self.tag], timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def release(self):
        for proc in self.procs:
            proc.release()


AVAHI_CONF = """[server]
host-name={host_name}
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
[reflector]
[rlimits]
"""

# A private system bus that lets its only clients (the daemon and our tools) do anything.
BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


class Avahi:
    """Avahi is an avahi-daemon inside one test host, with its own config and its own system bus.

    The daemon runs in a private mount namespace with a fresh tmpfs over its pid/socket folder
    and its static-services folder, so it neither meets a system daemon nor publishes the
    machine's own services.
    """

    def __init__(self, net, host):
        self.net = net
        self.host = host
        self.dir = tempfile.mkdtemp(prefix="avahi-", dir=net.tmp)
        self.host_name = "avahi-%s-%d" % (net.tag, host)
        bus_socket = os.path.join(self.dir, "bus")
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(BUS_CONF.format(socket=bus_socket))
        with open(os.path.join(self.dir, "avahi.conf"), "w") as f:
            f.write(AVAHI_CONF.format(host_name=self.host_name))
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus_socket)
        self.bus = net.spawn(host, ["dbus-daemon", "--config-file=" + os.path.join(self.dir, "bus.conf"),
                                    "--nofork", "--nopidfile"], "dbus@%d" % host, stdin=False)
        if not wait_for(lambda: os.path.exists(bus_socket), 10):
            raise RuntimeError("private D-Bus did not start\n" + self.bus.describe())
        script = ("set -e; mkdir -p /run/avahi-daemon; mount -t tmpfs none /run/avahi-daemon; "
                  "mount -t tmpfs none /etc/avahi/services; "
                  "exec avahi-daemon -f %s --no-drop-root --no-chroot --no-rlimits --no-proc-title"
                  % os.path.join(self.dir, "avahi.conf"))
        self.daemon = net.spawn(host, ["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                "avahi-daemon@%d" % host, env=self.env, stdin=False)
        ok = wait_for(lambda: "Server startup complete" in self.daemon.stderr_text(100000), 20)
        if not ok:
            raise RuntimeError("avahi-daemon did not start\n" + self.daemon.describe())

    def publish(self, name, port, txt=(), extra=()):
        """avahi-publish -s for one instance; it stays registered while the process runs."""
        argv = ["avahi-publish", "-s"] + list(extra) + [name, "_vantrel._tcp", str(port)] + list(txt)
        return self.net.spawn(self.host, argv, "avahi-publish@%d" % self.host, env=self.env, stdin=False)

    def peer(self):
        """A D-Bus driven publisher (avahi_peer.py) that can change TXT of a live instance."""
        return self.net.spawn(self.host, [PYTHON, AVAHI_PEER], "avahi-peer@%d" % self.host, env=self.env)

    def browse_resolved(self, timeout=10):
        """One avahi-browse -rpt run: the resolved _vantrel._tcp instances as dicts."""
        out = subprocess.run(["ip", "netns", "exec", self.net.ns(self.host), "avahi-browse", "-rpt",
                              "_vantrel._tcp"], capture_output=True, text=True, timeout=timeout + 5,
                             env=self.env).stdout
        return parse_avahi_browse(out)

    def browser(self):
        """A running avahi-browse -rp (not terminating) whose lines arrive as text."""
        return self.net.spawn(self.host, ["avahi-browse", "-rp", "_vantrel._tcp"],
                              "avahi-browse@%d" % self.host, env=self.env, stdin=False)


def avahi_unescape(text):
    """Undoes avahi-browse -p escaping (\\. and \\DDD decimal byte escapes)."""
    out = bytearray()
    i = 0
    raw = text.encode("utf-8")
    while i < len(raw):
        c = raw[i]
        if c == 0x5C and len(raw[i + 1:i + 4]) == 3 and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        elif c == 0x5C and i + 1 < len(raw):
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(c)
            i += 1
    return out.decode("utf-8", "replace")


def parse_avahi_txt(field):
    """avahi-browse prints TXT as "a=1" "b=2"; returns the list of strings."""
    items = []
    cur = None
    i = 0
    while i < len(field):
        ch = field[i]
        if cur is None:
            if ch == '"':
                cur = ""
        elif ch == "\\" and i + 1 < len(field):
            cur += field[i + 1]
            i += 1
        elif ch == '"':
            items.append(cur)
            cur = None
        else:
            cur += ch
        i += 1
    return items


def parse_avahi_browse(out):
    found = []
    for line in out.splitlines():
        parts = line.split(";")
        if len(parts) < 10 or parts[0] != "=":
            continue
        found.append({
            "interface": parts[1], "protocol": parts[2], "name": avahi_unescape(parts[3]),
            "type": parts[4], "host": parts[6], "address": parts[7], "port": int(parts[8]),
            "txt": parse_avahi_txt(";".join(parts[9:])),
        })
    return found


def wait_for(pred, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


class NetCase(unittest.TestCase):
    """NetCase gives each test its own fresh network and ends everything it started."""

    HOSTS = 2
    NEED_AVAHI = False

    def setUp(self):
        why = missing_prerequisites(need_avahi=self.NEED_AVAHI)
        if why:
            self.skipTest("skipped: " + why)
        self.net = Net(unique_tag(type(self).__name__.lower()[:3]), self.HOSTS)
        # Cleanups run last-in first-out: the network closes first, then our nodes' ends are judged.
        self.addCleanup(self.net.release)
        self.addCleanup(self.check_nodes_ended_cleanly)
        self.addCleanup(self.net.close, release=False)

    def check_nodes_ended_cleanly(self):
        """Every node of ours stops on SIGTERM with status 0 and without sanitizer reports."""
        for proc in self.net.procs:
            if not proc.name.startswith("node@") or proc.killed_by_test:
                continue
            text = proc.stderr_text(1 << 20)
            bad = [m for m in ("Sanitizer", "runtime error:") if m in text]
            if proc.proc.returncode != 0 or bad:
                raise AssertionError("%s ended badly (status %s%s)\n%s" % (
                    proc.name, proc.proc.returncode, ", " + bad[0] if bad else "", text[-6000:]))

    # Helpers over our node's events.
    @staticmethod
    def peers_of(event):
        return event.get("peers", []) if event.get("ev") == "peers" else None

    def wait_peers(self, node, pred, timeout, start=0, what="peer table"):
        ev = node.wait_event(lambda e: e.get("ev") == "peers" and pred(e["peers"]), timeout, start)
        if ev is None:
            self.fail("%s not reached in %.1f s\n%s" % (what, timeout, node.describe()))
        return ev["peers"]

    def wait_registered(self, node, timeout=15):
        ev = node.wait_event(lambda e: e.get("ev") == "registered", timeout)
        if ev is None:
            self.fail("node did not register\n" + node.describe())
        return ev["name"]

    def wait_zc(self, zc, pred, timeout, start=0, what="zeroconf event"):
        ev = zc.wait_event(pred, timeout, start)
        if ev is None:
            self.fail("%s not seen in %.1f s\n%s" % (what, timeout, zc.describe()))
        return ev


def by_host(peers, host):
    return [p for p in peers if p["host"] == host]


class PeerCase(NetCase):
    """PeerCase adds starters that wait until our node or a zeroconf peer is up."""

    def start_node(self, host, name, port, platform=None, seconds=90):
        node = self.net.node(host, name, port, platform=platform, seconds=seconds)
        full = self.wait_registered(node)
        return node, full

    def start_zeroconf(self, host, seconds=90, addr=None):
        zc = self.net.zeroconf(host, seconds=seconds, addr=addr)
        self.wait_zc(zc, lambda e: e.get("ev") == "ready", 15, what="zeroconf start")
        return zc

    def zc_register(self, zc, name, port, **fields):
        mark = zc.mark()
        zc.send(dict(op="register", name=name, port=port, **fields))
        ev = self.wait_zc(zc, lambda e: e.get("ev") in ("registered", "error"), 20, mark, "zeroconf register")
        if ev["ev"] == "error":
            self.fail("zeroconf could not register %s: %s" % (name, ev["error"]))
        return ev["name"]

    def zc_call(self, zc, op, answer, timeout=10, **fields):
        mark = zc.mark()
        zc.send(dict(op=op, **fields))
        return self.wait_zc(zc, lambda e: e.get("ev") in (answer, "error"), timeout, mark, "zeroconf " + op)

    def wait_removed(self, node, pred, since, mark, what):
        """The peers event that pred accepts, which must come within GOODBYE_S of `since`."""
        ev = node.wait_event(lambda e: e.get("ev") == "peers" and pred(e["peers"]), GOODBYE_S + QUIET_S, mark)
        if ev is None:
            self.fail("%s: no removal within %.1f s\n%s" % (what, GOODBYE_S + QUIET_S, node.describe()))
        if ev["t"] - since > GOODBYE_S:
            self.fail("%s: removed %.3f s after the goodbye, expected within %.1f s" % (what, ev["t"] - since, GOODBYE_S))
        return ev["peers"]

    def logs_since(self, node, mark, text):
        return [e["line"] for e in node.snapshot()[mark:] if e.get("ev") == "log" and text in e["line"]]

    def last_peers(self, node):
        for e in reversed(node.snapshot()):
            if e.get("ev") == "peers":
                return e["peers"]
        return []
