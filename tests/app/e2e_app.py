#!/usr/bin/python3
"""End-to-end tests of the desktop app: the real executable in host 1 of a private test network
(tools/testnet.sh), on a virtual desktop with a window manager, a tray host and a notification
daemon (desktop.py), driven as a person would: windows found by title, controls by their
accessible names, the tray icon by the window the tray host embedded for the app. Every wait is
bounded; every process, the desktop and the namespaces go on the way out. Exits 77 (skipped)
when not root or when a desktop tool is missing.

    e2e_app.py --app build/dev/app/vantrel --cli build/dev/cli/vantrel-cli CASE
"""
import argparse
import fcntl
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "interop"))

import desktop as dt  # noqa: E402
import netlab  # noqa: E402
from desktop import Failure, check, note, wait_until  # noqa: E402

TITLE = "Vantrel"
READY_TEXT = "Ready \u2014 send or receive files"
ABOUT_TITLE = "About Vantrel"
# The ready line: "{device}  •  {address}:{port}" after "Ready: ".
READY_LINE = r"\[vantrel\.ui\] INFO: Ready: (?P<device>.+?)  \u2022  (?P<addr>[0-9.]+):(?P<port>\d+)$"
HANDOFF_TIMEOUT = 30.0  # s: a later launch ends and its files are where they belong
DROPBOX_SETTLE = 2.5    # s: two polls of the dropbox
CASE_TIMEOUT = 240.0    # s: one case, start to end (CTest's own limit is higher, so we clean up)


