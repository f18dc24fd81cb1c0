"""desktop: a virtual desktop on which end-to-end tests drive the desktop app as a person would.

Desktop is the project's virtual desktop (tools/desktop-session.sh: Xvfb, openbox, trayer, a
private session bus with dunst and the accessibility bus), plus a recorder of the notifications
sent to dunst. Session adds a private test network (tools/testnet.sh): the app runs in host 1,
so its multicast DNS stays off the machine's real interfaces, and meets the desktop through
path sockets only (X11, D-Bus), which the namespaces share; vantrel-cli and python3-zeroconf
peers run in the other hosts.

Tests find the app's controls by their accessible names over the accessibility bus (pyatspi),
its top-level windows by title (xdotool), its tray icon as the window that trayer embedded for
the app's process, and the tray menu's items through the keyboard focus. Nothing is found by
screen coordinates.

A case runs in a forked child (run_in_child); the parent only cleans up, so the clean-up runs
even when the child crashes. Every process of a desktop carries a variable naming the test
process, which is their subreaper, and is killed and reaped on the way out; what a killed test
process left behind is swept by the next session. Every wait has a deadline.
"""

import ctypes
import faulthandler
import fcntl
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
import netlab  # noqa: E402  (the test network and the zeroconf peer)
TESTNET = os.path.join(ROOT, "tools", "testnet.sh")
SKIP = 77

# Generous bounds for a loaded 2-core machine; each is a ceiling, not a pause.
DAEMON_TIMEOUT = 30.0   # s: one desktop daemon ready
WINDOW_TIMEOUT = 30.0   # s: a window or control appears or changes
READY_TIMEOUT = 60.0    # s: the app's services up (its ready line)
EXIT_TIMEOUT = 30.0     # s: a process ends after it was told to
COMMAND_TIMEOUT = 20.0  # s: one helper command (xdotool, xwininfo, dbus-send)
HANDOFF_TIMEOUT = 30.0  # s: a later launch ends and its files are where they belong
TRANSFER_TIMEOUT = 90.0  # s: one transfer to its end

# The app's own texts (English) that the tests look for.
TITLE = "Vantrel"
READY_TEXT = "Ready \u2014 send or receive files"
# The ready line: "{device}  •  {address}:{port}" after "Ready: ".
READY_LINE = r"\[vantrel\.ui\] INFO: Ready: (?P<device>.+?)  \u2022  (?P<addr>[0-9.]+):(?P<port>\d+)$"


def pending_text(count):
    if count == 1:
        return "Ready to share 1 file \u2014 tap a peer to send"
    return "Ready to share %d files \u2014 tap a peer to send" % count

DESKTOP_TOOLS = ("Xvfb", "xauth", "xdpyinfo", "dbus-daemon", "dbus-send", "dbus-monitor", "openbox", "trayer",
                 "dunst", "xdotool", "xwininfo", "xprop", "import")
ATSPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
SESSION_PREFIX = "vantrel-e2e-app-"
# Every process of a desktop carries this variable, valued with the owning test process's id.
DESKTOP_MARKER = "VANTREL_TEST_DESKTOP="
DESKTOP_SESSION = os.path.join(ROOT, "tools", "desktop-session.sh")
PR_SET_CHILD_SUBREAPER = 36
PR_SET_PDEATHSIG = 1


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


_T0 = time.monotonic()


def note(text):
    """A progress line with the seconds since start, for reading a failed run's log."""
    print("[%6.1f s] %s" % (time.monotonic() - _T0, text), flush=True)


def wait_until(predicate, timeout, what, step=0.1):
    """The predicate's first true value, polled until timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def missing_prerequisites():
    """Why this machine cannot run the desktop tests, or None when it can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in DESKTOP_TOOLS:
        if shutil.which(tool) is None:
            return tool + " is not installed"
    if not os.access(ATSPI_LAUNCHER, os.X_OK):
        return "the accessibility bus (at-spi2-core) is not installed"
    probe = subprocess.run([sys.executable, "-c", "import pyatspi"], capture_output=True, timeout=60)
    if probe.returncode != 0:
        return "pyatspi is missing"
    return None


