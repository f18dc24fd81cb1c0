"""wine: the Windows build of the desktop app under Wine, on the virtual desktop of desktop.py.

WinePrefix is one session's Windows: a copy of a prepared prefix (made once per build folder:
the X11 graphics driver, Qt told to draw text with FreeType, which Wine needs, the user's shell
folders as real folders inside the prefix), whose Wine server is started inside a test host.
Wine creates a Windows program's sockets in its server, so the server's host is where the
program's network traffic goes, wherever the program itself was started.

Controls inside Wine's windows are not on the Linux accessibility bus: tests reach them from
the keyboard (tab order, mnemonics, Escape) and read results from files, logs and the registry.
"""
import fcntl
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import desktop as dt
from desktop import READY_LINE, TITLE, Failure, Session, check, note, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WINE_RUN = os.path.join(ROOT, "tools", "wine-run.sh")
USER = "root" if os.getuid() == 0 else os.environ.get("USER", "user")
# Qt's default font engines (DirectWrite, GDI) crash under Wine; the FreeType one draws through
# the Linux fonts. Wine passes no QT_* variable of the Linux environment, so it is a variable of
# the Windows user, set in the prefix.
QT_PLATFORM = "windows:fontengine=freetype"
OFFER_TITLE = "Incoming File"
# Wine's own files of the faces its dialogs use (see template()).
WINE_FACES = (("Tahoma (TrueType)", r"Z:\usr\share\wine\fonts\tahoma.ttf"),
              ("Tahoma Bold (TrueType)", r"Z:\usr\share\wine\fonts\tahomabd.ttf"))
# A Linux face for Japanese, named in the Fonts key as Windows names its faces' files.
CJK_FACES = (("Noto Sans CJK JP (TrueType)", r"Z:\usr\share\fonts\opentype\noto\NotoSansCJK-Regular.ttc"),
             ("Noto Sans CJK JP Bold (TrueType)", r"Z:\usr\share\fonts\opentype\noto\NotoSansCJK-Bold.ttc"))
# Windows faces a Windows machine has and Wine does not, and the Linux faces that stand in.
FACE_SUBSTITUTES = (("Segoe UI Emoji", "Symbola"),)
# The face of a Japanese Windows' dialogs, which Wine makes the dialog face under a Japanese
# locale, given by a Linux face as Wine replaces a missing one.
FACE_REPLACEMENTS = (("MS UI Gothic", "Noto Sans CJK JP"),)
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
SHELL_FOLDERS = ("Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos")


def base_env(prefix):
    return {
        "WINEPREFIX": prefix, "WINEARCH": "win64", "WINEDEBUG": "-all",
        # No Mono or Gecko installer, no desktop entries written into a home.
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
    }


def _wine_tool(prefix, argv, timeout=120):
    env = dict(os.environ, **base_env(prefix))
    env.pop("DISPLAY", None)
    done = subprocess.run(argv, env=env, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(argv), done.returncode,
                                              done.stderr.decode("utf-8", "replace")[-2000:]))
    return done.stdout.decode("utf-8", "replace")