def pending_text(count):
    if count == 1:
        return "Ready to share 1 file \u2014 tap a peer to send"
    return "Ready to share %d files \u2014 tap a peer to send" % count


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
        self.work = tempfile.mkdtemp(prefix="vantrel-e2e-app-")
        os.chmod(self.work, 0o755)
        try:
            self.net = netlab.Net(netlab.unique_tag("vap"), self.hosts)
            self.desk = dt.Desktop().__enter__()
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
        return dt.Profile(self.work, name)

    def launch(self, profile, args=(), lang="en_US.UTF-8", name=None, host=1, cwd=None):
        run = dt.AppRun(self.desk, self.net.tag, host, self.app, profile, args, lang=lang,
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
        check(names == ["Open", "About", "Quit"], "tray menu items: %r" % names)
        status = run.wait_exit()
        check(status == 0, "Quit ended the app with status %d:\n%s" % (status, run.output()[-3000:]))
        note("%s ended with status 0" % run.name)

    def cli_peers(self, host=2):
        """What `vantrel-cli peers --json` sees from another test host."""
        done = subprocess.run([dt.TESTNET, "exec", self.net.tag, str(host), self.cli, "peers", "--json",
                               "--timeout", "4"], capture_output=True, timeout=60)
        check(done.returncode == 0, "vantrel-cli peers failed: %s" % done.stderr.decode(errors="replace"))
        return json.loads(done.stdout.decode())

    def status_shows(self, run, text):
        return self.desk.a11y.find(run.pid, "label", text)


def make_files(folder, names):
    paths = []
    os.makedirs(folder, exist_ok=True)
    for name in names:
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(name.encode() * 10)
        paths.append(path)
    return paths


def wait_queued(s, run, profile, count):
    """The running instance has taken the handed-over files from the dropbox into its pending
    queue: the banner counts them and the dropbox is gone."""
    s.desk.a11y.find(run.pid, "label", pending_text(count), timeout=HANDOFF_TIMEOUT)
    wait_until(lambda: not os.path.exists(profile.dropbox), HANDOFF_TIMEOUT, "the dropbox to be taken in")
    note("the banner counts %d pending files" % count)


# --- cases -----------------------------------------------------------------------------------

def case_start(s):
    """The real executable starts: its ready line names this host's test address and the
    receiver's port, the window shows the ready status, the tray holds its icon, and a peer on
    another test host discovers it there. Quit from the tray menu ends it with status 0, frees
    the lock, and the next launch is a first instance again."""
    profile = s.profile()
    run = s.first_instance(profile)
    device, addr, port = run.ready.group("device"), run.ready.group("addr"), int(run.ready.group("port"))
    check(addr == s.net.addr(1), "ready line names %s, not the test host's address" % addr)
    s.status_shows(run, READY_TEXT)
    s.status_shows(run, "%s  \u2022  %s:%d" % (device, addr, port))
    check(s.desk.is_viewable(run.window), "the window is not shown at start")
    for name in ("About", "Open folder"):
        s.desk.a11y.find(run.pid, "push button", name)

    note("status row shows the ready status")
    seen = s.cli_peers()
    check({"name": device, "host": addr, "port": port, "platform": "pc"} in seen,
          "the app is not discovered from host 2: %r" % seen)
    check(not profile.lock_is_free(), "the running app does not hold the instance lock")

    note("discovered from host 2")
    s.quit(run)
    check(profile.lock_is_free(), "the instance lock is still held after Quit")
    check(not os.path.exists(os.path.join(profile.runtime, "vantrel.sock")), "the raise socket is left behind")
    check(not s.desk.windows(TITLE, run.pid), "a window of the ended app is left")

    again = s.first_instance(profile)
    check(again.running(), "the launch after Quit did not become a first instance")
    s.quit(again)


def case_tray(s):
    """Closing the window hides it and nothing else ends; the tray menu's Open brings it back
    to the front; About over a hidden window shows the window first, then the box over it."""
    profile = s.profile()
    run = s.first_instance(profile)
    s.desk.close_window(run.window)
    wait_until(lambda: not s.desk.is_viewable(run.window), dt.WINDOW_TIMEOUT, "the window to hide on close")
    time.sleep(1.0)
    check(run.running(), "closing the window ended the app:\n" + run.output()[-3000:])
    check(not s.desk.is_viewable(run.window), "the hidden window came back by itself")
    check(s.desk.tray_icon(run.pid) is not None, "the tray icon went with the window")

    s.desk.tray_menu_pick(run.pid, "Open")
    wait_until(lambda: s.desk.is_viewable(run.window), dt.WINDOW_TIMEOUT, "Open to show the window")
    wait_until(lambda: s.desk.active_window() == run.window, dt.WINDOW_TIMEOUT, "the window to have the focus")

    s.desk.close_window(run.window)
    wait_until(lambda: not s.desk.is_viewable(run.window), dt.WINDOW_TIMEOUT, "the window to hide again")
    s.desk.tray_menu_pick(run.pid, "About")
    box = s.desk.wait_window(ABOUT_TITLE, run.pid)
    check(s.desk.is_viewable(run.window), "About shown while the main window stays hidden")
    s.desk.a11y.find(run.pid, name=re.compile(r"Vantrel v1\.0\.0\n.*", re.S))
    s.desk.a11y.press(s.desk.a11y.find(run.pid, "push button", "OK"))
    wait_until(lambda: not s.desk.is_viewable(box), dt.WINDOW_TIMEOUT, "the About box to close")
    check(run.running(), "dismissing About ended the app")
    s.quit(run)


def case_handoff(s):
    """A later launch while the window is hidden in the tray brings it back and hands over its
    files (a relative one too) to the pending queue; a missing path and a folder are not handed
    over. A later launch with nothing to hand over raises the window and leaves the dropbox and
    the queue alone."""
    profile = s.profile()
    files = make_files(os.path.join(s.work, "share"), ["first.txt", "second note.txt"])
    run = s.first_instance(profile)
    s.desk.close_window(run.window)
    wait_until(lambda: not s.desk.is_viewable(run.window), dt.WINDOW_TIMEOUT, "the window to hide")

    s.later_launch(profile, [files[0], os.path.join(s.work, "missing.txt"), os.path.join(s.work, "share"),
                             os.path.basename(files[1])], cwd=os.path.dirname(files[1]))
    wait_until(lambda: s.desk.is_viewable(run.window), dt.WINDOW_TIMEOUT, "the later launch to show the window")
    wait_until(lambda: s.desk.active_window() == run.window, dt.WINDOW_TIMEOUT, "the window to have the focus")
    wait_queued(s, run, profile, len(files))
    check(len(s.desk.windows(TITLE, visible=True)) == 1, "a second window appeared")

    # Nothing to hand over: the window comes to the front, the queue gains nothing.
    s.desk.close_window(run.window)
    wait_until(lambda: not s.desk.is_viewable(run.window), dt.WINDOW_TIMEOUT, "the window to hide")
    s.later_launch(profile, [os.path.join(s.work, "missing.txt"), os.path.join(s.work, "share")])
    check(not os.path.exists(profile.dropbox), "a launch without files wrote the dropbox")
    wait_until(lambda: s.desk.is_viewable(run.window), dt.WINDOW_TIMEOUT, "the window to come back")
    time.sleep(DROPBOX_SETTLE)
    s.status_shows(run, pending_text(len(files)))
    check(run.running(), "the running instance ended:\n" + run.output()[-3000:])
    s.quit(run)


def case_early(s):
    """A later launch while the first instance holds the lock but has no window yet (a stand-in
    holds the lock and serves no raise channel): it ends with status 0 at once, its files
    wait in the dropbox, and they reach the pending queue of the app that starts once the lock
    is free."""
    profile = s.profile()
    files = make_files(os.path.join(s.work, "share"), ["early.txt"])
    fd = os.open(profile.lock_file, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        started = time.monotonic()
        s.later_launch(profile, files)
        check(time.monotonic() - started < 15, "the later launch took %.1f s" % (time.monotonic() - started))
        check(profile.dropbox_lines() == files, "dropbox holds %r" % profile.dropbox_lines())
        check(not s.desk.windows(TITLE), "a window appeared although another instance holds the lock")
    finally:
        os.close(fd)
    run = s.first_instance(profile)
    wait_queued(s, run, profile, len(files))
    s.quit(run)


CASES = {
    "start": case_start,
    "tray": case_tray,
    "handoff": case_handoff,
    "early": case_early,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True, help="the vantrel executable")
    parser.add_argument("--cli", required=True, help="the vantrel-cli executable")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    why = dt.missing_prerequisites()
    if why:
        print("skipped: " + why)
        return dt.SKIP
    started = time.monotonic()

    def body():
        try:
            CASES[args.case](s)
        except Failure as failure:
            print("FAILED %s: %s" % (args.case, failure))
            return 1
        return 0

    try:
        with Session(os.path.abspath(args.app), os.path.abspath(args.cli)) as s:
            # The case runs in a child process; this one only cleans up after it.
            status = dt.run_in_child(body, CASE_TIMEOUT)
            if status != 0:
                s.dump()
    except Failure as failure:
        print("FAILED %s: %s" % (args.case, failure))
        return 1
    if status != 0:
        return 1
    print("passed %s in %.1f s" % (args.case, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