def run_in_child(body, timeout):
    """Runs body() in a forked child and returns its exit status (body's return value); a child
    that raises, crashes or overruns timeout seconds counts as failed (1). The child is the
    one that talks to the accessibility bus, whose client library may take a process down; the
    parent keeps only the clean-up, which therefore runs whatever happens in the child."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            # The child goes with the parent, should the parent be killed.
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            faulthandler.enable()
            status = body()
        except BaseException:  # noqa: BLE001 - reported, and the child ends here in any case
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            print("the test ran longer than %.0f s; ending it" % timeout, flush=True)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return 1
        time.sleep(0.1)
    if os.WIFSIGNALED(status):
        print("the test process died of signal %d" % os.WTERMSIG(status), flush=True)
        return 1
    return os.WEXITSTATUS(status)


def become_subreaper():
    """Orphaned descendants (daemons started by daemons) become our children, so we reap them."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_children():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def tagged_pids(marker):
    """Processes whose environment carries marker (VAR=value)."""
    found = []
    needle = marker.encode() + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read() + b"\0":
                    found.append(int(entry))
        except OSError:
            pass
    return found


class Desktop:
    """The project's virtual desktop (tools/desktop-session.sh) and a recorder of the
    notifications sent to its notification daemon."""

    def __init__(self, size="1280x800", parent=None):
        self.size = size
        self.parent = parent
        self.work = None
        self.vars = {}
        self.marker = "%s%d.%d" % (DESKTOP_MARKER, os.getpid(), time.monotonic_ns())
        self.monitor = None
        self._atspi = None

    # --- life ----------------------------------------------------------------------------

    def __enter__(self):
        become_subreaper()
        self.work = tempfile.mkdtemp(prefix="vantrel-desktop-", dir=self.parent)
        os.chmod(self.work, 0o755)
        try:
            self._start()
        except Failure as failure:
            detail = self.describe()
            self.close()
            raise Failure("%s\n%s" % (failure, detail))
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def _session(self, *args, timeout=120):
        base = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG", "TERM")}
        key, value = self.marker.split("=", 1)
        base[key] = value
        try:
            return subprocess.run([DESKTOP_SESSION] + list(args), env=base, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("desktop-session.sh %s did not finish within %d s" % (args[0], timeout))

    def _start(self):
        started = self._session("start", self.path("session"), self.size)
        check(started.returncode == 0, "the virtual desktop did not start: %s"
              % started.stderr.decode("utf-8", "replace"))
        exports = self._session("env", self.path("session")).stdout.decode()
        for line in exports.splitlines():
            words = shlex.split(line)
            if len(words) == 2 and words[0] == "export" and "=" in words[1]:
                key, value = words[1].split("=", 1)
                self.vars[key] = value
        for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            check(key in self.vars, "the virtual desktop gives no %s: %r" % (key, exports))
        # Every notification call that reaches the daemon's bus, one line each.
        self.notify_log = self.path("notifications.log")
        with open(self.notify_log, "wb") as out:
            self.monitor = subprocess.Popen(
                ["dbus-monitor", "--session", "type='method_call',interface='org.freedesktop.Notifications',"
                 "member='Notify'"], env=self.env(), stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until(lambda: os.path.getsize(self.notify_log) > 0, DAEMON_TIMEOUT, "the notification monitor")

    def close(self):
        if self._atspi is not None:
            self._atspi.close()
            self._atspi = None
        if self.monitor is not None and self.monitor.poll() is None:
            self.monitor.kill()
        if self.work:
            self._session("stop", self.path("session"))
        # Whatever still carries our tag (a daemon started on demand, a stuck client) goes now.
        for _ in range(3):
            pids = tagged_pids(self.marker)
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.2)
            reap_children()
        if self.monitor is not None:
            try:
                self.monitor.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        reap_children()
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None

    def log(self, name):
        try:
            with open(self.path("session", "log", name + ".log"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-3000:]
        except OSError:
            return ""

    def describe(self):
        try:
            names = sorted(n[:-4] for n in os.listdir(self.path("session", "log")) if n.endswith(".log"))
        except OSError:
            names = []
        return "\n".join("--- %s\n%s" % (name, self.log(name)) for name in names)

    # --- environment and helper commands -------------------------------------------------

    def env(self, **extra):
        """The environment of a desktop client: display, buses, our tag."""
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG", "TERM")}
        env.setdefault("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        key, value = self.marker.split("=", 1)
        env[key] = value
        env.update(self.vars)
        env["HOME"] = self.work
        env.update(extra)
        return env

    def _run(self, argv, check_rc=True, timeout=COMMAND_TIMEOUT):
        try:
            done = subprocess.run(argv, env=self.env(), capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not finish within %.0f s" % (" ".join(argv), timeout))
        if check_rc and done.returncode != 0:
            raise Failure("%s failed (%d): %s" % (" ".join(argv), done.returncode,
                                                  done.stderr.decode("utf-8", "replace")))
        return done.stdout.decode("utf-8", "replace")

    def notifications(self):
        """[(app name, summary, body)] of the notifications sent to the daemon, oldest first."""
        try:
            with open(self.notify_log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return []
        found = []
        # dbus-monitor prints a call's arguments one a line: app name, replaces id, icon,
        # summary, body, ...; each string as   string "TEXT"  with TEXT as it stands.
        for call in text.split("method call")[1:]:
            strings = re.findall(r'^\s+string "(.*)"$', call, re.M)
            if len(strings) >= 4:
                found.append((strings[0], strings[2], strings[3]))
        return found

    # --- windows -------------------------------------------------------------------------

    def windows(self, title, pid=None, visible=False):
        """Top-level windows whose title is exactly title (of process pid when given)."""
        argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^%s$" % re.escape(title)]
        found = [int(w) for w in self._run(argv, check_rc=False).split()]
        if pid is not None:
            found = [w for w in found if self.window_pid(w) == pid]
        return found

    def window_pid(self, window):
        match = re.search(r"= (\d+)", self._run(["xprop", "-id", str(window), "_NET_WM_PID"], check_rc=False))
        return int(match.group(1)) if match else None

    def is_viewable(self, window):
        return "IsViewable" in self._run(["xwininfo", "-id", str(window)], check_rc=False)

    def wait_window(self, title, pid, timeout=WINDOW_TIMEOUT):
        """The viewable top-level window of pid titled title."""
        def viewable():
            for window in self.windows(title, pid):
                if self.is_viewable(window):
                    return window
            return None
        return wait_until(viewable, timeout, "a window titled %r" % title)

    def managed_windows(self):
        """The windows the window manager lists as its clients (what a taskbar shows)."""
        out = self._run(["xprop", "-root", "_NET_CLIENT_LIST"], check_rc=False)
        return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]

    def active_window(self):
        out = self._run(["xdotool", "getactivewindow"], check_rc=False).strip()
        return int(out) if out.isdigit() else None

    def close_window(self, window, attempts=3):
        """Asks the window manager to close the window, as the user's Alt+F4 does, until the
        window is no longer shown (on a loaded machine a key press now and then goes astray)."""
        for attempt in range(attempts):
            if attempt:
                note("the window is still shown after Alt+F4; pressing it again")
            self._run(["xdotool", "windowactivate", "--sync", str(window)], check_rc=False)
            wait_until(lambda: self.active_window() == window, WINDOW_TIMEOUT, "the window to take the focus")
            self._run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
            deadline = time.monotonic() + WINDOW_TIMEOUT / attempts
            while time.monotonic() < deadline:
                if not self.is_viewable(window):
                    return
                time.sleep(0.1)
        raise Failure("window %d still shown after %d presses of Alt+F4" % (window, attempts))

    def screenshot(self, path, window=None):
        self._run(["import", "-window", str(window) if window else "root", path], timeout=60)

    # --- tray ----------------------------------------------------------------------------

    def _tree(self):
        """(depth, window id, instance, class) of every window, from xwininfo's tree."""
        nodes = []
        for line in self._run(["xwininfo", "-root", "-tree"], check_rc=False).splitlines():
            match = re.match(r'^(\s*)(0x[0-9a-f]+) .*?: \((?:"([^"]*)" "([^"]*)")?\)', line)
            if match:
                nodes.append((len(match.group(1)), int(match.group(2), 16), match.group(3) or "",
                              match.group(4) or ""))
        return nodes

    def tray_host(self):
        """The windows below trayer's panel: the panel's id and the ids embedded in it."""
        nodes = self._tree()
        for i, (depth, window, instance, klass) in enumerate(nodes):
            if instance == "panel" and klass.lower() == "trayer":
                inside = []
                for d, w, _, _ in nodes[i + 1:]:
                    if d <= depth:
                        break
                    inside.append(w)
                return window, inside
        return None

    def tray_icon(self, pid):
        """The window that trayer embedded for process pid, or None."""
        host = self.tray_host()
        if host is None:
            return None
        for window in host[1]:
            if self.window_pid(window) == pid:
                return window
        return None

    def wait_tray_icon(self, pid, timeout=WINDOW_TIMEOUT):
        return wait_until(lambda: self.tray_icon(pid), timeout, "the app's icon in the tray")

    def click_window(self, window, button):
        """A click in the middle of a window (which the window, not the screen, decides)."""
        geometry = self._run(["xdotool", "getwindowgeometry", str(window)])
        match = re.search(r"Geometry: (\d+)x(\d+)", geometry)
        check(match, "no geometry for window %d: %s" % (window, geometry))
        # No --sync: it waits for the pointer to move, forever when it is there already.
        self._run(["xdotool", "mousemove", "--window", str(window), str(int(match.group(1)) // 2),
                   str(int(match.group(2)) // 2), "click", str(button)])

    def key(self, *keys):
        self._run(["xdotool", "key", "--clearmodifiers"] + list(keys))

    def drag_begin(self, source, to, steps=10):
        """Presses the left button in the middle of window source and carries the pointer in
        steps to the point to (screen coordinates), the button held: a drag as a hand makes
        it. drag_end() lets go."""
        geometry = self._run(["xdotool", "getwindowgeometry", str(source)])
        match = re.search(r"Geometry: (\d+)x(\d+)", geometry)
        check(match, "no geometry for window %d: %s" % (source, geometry))
        self._run(["xdotool", "mousemove", "--window", str(source), str(int(match.group(1)) // 2),
                   str(int(match.group(2)) // 2)])
        start = re.search(r"x:(\d+) y:(\d+)", self._run(["xdotool", "getmouselocation"]))
        check(start, "no pointer location")
        x0, y0 = int(start.group(1)), int(start.group(2))
        self._run(["xdotool", "mousedown", "1"])
        for step in range(1, steps + 1):
            time.sleep(0.1)
            self._run(["xdotool", "mousemove", str(x0 + (to[0] - x0) * step // steps),
                       str(y0 + (to[1] - y0) * step // steps)])
        time.sleep(0.3)

    def drag_end(self):
        self._run(["xdotool", "mouseup", "1"])

    def drag_source(self, program, paths):
        """A second X client, program (vantrel_drag_source), whose window starts a drag of
        paths; returns the process and its window."""
        check(os.path.exists(program), "no drag source program at %s" % program)
        proc = subprocess.Popen([program] + list(paths), env=self.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        window = self.wait_window("Vantrel drag source", proc.pid)
        return proc, window

    # --- accessibility -------------------------------------------------------------------

    @property
    def a11y(self):
        if self._atspi is None:
            self._atspi = Accessibility(self)
        return self._atspi

    def tray_menu(self, pid, timeout=WINDOW_TIMEOUT):
        """Opens the tray icon's menu with a right click; returns the menu's accessible. The
        menu then has the keyboard focus on its first item."""
        icon = self.wait_tray_icon(pid, timeout)
        deadline = time.monotonic() + timeout
        while True:
            check(time.monotonic() < deadline, "the tray menu did not open within %.0f s" % timeout)
            mark = self.a11y.focus_mark()
            self.click_window(icon, 3)
            # The first Down moves the keyboard focus into the menu; its item tells us the menu.
            self.a11y.pump(0.3)
            self.key("Down")
            focused = self.a11y.wait_focus(lambda acc: self.a11y.role(acc) == "menu item", 5.0, mark)
            if focused is not None:
                return focused.parent
            note("the tray menu did not take the focus; trying again")
            self.key("Escape")

    def tray_menu_pick(self, pid, item=None, index=None, timeout=WINDOW_TIMEOUT):
        """Opens the tray icon's menu and presses an item, by its name or its position; returns
        the names of the menu's items."""
        menu = self.tray_menu(pid, timeout)
        items = [child for child in menu]
        names = [child.name for child in items]
        chosen = items[index] if index is not None and index < len(items) else None
        for child in items:
            if item is not None and child.name == item:
                chosen = child
        if chosen is None:
            self.key("Escape")
            raise Failure("no item %r in the tray menu %r" % (item if item is not None else index, names))
        self.a11y.press(chosen)
        return names


class Accessibility:
    """The accessibility bus as an assistive tool sees it (pyatspi, with its own event pump)."""

    def __init__(self, desktop):
        # pyatspi finds the accessibility bus through the session bus of the environment.
        for key in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
            if key in desktop.vars:
                os.environ[key] = desktop.vars[key]
        import pyatspi
        from gi.repository import GLib
        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        self.focused = []
        self._listener = self._on_focus
        pyatspi.Registry.registerEventListener(self._listener, "object:state-changed:focused")

    def close(self):
        try:
            self.pyatspi.Registry.deregisterEventListener(self._listener, "object:state-changed:focused")
        except Exception:  # noqa: BLE001 - the bus may be gone already
            pass

    def _on_focus(self, event):
        if event.detail1:
            self.focused.append(event.source)

    def pump(self, seconds=0.0):
        """Runs the event pump for about seconds (at least once)."""
        deadline = time.monotonic() + seconds
        while True:
            while self.context.iteration(False):
                pass
            if time.monotonic() >= deadline:
                return
            time.sleep(0.02)

    def focus_mark(self):
        self.pump()
        return len(self.focused)

    def wait_focus(self, predicate, timeout, mark=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.pump(0.05)
            for acc in self.focused[mark:]:
                try:
                    if predicate(acc):
                        return acc
                except Exception:  # noqa: BLE001 - an accessible that went away
                    pass
        return None

    def role(self, acc):
        try:
            return acc.getRoleName()
        except Exception:  # noqa: BLE001
            return ""

    def application(self, pid):
        self.pump()
        desktop = self.pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:  # noqa: BLE001 - an application that just left
                pass
        return None

    def showing(self, acc):
        try:
            return acc.getState().contains(self.pyatspi.STATE_SHOWING)
        except Exception:  # noqa: BLE001
            return False

    def find_all(self, pid, role=None, name=None, showing=True, limit=5000, within=None):
        """Accessibles of process pid (or below within) matching role and name (a string or a
        compiled pattern)."""
        app = within if within is not None else self.application(pid)
        if app is None:
            return []
        found = []
        stack = [app]
        seen = 0
        while stack and seen < limit:
            acc = stack.pop()
            seen += 1
            try:
                acc_role, acc_name = acc.getRoleName(), acc.name or ""
                children = [c for c in acc if c is not None]
            except Exception:  # noqa: BLE001 - a widget destroyed meanwhile
                continue
            if ((role is None or acc_role == role) and
                    (name is None or (name.fullmatch(acc_name) if hasattr(name, "fullmatch") else acc_name == name)) and
                    (not showing or self.showing(acc))):
                found.append(acc)
            stack.extend(reversed(children))
        return found

    def find(self, pid, role=None, name=None, showing=True, timeout=WINDOW_TIMEOUT, within=None):
        what = "%s %r" % (role or "control", name.pattern if hasattr(name, "pattern") else name)
        return wait_until(lambda: (self.find_all(pid, role, name, showing, within=within) or [None])[0], timeout,
                          what)

    def absent(self, pid, role=None, name=None, timeout=WINDOW_TIMEOUT):
        what = "%s %r to go" % (role or "control", name)
        wait_until(lambda: not self.find_all(pid, role, name), timeout, what)

    def centre(self, acc):
        """The middle of a control on the screen."""
        box = acc.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        return box.x + box.width // 2, box.y + box.height // 2

    def press(self, acc):
        action = acc.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        index = names.index("Press") if "Press" in names else 0
        check(action.nActions > 0, "%r has no action" % acc.name)
        action.doAction(index)
        self.pump()


class Profile:
    """One user's private folders: runtime (lock, raise socket), data (dropbox), config
    (autostart entry) and home (downloads), shared by every launch of the app in a case."""

    def __init__(self, parent, name="user"):
        self.root = os.path.join(parent, name)
        self.runtime = os.path.join(self.root, "runtime")
        self.data = os.path.join(self.root, "data")
        self.config = os.path.join(self.root, "config")
        self.home = os.path.join(self.root, "home")
        for folder in (self.data, self.config, self.home):
            os.makedirs(folder)
        os.mkdir(self.runtime, 0o700)

    def env(self):
        return {"XDG_RUNTIME_DIR": self.runtime, "XDG_DATA_HOME": self.data, "XDG_CONFIG_HOME": self.config,
                "HOME": self.home}

    @property
    def dropbox(self):
        return os.path.join(self.data, "Vantrel", "pending_send.txt")

    @property
    def downloads(self):
        return os.path.join(self.home, "Downloads", "Vantrel")

    @property
    def lock_file(self):
        return os.path.join(self.runtime, "vantrel.lock")

    def dropbox_lines(self):
        try:
            with open(self.dropbox, "rb") as f:
                return f.read().decode("utf-8").splitlines()
        except FileNotFoundError:
            return []

    def lock_is_free(self):
        """True when nobody holds the instance lock (we take it for a moment to find out)."""
        try:
            fd = os.open(self.lock_file, os.O_RDWR)
        except FileNotFoundError:
            return True
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            return True
        except BlockingIOError:
            return False
        finally:
            os.close(fd)


class AppRun:
    """One launch of the app executable in a test host, its output in files."""

    def __init__(self, desktop, net_tag, host, app, profile, args=(), lang="en_US.UTF-8", name="app", cwd=None):
        self.desktop = desktop
        self.name = name
        self.out_path = desktop.path("%s.%d.out" % (name, time.monotonic_ns()))
        # The language comes from LANG; character handling from a UTF-8 locale that always exists.
        env = desktop.env(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb", LANG=lang,
                          LC_CTYPE="C.UTF-8", **profile.env())
        command = [TESTNET, "exec", net_tag, str(host), "env", "-i"] + ["%s=%s" % kv for kv in env.items()]
        command += [app] + list(args)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True, cwd=cwd)
        # testnet.sh, ip netns exec and env each replace themselves by the next program.
        self.pid = self.proc.pid

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, pattern, timeout=READY_TIMEOUT, what=None):
        found = []

        def seen():
            match = re.search(pattern, self.output(), re.M)
            if match:
                found.append(match)
                return True
            check(self.proc.poll() is None, "%s ended (%s) before %s:\n%s" % (
                self.name, self.proc.returncode, what or repr(pattern), self.output()[-3000:]))
            return False

        wait_until(seen, timeout, what or ("%r in the log of %s" % (pattern, self.name)))
        return found[0]

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s still running after %.0f s:\n%s" % (self.name, timeout, self.output()[-3000:]))

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def sweep_abandoned():
    """Ends what sessions of killed test processes left (a SIGKILL leaves no time to clean up):
    the daemons tagged with a dead process's id, and the test networks and folders it owned."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        for item in environ:
            if item.startswith(DESKTOP_MARKER.encode()):
                owner = item[len(DESKTOP_MARKER):].split(b".")[0]
                if owner.isdigit() and not _alive(int(owner)):
                    try:
                        os.kill(int(entry), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
    scratch = tempfile.gettempdir()
    for name in os.listdir(scratch):
        folder = os.path.join(scratch, name)
        if not name.startswith(SESSION_PREFIX):
            continue
        try:
            with open(os.path.join(folder, "owner")) as f:
                pid, tag = f.read().split()
        except (OSError, ValueError):
            continue
        if not _alive(int(pid)):
            subprocess.run([TESTNET, "down", tag], timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.rmtree(folder, ignore_errors=True)


def drag_source_program(app):
    """vantrel_drag_source of the build that made the app (build/X/app/vantrel)."""
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(app))), "tests", "vantrel_drag_source")


class Session:
    """A test network, a desktop and the app runs of one case; all of it gone on exit."""

    def __init__(self, app, cli, hosts=2):
        self.app = app
        self.cli = cli
        self.hosts = hosts
        self.net = None
        self.desk = None
        self.runs = []
        self.work = None

    def __enter__(self):
        sweep_abandoned()
        self.work = tempfile.mkdtemp(prefix=SESSION_PREFIX)
        os.chmod(self.work, 0o755)
        try:
            self.net = netlab.Net(netlab.unique_tag("vap"), self.hosts)
            # Who owns the network and the desktop, for a later run's sweep if we are killed.
            with open(os.path.join(self.work, "owner"), "w") as f:
                f.write("%d %s\n" % (os.getpid(), self.net.tag))
            self.desk = Desktop(parent=self.work).__enter__()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, *exc):
        if exc[0] is not None:
            self.dump()
        for run in self.runs:
            run.kill()
        if self.desk is not None:
            self.desk.close()
        if self.net is not None:
            self.net.close()
        subprocess.run(["rm", "-rf", self.work], check=False)
        return False

    def dump(self):
        """The output of every app launch and desktop daemon, for a failed case's report."""
        if self.desk is None or not self.desk.work:
            return
        for name in sorted(os.listdir(self.desk.work)):
            if name.endswith(".out"):
                with open(self.desk.path(name), "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                sys.stderr.write("--- output of %s\n%s\n" % (name.split(".")[0], text[-4000:]))
        sys.stderr.write(self.desk.describe() + "\n")

    def profile(self, name="user"):
        return Profile(self.work, name)

    def launch(self, profile, args=(), lang="en_US.UTF-8", name=None, host=1, cwd=None):
        run = AppRun(self.desk, self.net.tag, host, self.app, profile, args, lang=lang,
                        name=name or "app%d" % (len(self.runs) + 1), cwd=cwd)
        self.runs.append(run)
        return run

    def first_instance(self, profile, args=(), lang="en_US.UTF-8"):
        """A first launch, up to its ready line, its window and its tray icon."""
        run = self.launch(profile, args, lang)
        note("started %s" % run.name)
        ready = run.wait_log(READY_LINE, what="the ready line")
        note("ready: " + ready.group(0))
        run.ready = ready
        run.window = self.desk.wait_window(TITLE, run.pid)
        self.desk.wait_tray_icon(run.pid)
        note("window and tray icon of %s" % run.name)
        return run

    def later_launch(self, profile, args=(), cwd=None):
        """A later launch: it must end by itself with status 0."""
        run = self.launch(profile, args, name="later%d" % (len(self.runs) + 1), cwd=cwd)
        status = run.wait_exit(HANDOFF_TIMEOUT)
        check(status == 0, "the later launch ended with %d:\n%s" % (status, run.output()[-2000:]))
        return run

    def quit(self, run):
        """Quit from the tray menu: the process ends with status 0 and frees the lock."""
        note("Quit from the tray menu of %s" % run.name)
        names = self.desk.tray_menu_pick(run.pid, "Quit")
        check(names == ["Open", "About", "Devices", "Quit"], "tray menu items: %r" % names)
        status = run.wait_exit()
        check(status == 0, "Quit ended the app with status %d:\n%s" % (status, run.output()[-3000:]))
        note("%s ended with status 0" % run.name)

    def cli_peers(self, host=2):
        """What `vantrel-cli peers --json` sees from another test host."""
        done = subprocess.run([TESTNET, "exec", self.net.tag, str(host), self.cli, "peers", "--json",
                               "--timeout", "4"], capture_output=True, timeout=60)
        check(done.returncode == 0, "vantrel-cli peers failed: %s" % done.stderr.decode(errors="replace"))
        return json.loads(done.stdout.decode())

    def status_shows(self, run, text):
        return self.desk.a11y.find(run.pid, "label", text)

    # --- peers on other test hosts -------------------------------------------------------

    def cli_receiver(self, host, name):
        """A vantrel-cli receiver on host that accepts everything, announced as name; its
        download folder is .folder."""
        folder = os.path.join(self.work, "received-%s" % host)
        os.makedirs(folder, exist_ok=True)
        proc = self.net.spawn(host, [self.cli, "receive", "--yes", "--dir", folder, "--name", name],
                              "receiver@%s" % host, env=self.cli_env(host), stdin=False)
        wait_until(lambda: "mDNS browser started" in proc.stderr_text(100000) or proc.proc.poll() is not None,
                   READY_TIMEOUT, "the receiver on host %s" % host)
        check(proc.proc.poll() is None, "the receiver on host %s ended:\n%s" % (host, proc.describe()))
        proc.folder = folder
        return proc

    def cli_send(self, host, peer, paths, extra=()):
        """vantrel-cli send from host to peer (a display name or address:port), running."""
        return self.net.spawn(host, [self.cli, "send"] + list(extra) + [peer] + list(paths), "sender@%s" % host,
                              env=self.cli_env(host), stdin=False)

    def cli_env(self, host):
        """The environment of a vantrel-cli on host: its identity kept in the scratch folder."""
        return dict(os.environ, XDG_DATA_HOME=os.path.join(self.work, "cli-data-%s" % host))

    def announce(self, host, name, platform=None):
        """A python3-zeroconf peer on host that announces name, with platform unless None."""
        peer = self.net.zeroconf(host, seconds=int(READY_TIMEOUT * 10))
        wait_until(lambda: any(e.get("ev") == "ready" for e in peer.snapshot()), READY_TIMEOUT,
                   "the zeroconf peer on host %s" % host)
        txt = {"version": "1", "name": name}
        if platform is not None:
            txt["platform"] = platform
        mark = peer.mark()
        peer.send({"op": "register", "name": name, "port": 40000 + host, "txt": txt})
        event = peer.wait_event(lambda e: e.get("ev") in ("registered", "error"), READY_TIMEOUT, mark)
        check(event is not None and event["ev"] == "registered", "zeroconf could not announce %s: %r" % (name, event))
        return peer

    def peer_row(self, run, name, timeout=WINDOW_TIMEOUT):
        """The send-files button of the peer row named name."""
        return self.desk.a11y.find(run.pid, "push button", "Send to " + name, timeout=timeout)

    def offer_box(self, run, message=None, timeout=WINDOW_TIMEOUT):
        """The open "Incoming File" question box (the one whose text matches message, a
        pattern, when given)."""
        a11y = self.desk.a11y

        def box():
            for candidate in a11y.find_all(run.pid, name="Incoming File"):
                if a11y.role(candidate) not in ("alert", "dialog"):
                    continue
                if message is None or a11y.find_all(run.pid, "label", message, within=candidate):
                    return candidate
            return None

        return wait_until(box, timeout, "the question box" + (" for %r" % message.pattern if message else ""))

    def answer(self, run, box, choice):
        """Presses the box's Yes or No button, found by its name, as a person would."""
        button = self.desk.a11y.find(run.pid, "push button", choice, within=box)
        self.desk.a11y.press(button)
        note("answered %s" % choice)
