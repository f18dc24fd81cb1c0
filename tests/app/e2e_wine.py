#!/usr/bin/python3
"""End-to-end tests of the Windows desktop app: the real vantrel.exe under Wine in host 1 of a
private test network (its Wine server started there), Linux peers (vantrel-cli, the Linux app)
in the other hosts, on a virtual desktop with a window manager, a tray host and a notification
daemon (desktop.py, wine.py). Wine's windows are not on the accessibility bus, so the tests use
the keyboard as a person would (tab order, mnemonics, Escape) and read the results from files,
the log and the registry. Every wait is bounded; every process, the desktop, the Wine server and
the namespaces go on the way out. Exits 77 (skipped) when not root or when a tool is missing.

    e2e_wine.py --exe build/windows/app/vantrel.exe --cli build/dev/cli/vantrel-cli
                [--linux-app build/dev/app/vantrel] CASE
"""
import argparse
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "cli"))

import desktop as dt  # noqa: E402
import wine  # noqa: E402
from desktop import TITLE, TRANSFER_TIMEOUT, check, note, wait_until  # noqa: E402
from wine import OFFER_TITLE, WineSession  # noqa: E402
from e2e import describe, make_tree, read_tree  # noqa: E402  (the file trees of the CLI's tests)

CASE_TIMEOUT = 280.0  # s: one case, start to end (CTest's own limit is higher, so we clean up)
# Control, bidi and zero-width characters, and a name far wider than any screen.
HOSTILE_NAMES = ["bell\x07tab\tesc\x1b[31mred \u202eexe.jpg", "x" * 2990 + "-end.txt"]


# --- cases -----------------------------------------------------------------------------------

def case_start(s):
    """vantrel.exe starts: its window titled "Vantrel" shows, the ready line names the test
    host's address, its icon is in the tray, and a Linux peer discovers it by its name. The
    auto-start checkbox (reached with Tab, toggled with Space) writes and removes the Run value;
    closing the window hides it while the program goes on; a click on the tray icon brings it
    back; Quit from the tray menu ends the program with status 0."""
    run = s.windows_app()
    device, addr, port = run.ready.group("device"), run.ready.group("addr"), int(run.ready.group("port"))
    check(addr == s.net.addr(1), "ready line names %s, not the test host's address" % addr)
    seen = s.cli_peers(2)
    check({"name": device, "host": addr, "port": port, "platform": "pc"} in seen,
          "vantrel.exe is not discovered from host 2: %r" % seen)
    note("discovered from host 2 as %r" % device)

    check(s.prefix.reg_query(wine.RUN_KEY, "Vantrel") is None, "a Run value exists before the checkbox was used")
    wine.focus(s, run.window)
    toggle_autostart(s)
    value = wait_until(lambda: s.prefix.reg_query(wine.RUN_KEY, "Vantrel"), dt.WINDOW_TIMEOUT, "the Run value")
    check(re.fullmatch(r'"[A-Z]:\\.*\\vantrel\.exe"', value, re.I), "the Run value is %r" % value)
    toggle_autostart(s)
    wait_until(lambda: s.prefix.reg_query(wine.RUN_KEY, "Vantrel") is None, dt.WINDOW_TIMEOUT,
               "the Run value to go")
    note("the auto-start checkbox wrote and removed the Run value")

    s.desk.close_window(run.window)
    time.sleep(1.0)
    check(run.running(), "closing the window ended the program:\n" + run.output()[-3000:])
    check(not s.desk.windows(TITLE, visible=True), "the closed window is still shown")
    s.desk.click_window(run.tray, 1)
    wine.window(s, TITLE)
    note("the tray icon brought the window back")
    s.quit_windows_app(run)


def toggle_autostart(s):
    """Moves the keyboard focus to the auto-start checkbox and presses Space."""
    s.desk.key(*AUTOSTART_KEYS)
    s.desk.key("space")


# From wherever the focus is in the window, the keys that reach the auto-start checkbox.
AUTOSTART_KEYS = ("Tab", "shift+Tab")  # Tab reaches "Open folder", the next one back the checkbox


def case_receive(s):
    """A Linux vantrel-cli sends a folder with a sub-folder and non-ASCII names to vantrel.exe by
    its display name: the question box, answered with Alt+Y, lets the tree in byte-identical
    into the Wine user's Downloads\\Vantrel. Then names with control and bidi characters and a
    3,000-character name: the box shows (looked at in the screenshots), Alt+N refuses it, the
    sender hears the refusal, nothing is saved, and the program goes on."""
    files = make_tree(os.path.join(s.work, "src"), "Album \u65e5\u672c", 7)
    run = s.windows_app()
    device = run.ready.group("device")
    sender = s.cli_send(2, device, [os.path.join(s.work, "src", "Album \u65e5\u672c")])
    s.answer_offer("Yes")
    status = sender.proc.wait(timeout=TRANSFER_TIMEOUT)
    check(status == 0, "the send failed (%d):\n%s" % (status, sender.describe()))
    got = read_tree(s.prefix.downloads)
    check(got == files, "received tree differs:\n got %s\nwant %s" % (describe(got), describe(files)))
    note("the tree arrived byte-identical")

    before = read_tree(s.prefix.downloads)
    for name in HOSTILE_NAMES:
        offer = s.raw_offer(2, run, name)
        box = wine.window(s, OFFER_TITLE)
        s.desk.screenshot(os.path.join(s.work, "hostile.png"))
        check(s.desk.is_viewable(box), "the question box is not shown")
        s.answer_offer("No")
        check(offer.proc.wait(timeout=dt.WINDOW_TIMEOUT) == 0, "the offer failed:\n" + offer.describe())
        check("REJECT" in offer.lines, "the sender did not hear the refusal:\n" + offer.describe())
        check(run.running(), "vantrel.exe ended after a hostile name:\n" + run.output()[-3000:])
    check(read_tree(s.prefix.downloads) == before, "a refused file was saved")
    log = run.output()
    check("\x1b" not in log and "\x07" not in log and "\u202e" not in log,
          "a control character reached the log unescaped")
    s.quit_windows_app(run)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--linux-app")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    missing = dt.missing_prerequisites()
    for tool in ("wine", "wineserver"):
        if shutil.which(tool) is None:
            missing = (missing or "") + " " + tool
    for path in (args.exe, args.cli):
        if not os.path.exists(path):
            missing = (missing or "") + " " + path
    if missing:
        print("skipped: %s" % missing)
        return dt.SKIP

    def body():
        with WineSession(args.exe, args.cli, args.linux_app) as s:
            CASES[args.case](s)
        return 0

    return dt.run_in_child(body, CASE_TIMEOUT)


if __name__ == "__main__":
    sys.exit(main())