def template(build):
    """The prepared prefix of a build folder, made on first use (about 30 s)."""
    path = os.path.join(build, "wine-desktop")
    ready = os.path.join(path, ".vantrel-desktop-ready")
    if os.path.exists(ready):
        return path
    with open(path + ".template-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(ready):
            return path
        shutil.rmtree(path, ignore_errors=True)
        start = time.monotonic()
        home = path + ".home"
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, **base_env(path))
        subprocess.run([WINE_RUN, "--prepare"], env=env, check=True, capture_output=True, timeout=300)
        # Back to the X11 driver (wine-run.sh chose the null one for console tests).
        _wine_tool(path, ["wine", "reg", "delete", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/f"])
        _wine_tool(path, ["wine", "reg", "add", r"HKCU\Environment", "/v", "QT_QPA_PLATFORM", "/d", QT_PLATFORM, "/f"])
        # Qt's FreeType engine loads a face from the file the Fonts key names. Wine's own faces
        # (Tahoma, its dialogs' face, which Qt takes as the default) are not listed there, and
        # the emoji face of a Windows machine is missing: name Wine's files, and a monochrome
        # Linux emoji face for Windows' one (the engine draws no colour emoji).
        fonts = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\Fonts"
        for face, file in WINE_FACES + CJK_FACES:
            _wine_tool(path, ["wine", "reg", "add", fonts, "/v", face, "/d", file, "/f"])
        substitutes = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes"
        for face, linux_face in FACE_SUBSTITUTES:
            _wine_tool(path, ["wine", "reg", "add", substitutes, "/v", face, "/d", linux_face, "/f"])
        for face, linux_face in FACE_REPLACEMENTS:
            _wine_tool(path, ["wine", "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face, "/d",
                              linux_face, "/f"])
        _wine_tool(path, ["wineserver", "-w"])
        # The user's shell folders point into the home that made the prefix; make them real
        # folders of the prefix, so that what the app saves stays inside the session.
        user = os.path.join(path, "drive_c", "users", USER)
        for name in SHELL_FOLDERS:
            folder = os.path.join(user, name)
            if os.path.islink(folder):
                os.unlink(folder)
            os.makedirs(folder, exist_ok=True)
        shutil.rmtree(home, ignore_errors=True)
        open(ready, "w").close()
        note("prepared the Wine prefix in %.0f s" % (time.monotonic() - start))
    return path


class WinePrefix:
    """One session's copy of the prepared prefix, its server running inside a test host."""

    def __init__(self, session, build, host=1):
        self.s = session
        self.host = host
        self.path = os.path.join(session.work, "wine")
        subprocess.run(["cp", "-a", template(build), self.path], check=True, timeout=120)
        self.user = os.path.join(self.path, "drive_c", "users", USER)
        self.runs = []
        # The server first, inside the host; then the prefix's own processes (services, the
        # desktop window) start under it there.
        self._in_host(["wineserver", "-p"]).wait(timeout=60)
        check(self._in_host(["wine", "cmd.exe", "/c", "exit"]).wait(timeout=120) == 0, "Wine did not start")

    @property
    def downloads(self):
        return os.path.join(self.user, "Downloads", "Vantrel")

    @property
    def local_app_data(self):
        return os.path.join(self.user, "AppData", "Local")

    @property
    def dropbox(self):
        return os.path.join(self.local_app_data, "Vantrel", "pending_send.txt")

    def env(self, **extra):
        env = self.s.desk.env(**base_env(self.path))
        env.update(extra)
        return env

    def _in_host(self, argv, out=subprocess.DEVNULL, **extra):
        env = self.env(**extra)
        command = [dt.TESTNET, "exec", self.s.net.tag, str(self.host), "env", "-i"]
        command += ["%s=%s" % kv for kv in env.items()] + argv
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)

    def launch(self, exe, args=(), lang="en_US.UTF-8", name=None):
        run = WineRun(self, exe, args, lang, name or "win%d" % (len(self.runs) + 1))
        self.runs.append(run)
        return run

    def windows_path(self, path):
        """A Linux path as the Windows program sees it (Wine's Z: drive is /)."""
        return "Z:" + path.replace("/", "\\")

    def reg_query(self, key, value):
        """The data of a registry value, or None when it does not exist."""
        done = subprocess.run(["wine", "reg", "query", key, "/v", value], env=self.env(), capture_output=True,
                              timeout=60)
        if done.returncode != 0:
            return None
        for line in done.stdout.decode("utf-8", "replace").replace("\r", "").splitlines():
            words = line.split(None, 2)
            if len(words) == 3 and words[0] == value:
                return words[2]
        return None

    def close(self):
        for run in self.runs:
            run.kill()
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, **base_env(self.path)), timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.server_pid() is None, dt.EXIT_TIMEOUT, "the Wine server to end")

    def server_pid(self):
        """The process id of this prefix's Wine server (which carries its WINEPREFIX), or None."""
        marker = ("WINEPREFIX=%s" % self.path).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if b"wineserver" not in f.read():
                        continue
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if marker in f.read().split(b"\0"):
                        return int(entry)
            except OSError:
                continue
        return None


def prefix_processes(prefix):
    """The processes of the prefix's Wine session (they carry its WINEPREFIX): pid -> command."""
    marker = ("WINEPREFIX=%s" % prefix.path).encode()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                found[int(entry)] = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
    return found


