#!/usr/bin/python3
"""Desktop app benchmark: the real window receiving, sending and starting, each figure next to
vantrel-cli measured in the same run. Everything that could start discovery runs inside a private
test network (tools/testnet.sh) made and removed here; the window draws on a private virtual
desktop (tools/desktop-session.sh), with the accessibility bus present but switched off unless
--a11y is given. Files live on tmpfs (/dev/shm). Builds nothing.

    bench/app/run.sh --build build/dev [--app PATH] [--rounds 5] [--batch-rounds 3] [--only startup ...]

Figures (printed one per line at the end; not pass/fail):
  startup    process start -> window visible (X map state, polled every 5 ms) and -> the log line
             "[vantrel.ui] INFO: Ready: ..." of build/app/vantrel, median of --rounds; beside it
             `vantrel-cli receive` -> "TCP server listening on port" and -> "mDNS browser started"
             (times from the log lines' own stamps).
  idle       the running app over --idle-seconds (dropbox poll and discovery running, the CLI
             receiver as its one peer on a second host): CPU % of one core from /proc/PID/stat,
             VmRSS and VmHWM; the CLI receiver's figures beside it. Target: < 1 % CPU.
  big        one file of --gib GiB: `vantrel-cli send 127.0.0.1:PORT FILE` -> the file complete on
             disk, received by the window (bench/app harness: the real VantrelWindow with the real
             receiver, discovery off, the offer box clicked Yes at once) vs by `vantrel-cli receive
             --yes`; both in host 1, over its loopback, both over the channel of --channel
             (encrypted by default; plain when no program can make an identity; each round's
             channel is checked). Target: app/CLI <= 1.10 (medians); beside it the ratio of the
             fastest rounds, the least disturbed of each on a machine shared with other work. During the
             app's rounds: lateness of a 10 ms timer on the UI thread (target p99 <= 50 ms),
             peak queued calls (posts) reaching the window per second (target <= 20); processor
             time of the app process, its UI thread and the X server beside the CLI receiver's.
  send       the same file sent by the window's batch sender: posts per second of the send
             direction and timer lateness.
  batch      --files files of 4 KiB as one batch, the same two receivers, for each --jobs (files in
             flight of the sender). The CLI's end is the receiver's own stamp of its last file
             saved, read from its log once the sender has ended (no polling during the round; the
             benchmark's own processor time over the CLI rounds is printed). Target: app/CLI <= 1.3,
             timer p99 <= 100 ms; then the history list (one row per file) scrolled top to bottom
             one wheel notch per step, time per step (wheel event + repaint).
  batch-send the same folder sent from host 1 by the window's batch sender (bench harness) and by
             `vantrel-cli send`, for each --jobs, to one `vantrel-cli receive --yes` on host 2:
             sender start -> the receiver's stamp of its last file saved. Target: app/CLI <= 1.3.
  hosts      one file of --gib GiB sent by `vantrel-cli send` in host 2 to host 1, as a person
             receives it there: the real app (build/app/vantrel) on the virtual desktop, its question
             box answered with Alt+Y (xdotool) once shown, timed from the key press to the file
             complete on disk, vs `vantrel-cli receive --yes` in host 1 timed from the send's start,
             both over the channel of --channel (checked in each receiver's log after its round).
             Also from the first entry in the download folder (the receiver makes it once it has
             answered) to complete: the data alone. Each receiver first rests --settle seconds
             after its ready line. Sizes are looked at every 20 ms (a stat, not a log read).
             Target: app/CLI <= 1.10; --rounds rounds each, plus one uncounted.
  drop       a folder of --drop-files empty files (in folders of 1,000) dropped on a peer row (bench
             harness; the peer a receiver in the harness that leaves the question open): drop -> the
             batch's first offer at the peer, how long the drop handler itself held the UI thread,
             and the lateness of a 10 ms timer on the UI thread meanwhile (at rest before as the
             baseline); median of --batch-rounds.
The app's desktop notifications go to the session's notification service (dunst), as on a
desktop, unless --no-notify is given. Transfers that do not
deliver every file are listed at the end (their times count up to the last file saved).
"""
import argparse
import ctypes
import ctypes.util
import datetime
import json
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTNET = os.path.join(ROOT, "tools", "testnet.sh")
DESKTOP = os.path.join(ROOT, "tools", "desktop-session.sh")
TAG = "va%d" % (os.getpid() % 100000)
CLK_TCK = os.sysconf("SC_CLK_TCK")
START_LIMIT = 30.0     # s: one program reaching its ready line
SENDER_GONE = 2.0      # s: how long files may still complete after the sender's end
TRANSFER_LIMIT = 600.0  # s: one measured transfer
# A data folder no identity can be made in (below a device file, not a folder).
NO_IDENTITY_DATA_HOME = "/dev/null/no-identity"
STAMP = re.compile(rb"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) ")