class ProcessWatch:
    """Watches the prefix's Wine session while the block runs and collects every process that
    appears in it, short-lived ones too (it looks every WATCH_INTERVAL seconds: a Windows
    process under Wine lives far longer than that, even one that exits at once)."""

    WATCH_INTERVAL = 0.02  # s

    def __init__(self, prefix):
        self.prefix = prefix
        self.started = {}
        self._stop = threading.Event()
        self._thread = None

    def __enter__(self):
        known = set(prefix_processes(self.prefix))

        def watch():
            while not self._stop.wait(self.WATCH_INTERVAL):  # ends with the block
                for pid, command in prefix_processes(self.prefix).items():
                    if pid not in known:
                        known.add(pid)
                        self.started[pid] = command
        self._thread = threading.Thread(target=watch, daemon=True)
        self._thread.start()
        return self.started

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        return False


class WineRun(dt.AppRun):
    """One launch of a Windows program under Wine in the prefix's host, its output in a file."""

    def __init__(self, prefix, exe, args, lang, name):
        self.desktop = prefix.s.desk
        self.name = name
        self.out_path = self.desktop.path("%s.%d.out" % (name, time.monotonic_ns()))
        with open(self.out_path, "wb") as out:
            self.proc = prefix._in_host(["wine", exe] + list(args), out=out, LANG=lang, LC_ALL=lang)
        self.pid = self.proc.pid

    def output(self):
        # A Windows program ends its lines with CR LF.
        return super().output().replace("\r\n", "\n")


def window(s, title, timeout=dt.WINDOW_TIMEOUT):
    """The shown top-level window titled title (Wine's windows carry no pid of ours)."""
    def shown():
        for w in s.desk.windows(title):
            if s.desk.is_viewable(w):
                return w
        return None
    return wait_until(shown, timeout, "a window titled %r" % title)


def focus(s, w):
    s.desk._run(["xdotool", "windowactivate", "--sync", str(w)], check_rc=False)
    wait_until(lambda: s.desk.active_window() == w, dt.WINDOW_TIMEOUT, "window %d to take the focus" % w)


def tray_icons(s):
    host = s.desk.tray_host()
    return host[1] if host else []


def wine_tray_icon(s, before):
    """The icon window that Wine's shell embedded in the tray host since before (a set of the
    tray's windows): Wine's own window (class explorer.exe), not trayer's socket around it."""
    def found():
        for window in set(tray_icons(s)) - before:
            if "explorer.exe" in s.desk._run(["xprop", "-id", str(window), "WM_CLASS"], check_rc=False):
                return window
        return None
    try:
        return wait_until(found, dt.WINDOW_TIMEOUT, "the Windows app's icon in the tray")
    except Failure:
        # What the tray holds tells a missing icon from one that was there before.
        held = ["%d %s" % (w, s.desk._run(["xprop", "-id", str(w), "WM_CLASS"], check_rc=False).strip())
                for w in tray_icons(s)]
        raise Failure("timed out after %.0f s waiting for the Windows app's icon in the tray (there before: %s; "
                      "there now: %s)" % (dt.WINDOW_TIMEOUT, sorted(before), "; ".join(held) or "nothing"))


def click_tray(s, window, button):
    """A click on Wine's tray icon as a hand makes it: the pointer arrives, moves inside the icon
    and rests there, then presses and releases (a press that came with the pointer's arrival was
    now and then lost)."""
    geometry = s.desk._run(["xdotool", "getwindowgeometry", str(window)])
    width, height = (int(v) for v in re.search(r"Geometry: (\d+)x(\d+)", geometry).groups())
    for dx in (-1, 0):
        s.desk._run(["xdotool", "mousemove", "--window", str(window), str(width // 2 + dx), str(height // 2)])
        time.sleep(0.4)
    s.desk._run(["xdotool", "mousedown", str(button)])
    time.sleep(0.15)
    s.desk._run(["xdotool", "mouseup", str(button)])


def app_windows(s):
    """The shown windows of Windows programs named vantrel.exe (Wine names their class so)."""
    found = s.desk._run(["xdotool", "search", "--onlyvisible", "--classname", "^vantrel\\.exe$"], check_rc=False)
    return {int(w) for w in found.split()}


def click_tray_until(s, run, button, shown, what, attempts=3):
    """Clicks the tray icon until shown() gives something, as a person clicks again when nothing
    happens: under load Wine's shell now and then loses a click on its tray icon."""
    for attempt in range(attempts):
        if attempt:
            note("nothing came of the click on the tray icon; clicking again")
        click_tray(s, run.tray, button)
        deadline = time.monotonic() + dt.WINDOW_TIMEOUT / attempts
        while time.monotonic() < deadline:
            got = shown()
            if got:
                return got
            time.sleep(0.1)
    raise Failure("%s did not show after %d clicks on the tray icon" % (what, attempts))


def restore_from_tray(s, run):
    """A left click on the tray icon brings the hidden window back."""
    return click_tray_until(s, run, 1, lambda: s.desk.windows(TITLE, visible=True), "the window")


# One offer of NAME (8 bytes) as the wire protocol puts it; prints ACCEPT or REJECT. Offered by
# hand because a Linux file name cannot be 3,000 characters long.
RAW_OFFER = r"""
import socket, struct, sys
name = sys.argv[3].encode("utf-8", "surrogateescape")
with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60) as c:
    c.sendall(b"VANT\x01\x01" + struct.pack(">H", len(name)) + name + struct.pack(">QIHH", 8, 0, 0, 1))
    answer = b""
    while len(answer) < 6:
        got = c.recv(6 - len(answer))
        if not got:
            break
        answer += got
    print({b"VANT\x01\x02": "ACCEPT", b"VANT\x01\x03": "REJECT"}.get(answer, repr(answer)))
    if answer == b"VANT\x01\x02":
        c.sendall(b"hostile\n")
"""


class WineSession(Session):
    """A Session whose host 1 is a Windows machine (a Wine prefix with its server there)."""

    def __init__(self, exe, cli, linux_app=None, hosts=3):
        super().__init__(linux_app, cli, hosts)
        self.exe = exe
        self.build = os.path.dirname(os.path.dirname(os.path.abspath(exe)))
        self.prefix = None

    def __enter__(self):
        super().__enter__()
        try:
            self.prefix = WinePrefix(self, self.build)
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, *exc):
        if self.prefix is not None:
            if exc[0] is not None:
                self.dump()
            self.prefix.close()
            self.prefix = None
            exc = (None, None, None)  # dumped already
        return super().__exit__(*exc)

    def windows_app(self, args=(), lang="en_US.UTF-8", tray=True):
        """A first launch of vantrel.exe, up to its ready line, its window and (unless tray is
        false: a benchmark that never uses it) its tray icon."""
        icons = set(tray_icons(self))
        run = self.prefix.launch(self.exe, args, lang)
        ready = run.wait_log(READY_LINE, what="the ready line of vantrel.exe")
        note("vantrel.exe ready: " + ready.group(0))
        run.ready = ready
        run.window = window(self, TITLE)
        run.tray = wine_tray_icon(self, icons) if tray else None
        return run

    def quit_windows_app(self, run):
        """Quit from the tray menu, chosen from the keyboard: the process ends with status 0."""
        before = app_windows(self)
        click_tray_until(self, run, 3, lambda: app_windows(self) - before, "the tray menu")
        # Open, About, Devices, Quit: Up from the top wraps to the last item.
        time.sleep(0.5)
        self.desk.key("Up")
        self.desk.key("Return")
        status = run.wait_exit()
        check(status == 0, "Quit ended vantrel.exe with status %d:\n%s" % (status, run.output()[-3000:]))
        note("vantrel.exe ended with status 0")

    def answer_offer(self, choice, title=OFFER_TITLE):
        """Answers the open question box (titled title) from the keyboard: Alt+Y or Alt+N, as its
        buttons' mnemonics say."""
        box = window(self, title)
        focus(self, box)
        self.desk.key("alt+%s" % choice[0].lower())
        wait_until(lambda: not self.desk.is_viewable(box), dt.WINDOW_TIMEOUT, "the question box to close")
        note("answered %s from the keyboard" % choice)
        return box

    def raw_offer(self, host, run, name):
        """An offer of name from host to the running app, made by hand (see RAW_OFFER); its
        output line is ACCEPT or REJECT."""
        return self.net.spawn(host, ["/usr/bin/python3", "-c", RAW_OFFER, run.ready.group("addr"),
                                     run.ready.group("port"), name], "offer@%d" % host, stdin=False)

    def send_pending_to_peer(self, run, row=0, rows=1):
        """Presses the send-files button of peer row `row` of the `rows` listed, from the keyboard:
        from the add-by-address button below the rows (where the focus rests since the window
        first showed, before any peer was listed) back over the rows, each with two buttons."""
        focus(self, run.window)
        self.desk.key(*["shift+Tab"] * (2 * (rows - 1 - row) + 1))
        self.desk.key("space")