def in_host(host, command):
    return [TESTNET, "exec", TAG, str(host)] + command


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def wait_until(predicate, timeout, what, interval=0.005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise RuntimeError("timed out waiting for " + what)


def log_stamps(path, pattern):
    """Wall-clock times (epoch seconds, from each line's own stamp) of the log lines matching pattern."""
    found = []
    regex = re.compile(pattern)
    with open(path, "rb") as f:
        for line in f:
            if regex.search(line):
                m = STAMP.match(line)
                if m:
                    t = datetime.datetime.strptime(m.group(1).decode(), "%Y-%m-%d %H:%M:%S").timestamp()
                    found.append(t + int(m.group(2)) / 1000.0)
    return found


def saved_after_sender(log_path, count):
    """Once the sender has ended: the stamps of the receiver's "Saved" lines, read again every 0.1 s
    for at most SENDER_GONE s while fewer than `count` are there (its last files may still be
    being written). Never called while the transfer runs."""
    gone = time.monotonic() + SENDER_GONE
    saved = log_stamps(log_path, rb"INFO: Saved: ")
    while len(saved) < count and time.monotonic() < gone:
        time.sleep(0.1)
        saved = log_stamps(log_path, rb"INFO: Saved: ")
    return saved


def stop(proc, sig=signal.SIGTERM, timeout=15):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


class XWindows:
    """Just enough of Xlib (through ctypes) to see when a top-level window with a title is viewable."""

    class Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    IS_VIEWABLE = 2

    def __init__(self, display):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(self.Attributes)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A window that goes away between two calls must not end this process.
        self._handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(self._handler)
        self.x = x
        self.d = x.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError("cannot open display " + display)
        self.root = x.XDefaultRootWindow(self.d)

    def _children(self, window):
        root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.d, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                                 ctypes.byref(count)):
            return []
        result = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        return result

    def visible(self, title):
        """True when a window titled `title` (a child of the root or of a frame) is viewable."""
        for top in self._children(self.root):
            for window in [top] + self._children(top):
                name = ctypes.c_char_p()
                if self.x.XFetchName(self.d, window, ctypes.byref(name)) and name.value is not None:
                    match = name.value == title.encode()
                    self.x.XFree(name)
                    if match:
                        attributes = self.Attributes()
                        if self.x.XGetWindowAttributes(self.d, window, ctypes.byref(attributes)) and \
                                attributes.map_state == self.IS_VIEWABLE:
                            return True
        return False

    def close(self):
        self.x.XCloseDisplay(self.d)


def summary(values, unit="s", digits=3):
    if not values:
        return "no samples"
    return ("median %.*f %s (min %.*f, max %.*f, n=%d)"
            % (digits, statistics.median(values), unit, digits, min(values), digits, max(values), len(values)))


class Bench:
    def __init__(self, args):
        self.args = args
        build = args.build if os.path.isabs(args.build) else os.path.join(ROOT, args.build)
        self.app = args.app or os.path.join(build, "app", "vantrel")
        self.cli = os.path.join(build, "cli", "vantrel-cli")
        self.harness = os.path.join(build, "bench", "app", "vantrel-bench-app")
        # The harness serves only the transfer parts.
        needed = [self.app, self.cli] + ([self.harness] if {"big", "batch", "batch-send", "drop"} & set(args.only or ["big"])
                                         else [])
        for binary in needed:
            if not os.access(binary, os.X_OK):
                raise SystemExit("missing %s (build it: cmake --build --preset dev --target vantrel vantrel-cli "
                                 "vantrel-bench-app)" % binary)
        self.work = tempfile.mkdtemp(prefix="vantrel-bench-app.", dir="/dev/shm")
        self.procs = []
        self.session = None
        self.net = False
        self.lines = []
        self.shortfalls = []  # transfers that did not deliver every file
        self.bench_cpu = []  # processor time of this process during each CLI round, seconds

    # --- surroundings -------------------------------------------------------------------------
    def setup(self):
        subprocess.run([TESTNET, "up", TAG, "2"], check=True, timeout=60)
        self.net = True
        session = os.path.join(self.work, "desktop")
        subprocess.run([DESKTOP, "start", session], check=True, timeout=120, stderr=subprocess.DEVNULL)
        self.session = session
        exports = subprocess.run([DESKTOP, "env", session], check=True, timeout=10, capture_output=True, text=True)
        self.desktop_env = {}
        for line in exports.stdout.splitlines():
            words = shlex.split(line)
            if len(words) == 2 and words[0] == "export" and "=" in words[1]:
                key, value = words[1].split("=", 1)
                self.desktop_env[key] = value
        if not self.args.a11y:
            # Like a desktop with no screen reader running: the bus is there, switched off.
            self.desktop_env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
            subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "/org/a11y/bus",
                            "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                            "variant:boolean:false"], env=dict(os.environ, **self.desktop_env), check=True, timeout=10)
        # Xlib finds the display's cookie through this process's environment.
        os.environ["XAUTHORITY"] = self.desktop_env["XAUTHORITY"]
        self.x = XWindows(self.desktop_env["DISPLAY"])

    def teardown(self):
        for proc in self.procs:
            stop(proc, signal.SIGKILL, 5)
        if self.session:
            subprocess.run([DESKTOP, "stop", self.session], timeout=60, check=False)
        if self.net:
            subprocess.run([TESTNET, "down", TAG], timeout=60, check=False)
        shutil.rmtree(self.work, ignore_errors=True)

    def user_env(self, name, fresh_runtime=False):
        """The desktop's variables and a private home with its own XDG folders."""
        home = os.path.join(self.work, "home-" + name)
        runtime = os.path.join(home, "runtime")
        if fresh_runtime:
            shutil.rmtree(runtime, ignore_errors=True)
        for sub in ("runtime", "data", "config", "cache"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        os.chmod(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QT_", "DBUS_", "DISPLAY"))}
        env.update(self.desktop_env)
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   LANG="C.UTF-8")
        if self.args.platform:
            env["QT_QPA_PLATFORM"] = self.args.platform
        if self.args.channel == "plain":
            # No identity can be made under a data folder inside a file: every program, the
            # harness's receiver as the CLI's, speaks the plain protocol only.
            env["XDG_DATA_HOME"] = NO_IDENTITY_DATA_HOME
        return env

    def spawn(self, host, command, env, log_path, stdout=subprocess.DEVNULL):
        with open(log_path, "ab") as log:
            proc = subprocess.Popen(in_host(host, command), env=env, stdout=stdout, stderr=log)
        self.procs.append(proc)
        return proc

    # --- programs -----------------------------------------------------------------------------
    def start_cli_receiver(self, host, folder, log_path, env):
        os.makedirs(folder, exist_ok=True)
        open(log_path, "wb").close()
        t_wall = time.time()
        proc = self.spawn(host, [self.cli, "receive", "--yes", "--dir", folder, "--name", "bench"], env, log_path)
        wait_until(lambda: log_stamps(log_path, rb"mDNS browser started") or proc.poll() is not None, START_LIMIT,
                   "vantrel-cli receive to start", interval=0.02)
        if proc.poll() is not None:
            raise RuntimeError("vantrel-cli receive ended at start; see " + log_path)
        with open(log_path, "rb") as f:
            port = int(re.search(rb"listening on port (\d+)", f.read()).group(1))
        listening = log_stamps(log_path, rb"TCP server listening on port")[0] - t_wall
        browsing = log_stamps(log_path, rb"mDNS browser started")[0] - t_wall
        return proc, port, listening, browsing

    def start_app(self, env, log_path):
        open(log_path, "wb").close()
        t_wall, t0 = time.time(), time.monotonic()
        proc = self.spawn(1, [self.app], env, log_path)
        shown = wait_until(lambda: (time.monotonic() if self.x.visible("Vantrel") else None) or proc.poll() is not None,
                           START_LIMIT, "the window to show")
        if proc.poll() is not None:
            raise RuntimeError("vantrel ended at start; see " + log_path)
        wait_until(lambda: log_stamps(log_path, rb"\[vantrel\.ui\] INFO: Ready: "), START_LIMIT, "the ready line",
                   interval=0.02)
        ready = log_stamps(log_path, rb"\[vantrel\.ui\] INFO: Ready: ")[0] - t_wall
        self.app_listening = log_stamps(log_path, rb"TCP server listening on port")[0] - t_wall
        return proc, shown - t0, ready

    def harness_round(self, args, env, log_path):
        with open(log_path, "ab") as log:
            run = subprocess.run(in_host(1, [self.harness] + args), env=env, stdout=subprocess.PIPE, stderr=log,
                                 timeout=TRANSFER_LIMIT + 120)
        out = run.stdout.decode()
        m = re.search(r"^result (\{.*\})$", out, re.M)
        if run.returncode != 0 or not m:
            raise RuntimeError("harness failed (%d): %s; see %s" % (run.returncode, out[-500:], log_path))
        return json.loads(m.group(1))

    def x_server_ticks(self):
        with open(os.path.join(self.session, "pid.xvfb")) as f:
            return cpu_ticks(int(f.read().strip()))

    def app_receive(self, source, count, scroll=False, jobs=1):
        dest = os.path.join(self.work, "rx-app")
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        args = ["receive", dest, str(count)] + (["--scroll"] if scroll else []) + \
               ([] if self.args.no_notify else ["--notify"]) + \
               ["--", self.cli, "send", "--jobs", str(jobs), "127.0.0.1:{port}", source]
        x_before = self.x_server_ticks()
        log_path = os.path.join(self.work, "harness.log")
        result = self.harness_round(args, self.user_env("harness"), log_path)
        if result["files_saved"] < count:
            self.shortfalls.append("the app saved %d of %d files (sender exit %d)"
                                   % (result["files_saved"], count, result["sender_exit"]))
            with open(log_path, "rb") as f:
                self.shortfalls.extend("  " + line.decode("utf-8", "replace").rstrip() for line in f.readlines()[-400:]
                                       if b"WARNING" in line or b"ERROR" in line)
        # The X server's work for the window over the whole round (start, rest, transfer, scroll).
        result["x_cpu_seconds"] = (self.x_server_ticks() - x_before) / CLK_TCK
        return result, dest

    def cli_receive(self, source, count, jobs=1):
        dest = os.path.join(self.work, "rx-cli")
        shutil.rmtree(dest, ignore_errors=True)
        log_path = os.path.join(self.work, "cli-receive.log")
        env = self.user_env("cli")
        receiver, port, _, _ = self.start_cli_receiver(1, dest, log_path, env)
        try:
            ticks = cpu_ticks(receiver.pid)
            t_wall = time.time()
            with open(os.path.join(self.work, "cli-send.log"), "ab") as log:
                sender = subprocess.Popen(in_host(1, [self.cli, "send", "--jobs", str(jobs), "127.0.0.1:%d" % port,
                                                      source]), env=env, stdout=subprocess.DEVNULL, stderr=log)
            self.procs.append(sender)
            own = os.times()
            # The sender ends after its last file's data: waiting for it costs nothing. Only then
            # is the receiver's log read, once, and again a few times while its last files are
            # still being written; the figure is the log's own stamp of the last file saved.
            sender.wait(timeout=TRANSFER_LIMIT)
            after_sender = os.times()
            saved = saved_after_sender(log_path, count)
            self.bench_cpu.append((after_sender.user + after_sender.system) - (own.user + own.system))
            cpu = (cpu_ticks(receiver.pid) - ticks) / CLK_TCK
            if len(saved) < count:
                self.shortfalls.append("vantrel-cli receive saved %d of %d files (sender exit %d; see its log lines "
                                       "below)" % (len(saved), count, sender.returncode))
                with open(log_path, "rb") as f:
                    self.shortfalls.extend("  " + line.decode("utf-8", "replace").rstrip() for line in f
                                           if b"WARNING" in line or b"ERROR" in line)
            elif sender.returncode != 0:
                raise RuntimeError("vantrel-cli send failed (%d)" % sender.returncode)
            return max(saved) - t_wall, cpu, dest
        finally:
            stop(receiver, signal.SIGINT)

    def check_channel(self, receiver, encrypted):
        """A figure compares like with like only when the transfer used the channel asked for."""
        if bool(encrypted) != (self.args.channel == "encrypted"):
            raise RuntimeError("%s received %s, not over the %s channel"
                               % (receiver, "encrypted" if encrypted else "plain", self.args.channel))

    def check_log_channel(self, receiver, log_path):
        """The same, from the receiver's log of the round (its offer line names an encrypted channel)."""
        with open(log_path, "rb") as f:
            self.check_channel(receiver, re.search(rb"Offer: .*, encrypted$", f.read(), re.M))

    # --- figures ------------------------------------------------------------------------------
    def bench_startup(self):
        rounds = self.args.rounds
        app_shown, app_ready, app_listen, cli_listen, cli_browse = [], [], [], [], []
        print("startup: %d rounds each (plus one uncounted), %s" % (rounds, load()), flush=True)
        for r in range(rounds + 1):
            order = ("app", "cli") if r % 2 == 0 else ("cli", "app")
            for which in order:
                if which == "app":
                    proc, shown, ready = self.start_app(self.user_env("app", fresh_runtime=True),
                                                        os.path.join(self.work, "app-start.log"))
                    stop(proc)
                    wait_until(lambda: not self.x.visible("Vantrel"), 10, "the window to go")
                    if r:
                        app_shown.append(shown)
                        app_ready.append(ready)
                        app_listen.append(self.app_listening)
                else:
                    proc, _, listening, browsing = self.start_cli_receiver(
                        1, os.path.join(self.work, "rx-start"), os.path.join(self.work, "cli-start.log"),
                        self.user_env("cli"))
                    stop(proc, signal.SIGINT)
                    if r:
                        cli_listen.append(listening)
                        cli_browse.append(browsing)
            if r:
                print("  round %d: app window %.3f s, listening %.3f s, ready %.3f s | cli listening %.3f s, mDNS "
                      "browser %.3f s" % (r, app_shown[-1], app_listen[-1], app_ready[-1], cli_listen[-1],
                                          cli_browse[-1]), flush=True)
        self.lines.append("startup: app window shown %s; app ready line %s | vantrel-cli receive listening %s; "
                          "mDNS browser started %s | %s"
                          % (summary(app_shown), summary(app_ready), summary(cli_listen), summary(cli_browse), load()))
        self.lines.append("startup detail: the app's own \"TCP server listening\" line %s (its services start on a "
                          "100 ms timer after the window is made)" % summary(app_listen))

    def bench_idle(self):
        seconds = self.args.idle_seconds
        print("idle: %.0f s window, %s" % (seconds, load()), flush=True)
        cli, _, _, _ = self.start_cli_receiver(2, os.path.join(self.work, "rx-idle"),
                                               os.path.join(self.work, "cli-idle.log"), self.user_env("cli"))
        app, _, _ = self.start_app(self.user_env("app", fresh_runtime=True), os.path.join(self.work, "app-idle.log"))
        try:
            time.sleep(self.args.settle)
            subjects = {"app": app.pid, "cli": cli.pid}
            before = {k: cpu_ticks(pid) for k, pid in subjects.items()}
            t0 = time.monotonic()
            time.sleep(seconds)
            elapsed = time.monotonic() - t0
            after = {k: cpu_ticks(pid) for k, pid in subjects.items()}
            memory = {k: memory_kib(pid) for k, pid in subjects.items()}
            alive = app.poll() is None and cli.poll() is None
        finally:
            stop(app)
            stop(cli, signal.SIGINT)
        cpu = {k: (after[k] - before[k]) / CLK_TCK / elapsed * 100.0 for k in subjects}
        self.lines.append("idle cpu: app %.3f %% of one core | vantrel-cli receive %.3f %% | %.0f s window, both "
                          "alive: %s | target < 1 %% | %s" % (cpu["app"], cpu["cli"], elapsed, alive, load()))
        self.lines.append("idle memory: %s | %s" % tuple(
            "%s VmRSS %d KiB (anonymous %d, file %d, shared %d), VmHWM %d KiB, %d threads"
            % (name, m["VmRSS"], m["RssAnon"], m["RssFile"], m["RssShmem"], m["VmHWM"], m["Threads"])
            for name, m in (("app", memory["app"]), ("vantrel-cli receive", memory["cli"]))))

    def bench_big(self):
        rounds = self.args.rounds
        source = os.path.join(self.work, "big.bin")
        print("big: writing %d GiB ..." % self.args.gib, flush=True)
        subprocess.run(["head", "-c", str(self.args.gib << 30), "/dev/urandom"], stdout=open(source, "wb"),
                       check=True, timeout=300)
        size = os.path.getsize(source)
        print("big: %d rounds each (plus one uncounted), %s channel, %s" % (rounds, self.args.channel, load()),
              flush=True)
        app_t, cli_t, late_p50, late_p99, late_max, idle_p99, posts, bars = [], [], [], [], [], [], [], []
        app_cpu, ui_cpu, x_cpu, cli_cpu, offer = [], [], [], [], []
        for r in range(rounds + 1):
            order = ("app", "cli") if r % 2 == 0 else ("cli", "app")
            for which in order:
                if which == "app":
                    result, dest = self.app_receive(source, 1)
                    self.check_channel("the app", result["files_encrypted"] == result["files_saved"])
                    got = os.path.join(dest, "big.bin")
                    if os.path.getsize(got) != size or (r == 1 and subprocess.run(["cmp", "-s", source, got]).returncode):
                        raise RuntimeError("the app's copy differs from the source")
                    shutil.rmtree(dest)
                    if r:
                        app_t.append(result["seconds"])
                        late = result["lateness_ms"]
                        late_p50.append(late["p50"])
                        late_p99.append(late["p99"])
                        late_max.append(late["max"])
                        idle_p99.append(result["idle_lateness_ms"]["p99"])
                        posts.append(result["peak_posts_per_s"])
                        bars.append(result["peak_bar_changes_per_s"])
                        app_cpu.append(result["cpu_seconds"])
                        ui_cpu.append(result["ui_cpu_seconds"])
                        x_cpu.append(result["x_cpu_seconds"])
                        offer.append(result["offer_answered_s"])
                else:
                    seconds, cpu, dest = self.cli_receive(source, 1)
                    self.check_log_channel("vantrel-cli receive", os.path.join(self.work, "cli-receive.log"))
                    if os.path.getsize(os.path.join(dest, "big.bin")) != size:
                        raise RuntimeError("the CLI's copy is incomplete")
                    shutil.rmtree(dest)
                    if r:
                        cli_t.append(seconds)
                        cli_cpu.append(cpu)
            if r:
                print("  round %d: app %.2f s, cpu %.2f s (UI thread %.2f s, X server %.2f s), timer p99 %.1f ms, max "
                      "%.1f ms, peak %d posts/s | cli %.2f s, cpu %.2f s | %s"
                      % (r, app_t[-1], app_cpu[-1], ui_cpu[-1], x_cpu[-1], late_p99[-1], late_max[-1], posts[-1],
                         cli_t[-1], cli_cpu[-1], load()), flush=True)
        a, c = statistics.median(app_t), statistics.median(cli_t)
        mib = size / 1048576
        self.lines.append("big file (%d GiB, %s): app %s (%.0f MiB/s) | vantrel-cli receive %s (%.0f MiB/s) | "
                          "ratio app/cli %.2f (target <= 1.10; of the fastest rounds %.2f)"
                          % (self.args.gib, self.args.channel, summary(app_t), mib / a, summary(cli_t), mib / c, a / c,
                             min(app_t) / min(cli_t)))
        self.lines.append("big file processor time: app process %s (of it the UI thread %s; X server beside it %s) "
                          "| vantrel-cli receive %s | ratio app/cli %.2f"
                          % (summary(app_cpu), summary(ui_cpu), summary(x_cpu), summary(cli_cpu),
                             statistics.median(app_cpu) / statistics.median(cli_cpu)))
        self.lines.append("big file offer box: answered (clicked Yes at once) %s after the sender's start; "
                          "vantrel-cli receive --yes answers at once" % summary(offer))
        self.lines.append("big file UI timer lateness: p50 median %.1f ms; p99 median %.1f ms, worst round %.1f ms; "
                          "max %.1f ms (target p99 <= 50 ms) | same process idle before the transfer: p99 median "
                          "%.1f ms" % (statistics.median(late_p50), statistics.median(late_p99), max(late_p99),
                                       max(late_max), statistics.median(idle_p99)))
        self.lines.append("big file receive posts: peak %d queued calls to the window in any 1 s (rounds: %s); "
                          "progress bar changes peak %d/s (target <= 20)" % (max(posts), posts, max(bars)))
        self.bench_send(source)
        os.remove(source)

    def bench_send(self, source):
        rounds = max(1, self.args.rounds // 2)
        print("send: %d rounds, %s" % (rounds, load()), flush=True)
        secs, posts, bars, p99, worst = [], [], [], [], []
        for r in range(rounds):
            dest = os.path.join(self.work, "rx-send")
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            result = self.harness_round(["send", source, dest], self.user_env("harness"),
                                        os.path.join(self.work, "harness.log"))
            shutil.rmtree(dest)
            secs.append(result["ui_seconds"])
            posts.append(result["peak_posts_per_s"])
            bars.append(result["peak_bar_changes_per_s"])
            p99.append(result["lateness_ms"]["p99"])
            worst.append(result["lateness_ms"]["max"])
            print("  round %d: %.2f s, peak %d posts/s, timer p99 %.1f ms" % (r + 1, secs[-1], posts[-1], p99[-1]),
                  flush=True)
        self.lines.append("big file send posts: peak %d queued calls to the window in any 1 s (rounds: %s); progress "
                          "bar changes peak %d/s (target <= 20) | timer p99 median %.1f ms, max %.1f ms | %s"
                          % (max(posts), posts, max(bars), statistics.median(p99), max(worst), summary(secs)))

    def batch_folder(self):
        """--files files of 4 KiB, each with its own first bytes; made once for the batch parts."""
        folder = os.path.join(self.work, "batch")
        if not os.path.isdir(folder):
            os.makedirs(folder)
            block = os.urandom(4096)
            for i in range(self.args.files):
                with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
                    f.write(i.to_bytes(4, "big") + block[4:])
        return folder

    def bench_batch(self):
        for jobs in self.args.jobs:
            self.batch_receive(self.batch_folder(), jobs, first=jobs == self.args.jobs[0])

    def batch_receive(self, folder, jobs, first):
        rounds = self.args.batch_rounds
        print("batch: %d files x 4 KiB, %d in flight, %d rounds each (plus one uncounted), %s"
              % (self.args.files, jobs, rounds, load()), flush=True)
        app_t, ui_t, cli_t, p99, worst, posts, s50, s99, smax = [], [], [], [], [], [], [], [], []
        app_cpu, ui_cpu, cli_cpu = [], [], []
        rows = 0
        for r in range(rounds + 1):
            order = ("app", "cli") if r % 2 == 0 else ("cli", "app")
            for which in order:
                if which == "app":
                    result, dest = self.app_receive(folder, self.args.files, scroll=bool(r) and first, jobs=jobs)
                    if r == 1 and first and subprocess.run(["diff", "-rq", folder, os.path.join(dest, "batch")],
                                                 capture_output=True).returncode:
                        raise RuntimeError("the app's copy of the batch differs")
                    shutil.rmtree(dest)
                    if r:
                        app_t.append(result["seconds"])
                        ui_t.append(result["ui_seconds"])
                        p99.append(result["lateness_ms"]["p99"])
                        worst.append(result["lateness_ms"]["max"])
                        posts.append(result["peak_posts_per_s"])
                        app_cpu.append(result["cpu_seconds"])
                        ui_cpu.append(result["ui_cpu_seconds"])
                        if "scroll_step_ms" in result:
                            steps = result["scroll_step_ms"]
                            s50.append(steps["p50"])
                            s99.append(steps["p99"])
                            smax.append(steps["max"])
                            rows = result["scroll_rows"]
                            nsteps = steps["n"]
                else:
                    seconds, cpu, dest = self.cli_receive(folder, self.args.files, jobs)
                    shutil.rmtree(dest)
                    if r:
                        cli_t.append(seconds)
                        cli_cpu.append(cpu)
            if r:
                print("  %d in flight, round %d: app %.2f s on disk, %.2f s all rows shown (timer p99 %.1f ms, max %.1f ms) | "
                      "cli %.2f s | scroll step p99 %.2f ms | %s"
                      % (jobs, r, app_t[-1], ui_t[-1], p99[-1], worst[-1], cli_t[-1], s99[-1] if s99 else 0.0, load()),
                      flush=True)
        a, u, c = statistics.median(app_t), statistics.median(ui_t), statistics.median(cli_t)
        self.lines.append("batch (%d x 4 KiB, %d in flight): app %s on disk, %s until every history row is shown | "
                          "vantrel-cli receive %s | ratio app/cli %.2f on disk, %.2f shown (target <= 1.3)"
                          % (self.args.files, jobs, summary(app_t), summary(ui_t), summary(cli_t), a / c, u / c))
        self.lines.append("batch processor time: app process %s (of it the UI thread %s) | vantrel-cli receive %s | "
                          "this benchmark's own process during the CLI rounds %s"
                          % (summary(app_cpu), summary(ui_cpu), summary(cli_cpu), summary(self.bench_cpu)))
        self.lines.append("batch UI timer lateness: p99 median %.1f ms, worst round %.1f ms; max %.1f ms (target p99 "
                          "<= 100 ms) | peak queued calls to the window %d/s (one per pass over the waiting posts)"
                          % (statistics.median(p99), max(p99), max(worst), max(posts)))
        if s50:
            self.lines.append("history scroll (%d rows, %d wheel steps top to bottom): step p50 median %.2f ms, p99 "
                              "median %.2f ms, worst step %.2f ms" % (rows, nsteps, statistics.median(s50),
                                                                      statistics.median(s99), max(smax)))

    def bench_batch_send(self):
        """The same folder sent by the window's batch sender (bench harness) and by `vantrel-cli send`
        from host 1 to a `vantrel-cli receive --yes` on host 2, started afresh for each round (each
        file is a connection of its own: tens of thousands to one port within a minute would run out
        of the sender's local ports while the closed ones wait out TIME_WAIT); each round's time runs
        from the sender's start to the receiver's own stamp of its last file saved."""
        rounds = self.args.batch_rounds
        folder = self.batch_folder()
        count = len(os.listdir(folder))
        dest = os.path.join(self.work, "rx-batch-send")
        log_path = os.path.join(self.work, "batch-send-receiver.log")
        env = self.user_env("cli")
        address = subprocess.run([TESTNET, "addr", TAG, "2"], check=True, capture_output=True, text=True,
                                 timeout=10).stdout.strip()
        print("batch send: %d files x 4 KiB to vantrel-cli receive on host 2, %d rounds each (plus one "
              "uncounted), files in flight %s, %s" % (count, rounds, self.args.jobs, load()), flush=True)
        for jobs in self.args.jobs:
            app_t, app_ui, app_cpu, cli_t, p99 = [], [], [], [], []
            for r in range(rounds + 1):
                for which in (("app", "cli") if r % 2 == 0 else ("cli", "app")):
                    shutil.rmtree(dest, ignore_errors=True)
                    receiver, port, _, _ = self.start_cli_receiver(2, dest, log_path, env)
                    try:
                        if which == "app":
                            result = self.harness_round(["send-batch", folder, address, str(port), str(jobs)],
                                                        self.user_env("harness"),
                                                        os.path.join(self.work, "harness.log"))
                            start = result["start_epoch"]
                        else:
                            start = time.time()
                            with open(os.path.join(self.work, "cli-send.log"), "ab") as log:
                                sender = subprocess.run(
                                    in_host(1, [self.cli, "send", "--jobs", str(jobs), "%s:%d" % (address, port),
                                                folder]), env=env, stdout=subprocess.DEVNULL, stderr=log,
                                    timeout=TRANSFER_LIMIT)
                            if sender.returncode != 0:
                                raise RuntimeError("vantrel-cli send failed (%d)" % sender.returncode)
                        saved = saved_after_sender(log_path, count)
                    finally:
                        stop(receiver, signal.SIGINT)
                    if len(saved) < count:
                        self.shortfalls.append("batch send by the %s: %d of %d files saved" % (which, len(saved),
                                                                                               count))
                    if not r:
                        continue
                    if which == "app":
                        app_t.append(max(saved) - start)
                        app_ui.append(result["ui_seconds"])
                        app_cpu.append(result["cpu_seconds"])
                        p99.append(result["lateness_ms"]["p99"])
                    else:
                        cli_t.append(max(saved) - start)
                if r:
                    print("  files in flight %d, round %d: app %.2f s (rows %.2f s, timer p99 %.1f ms) | cli "
                          "%.2f s | %s" % (jobs, r, app_t[-1], app_ui[-1], p99[-1], cli_t[-1], load()), flush=True)
            a, c = statistics.median(app_t), statistics.median(cli_t)
            self.lines.append("batch send (%d x 4 KiB, %d in flight): app %s until the receiver saved the last "
                              "(every row shown %s) | vantrel-cli send %s | ratio app/cli %.2f (target <= 1.3) | "
                              "app timer p99 median %.1f ms, app process cpu %s"
                              % (count, jobs, summary(app_t), summary(app_ui), summary(cli_t), a / c,
                                 statistics.median(p99), summary(app_cpu)))


    def xdo(self, *argv, check=False):
        run = subprocess.run(["xdotool"] + list(argv), env=dict(os.environ, **self.desktop_env), capture_output=True,
                             text=True, timeout=20)
        if check and run.returncode != 0:
            raise RuntimeError("xdotool %s failed: %s" % (" ".join(argv), run.stderr))
        return run.stdout

    def shown_window(self, title, timeout=START_LIMIT):
        def found():
            for word in self.xdo("search", "--onlyvisible", "--name", "^%s$" % re.escape(title)).split():
                return int(word)
            return None
        return wait_until(found, timeout, "a window titled %r" % title, interval=0.01)

    @staticmethod
    def arrival(folder, name, size):
        """Looks every 20 ms until folder/name is complete: (when the folder first held an entry,
        when the file was complete), monotonic seconds."""
        seen = []

        def complete():
            if not seen:
                try:
                    if os.listdir(folder):
                        seen.append(time.monotonic())
                except OSError:
                    return False
            try:
                return os.path.getsize(os.path.join(folder, name)) == size
            except OSError:
                return False

        wait_until(complete, TRANSFER_LIMIT, "the file at the receiver", interval=0.02)
        return (seen[0] if seen else time.monotonic()), time.monotonic()

    def bench_hosts(self):
        rounds = self.args.rounds
        source = os.path.join(self.work, "big.bin")
        print("hosts: writing %d GiB ..." % self.args.gib, flush=True)
        subprocess.run(["head", "-c", str(self.args.gib << 30), "/dev/urandom"], stdout=open(source, "wb"),
                       check=True, timeout=300)
        size = os.path.getsize(source)
        address = subprocess.run([TESTNET, "addr", TAG, "1"], check=True, capture_output=True, text=True,
                                 timeout=10).stdout.strip()
        print("hosts: %d rounds each (plus one uncounted), %s" % (rounds, load()), flush=True)
        app_t, app_data, cli_t, cli_data = [], [], [], []
        for r in range(rounds + 1):
            for which in (("app", "cli") if r % 2 == 0 else ("cli", "app")):
                if which == "app":
                    env = self.user_env("hosts-app", fresh_runtime=True)
                    dest = os.path.join(env["HOME"], "Downloads", "Vantrel")
                    shutil.rmtree(dest, ignore_errors=True)
                    log_path = os.path.join(self.work, "hosts-app.log")
                    app, _, _ = self.start_app(env, log_path)
                    try:
                        with open(log_path, "rb") as f:
                            port = int(re.search(rb"listening on port (\d+)", f.read()).group(1))
                        time.sleep(self.args.settle)
                        with open(os.path.join(self.work, "hosts-send.log"), "ab") as log:
                            sender = subprocess.Popen(in_host(2, [self.cli, "send", "%s:%d" % (address, port), source]),
                                                      env=self.user_env("cli"), stdout=subprocess.DEVNULL, stderr=log)
                        self.procs.append(sender)
                        box = self.shown_window("Incoming File")
                        self.xdo("windowactivate", "--sync", str(box))
                        wait_until(lambda: self.xdo("getactivewindow").strip() == str(box), START_LIMIT,
                                   "the question box to take the focus", interval=0.01)
                        t0 = time.monotonic()
                        self.xdo("key", "--clearmodifiers", "alt+y", check=True)
                        appeared, end = self.arrival(dest, "big.bin", size)
                        sender.wait(timeout=TRANSFER_LIMIT)
                    finally:
                        stop(app)
                    self.check_log_channel("the app", log_path)
                    shutil.rmtree(dest, ignore_errors=True)
                    if r:
                        app_t.append(end - t0)
                        app_data.append(end - appeared)
                else:
                    dest = os.path.join(self.work, "rx-hosts-cli")
                    shutil.rmtree(dest, ignore_errors=True)
                    log_path = os.path.join(self.work, "hosts-cli.log")
                    env = self.user_env("cli")
                    receiver, port, _, _ = self.start_cli_receiver(1, dest, log_path, env)
                    try:
                        time.sleep(self.args.settle)
                        t0 = time.monotonic()
                        with open(os.path.join(self.work, "hosts-send.log"), "ab") as log:
                            sender = subprocess.Popen(in_host(2, [self.cli, "send", "%s:%d" % (address, port), source]),
                                                      env=env, stdout=subprocess.DEVNULL, stderr=log)
                        self.procs.append(sender)
                        appeared, end = self.arrival(dest, "big.bin", size)
                        sender.wait(timeout=TRANSFER_LIMIT)
                    finally:
                        stop(receiver, signal.SIGINT)
                    self.check_log_channel("vantrel-cli receive", log_path)
                    shutil.rmtree(dest, ignore_errors=True)
                    if r:
                        cli_t.append(end - t0)
                        cli_data.append(end - appeared)
            if r:
                print("  round %d: app %.3f s from the key press (data %.3f s) | cli %.3f s from the send's start "
                      "(data %.3f s) | %s" % (r, app_t[-1], app_data[-1], cli_t[-1], cli_data[-1], load()), flush=True)
        os.remove(source)
        a, c = statistics.median(app_t), statistics.median(cli_t)
        self.lines.append("hosts (%d GiB, %s, host 2 -> host 1): app %s from the Yes key press | vantrel-cli receive "
                          "--yes %s from the send's start | ratio app/cli %.2f (target <= 1.10; of the fastest rounds %.2f)"
                          % (self.args.gib, self.args.channel, summary(app_t), summary(cli_t), a / c,
                             min(app_t) / min(cli_t)))
        self.lines.append("hosts data alone (first entry in the folder -> complete): app %s | vantrel-cli %s | ratio "
                          "%.2f" % (summary(app_data), summary(cli_data),
                                    statistics.median(app_data) / statistics.median(cli_data)))

    def bench_drop(self):
        folder = os.path.join(self.work, "drop", "Tree")
        count = self.args.drop_files
        print("drop: making %d files ..." % count, flush=True)
        for i in range(count):
            sub = os.path.join(folder, "d%03d" % (i // 1000))
            if i % 1000 == 0:
                os.makedirs(sub)
            open(os.path.join(sub, "f%06d" % i), "wb").close()
        rounds = self.args.batch_rounds
        print("drop: %d rounds, %s" % (rounds, load()), flush=True)
        secs, handler, p99, worst, idle = [], [], [], [], []
        for r in range(rounds):
            rx = os.path.join(self.work, "rx-drop")
            os.makedirs(rx, exist_ok=True)
            result = self.harness_round(["drop", folder, rx], self.user_env("harness"),
                                        os.path.join(self.work, "harness.log"))
            secs.append(result["seconds"])
            handler.append(result["handler_ms"])
            p99.append(result["lateness_ms"]["p99"])
            worst.append(result["lateness_ms"]["max"])
            idle.append(result["idle_lateness_ms"]["p99"])
            print("  round %d: %.2f s to the first offer, drop handler %.1f ms, timer p99 %.1f ms, max %.1f ms | %s"
                  % (r + 1, secs[-1], handler[-1], p99[-1], worst[-1], load()), flush=True)
        shutil.rmtree(os.path.dirname(folder))
        self.lines.append("drop (a folder of %d files on a peer row): first offer %s | drop handler %s | UI timer lateness p99 median "
                          "%.1f ms, max %.1f ms | at rest p99 median %.1f ms"
                          % (count, summary(secs), summary(handler, "ms", 1), statistics.median(p99), max(worst),
                             statistics.median(idle)))


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def memory_kib(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem", "Threads"):
                values[key] = int(rest.split()[0])
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--app", help="the app to measure instead of the build's (an installed /usr/bin/vantrel)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of startup and of the big file")
    parser.add_argument("--batch-rounds", type=int, default=3)
    parser.add_argument("--gib", type=int, default=2)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--drop-files", type=int, default=100000, help="files of the dropped folder (drop)")
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=10.0, help="quiet time before the idle window and before each hosts transfer")
    parser.add_argument("--platform", help="QT_QPA_PLATFORM for the app (default: xcb on the virtual desktop)")
    parser.add_argument("--a11y", action="store_true", help="leave the accessibility bus switched on")
    parser.add_argument("--no-notify", action="store_true",
                        help="drop the app's desktop notifications (default: to the session's service)")
    parser.add_argument("--jobs", type=lambda text: [int(n) for n in text.split(",")], default=[1, 16],
                        help="files in flight of the batch rounds, comma-separated (default 1,16: one at a time, and what a receiver announces)")
    parser.add_argument("--channel", choices=["encrypted", "plain"], default="encrypted",
                        help="the channel of every transfer: encrypted (each receiver has an identity, the "
                             "sender probes and goes encrypted) or plain (no program can make an identity)")
    parser.add_argument("--only", choices=["startup", "idle", "big", "batch", "batch-send", "drop", "hosts"], action="append")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run.py needs root (network namespaces)")
    args.rounds = max(1, min(args.rounds, 20))
    args.batch_rounds = max(1, min(args.batch_rounds, 10))
    only = args.only or ["startup", "idle", "big", "batch", "batch-send", "drop", "hosts"]
    bench = Bench(args)
    uptime_before = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    try:
        bench.setup()
        for part in ["startup", "idle", "big", "batch", "batch-send", "drop", "hosts"]:
            if part in only:
                getattr(bench, "bench_" + part.replace("-", "_"))()
    finally:
        bench.teardown()
        # The figures measured so far, even when a later part failed.
        print()
        print("uptime before: " + uptime_before)
        print("uptime after:  " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        for line in bench.lines:
            print(line)
        if bench.shortfalls:
            print("incomplete transfers (their times count up to the last file saved):")
            for line in bench.shortfalls:
                print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
