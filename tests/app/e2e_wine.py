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
# Names that end a quoted string in a script or a command line, or run something inside one:
# ASCII and typographic quotes (PowerShell ends its literals at U+2018-U+201B), substitutions,
# separators, redirections, variables and escapes.
SCRIPT_NAMES = [
    "\u2019+(calc)+\u2019.txt",
    "Bob's \u2018notes\u2019 \u201a\u201b.txt",
    "\"x\" \u201cy\u201d \u201ez\u201d `id` $(calc).txt",
    "a; b & c | d < e > f.txt",
    "%USERPROFILE% ^calc^ line\nbreak.txt",
]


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
    # The focus rests on the add-by-address button since the window first showed; the Devices
    # button comes next, then the checkbox.
    wine.focus(s, run.window)
    s.desk.key("Tab", "Tab")
    s.desk.key("space")
    value = wait_until(lambda: s.prefix.reg_query(wine.RUN_KEY, "Vantrel"), dt.WINDOW_TIMEOUT, "the Run value")
    check(re.fullmatch(r'"[A-Z]:\\.*\\vantrel\.exe"', value, re.I), "the Run value is %r" % value)
    s.desk.key("space")
    wait_until(lambda: s.prefix.reg_query(wine.RUN_KEY, "Vantrel") is None, dt.WINDOW_TIMEOUT,
               "the Run value to go")
    note("the auto-start checkbox wrote and removed the Run value")

    s.desk.close_window(run.window)
    time.sleep(1.0)
    check(run.running(), "closing the window ended the program:\n" + run.output()[-3000:])
    check(not s.desk.windows(TITLE, visible=True), "the closed window is still shown")
    wine.restore_from_tray(s, run)
    note("the tray icon brought the window back")
    s.quit_windows_app(run)


def case_receive(s):
    """A Linux vantrel-cli sends a folder with a sub-folder and non-ASCII names to vantrel.exe by
    its display name: the question box, answered with Alt+Y, lets the tree in byte-identical
    into the Wine user's Downloads\\Vantrel. Then names with control and bidi characters and a
    3,000-character name: the box shows, Alt+N refuses it, the
    sender hears the refusal, nothing is saved, and the program goes on. Then, with the window
    in the tray, names made to break out of a script raise the notification with no process
    started for it."""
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
        check(s.desk.is_viewable(box), "the question box is not shown")
        s.answer_offer("No")
        check(offer.proc.wait(timeout=dt.WINDOW_TIMEOUT) == 0, "the offer failed:\n" + offer.describe())
        check("REJECT" in offer.lines, "the sender did not hear the refusal:\n" + offer.describe())
        check(run.running(), "vantrel.exe ended after a hostile name:\n" + run.output()[-3000:])
    check(read_tree(s.prefix.downloads) == before, "a refused file was saved")
    log = run.output()
    check("\x1b" not in log and "\x07" not in log and "\u202e" not in log,
          "a control character reached the log unescaped")

    # With the window in the tray, each offer raises the "Incoming File" notification, shown by
    # the tray icon: the names reach it as text, and no process starts for it.
    with wine.ProcessWatch(s.prefix) as started:
        for name in SCRIPT_NAMES:
            s.desk.close_window(run.window)
            wait_until(lambda: not s.desk.windows(TITLE, visible=True), dt.WINDOW_TIMEOUT, "the window to hide")
            offer = s.raw_offer(2, run, name)
            wine.window(s, OFFER_TITLE)
            if name == SCRIPT_NAMES[0] and os.environ.get("VANTREL_NOTIFY_SHOT"):
                s.desk.screenshot(os.environ["VANTREL_NOTIFY_SHOT"])
            s.answer_offer("No")
            check(offer.proc.wait(timeout=dt.WINDOW_TIMEOUT) == 0, "the offer failed:\n" + offer.describe())
            check(run.running(), "vantrel.exe ended after %r:\n%s" % (name, run.output()[-3000:]))
    check(not started, "processes started while notifications were shown: %r" % started)
    check(read_tree(s.prefix.downloads) == before, "a refused file was saved")
    note("%d notifications through the tray icon, no process started" % len(SCRIPT_NAMES))
    s.quit_windows_app(run)


def case_handoff(s):
    """A later launch of vantrel.exe with two files hands them to the running one and ends with
    status 0 and its files leave the dropbox for the queue; and the send-files button of the
    Linux receiver's row, reached from the keyboard, sends both as one batch without a dialog."""
    share = os.path.join(s.work, "share")
    files = {"report \u65e5\u672c.pdf": os.urandom(300 * 1024), "notes.txt": b"two\n"}
    write_files(share, files)
    run = s.windows_app()
    receiver = s.cli_receiver(2, "Demo peer")
    later = s.prefix.launch(s.exe, [s.prefix.windows_path(os.path.join(share, n)) for n in files], name="later")
    status = later.wait_exit(dt.HANDOFF_TIMEOUT)
    check(status == 0, "the later launch ended with %d:\n%s" % (status, later.output()[-2000:]))
    wait_until(lambda: not os.path.exists(s.prefix.dropbox), dt.HANDOFF_TIMEOUT, "the dropbox to be taken in")
    note("the later launch handed over %d files" % len(files))
    wait_for_peer(s, run, "Demo peer")
    s.send_pending_to_peer(run)
    wait_until(lambda: read_tree(receiver.folder) == files, TRANSFER_TIMEOUT, "both files at the Linux receiver")
    note("both files arrived at the Linux receiver")
    check(not s.desk.windows("Send to Demo peer"), "a file dialog opened")
    s.quit_windows_app(run)


def case_exchange(s):
    """The Linux app (host 3) and the Windows app (host 1) find each other by name and send a
    file each way: the Linux app's queued file goes to the Windows app's row, answered there with
    Alt+Y; a file handed to vantrel.exe goes to the Linux app's row, answered through its
    question box's Yes button."""
    run = s.windows_app()
    profile = s.profile()
    to_windows = {"from linux \u00e9t\u00e9.txt": os.urandom(50 * 1024)}
    to_linux = {"from windows.bin": os.urandom(70 * 1024)}
    write_files(os.path.join(s.work, "linux-share"), to_windows)
    write_files(os.path.join(s.work, "windows-share"), to_linux)
    linux = s.launch(profile, [os.path.join(s.work, "linux-share", n) for n in to_windows], host=3, name="linux")
    linux.ready = linux.wait_log(dt.READY_LINE, what="the ready line of the Linux app")
    linux.window = s.desk.wait_window(TITLE, linux.pid)
    names = wait_until(lambda: peer_names(s), dt.READY_TIMEOUT, "both apps to be announced")
    note("announced: %r" % names)

    s.desk.a11y.press(s.peer_row(linux, names[s.net.addr(1)], timeout=dt.READY_TIMEOUT))
    s.answer_offer("Yes")
    wait_until(lambda: read_tree(s.prefix.downloads) == to_windows, TRANSFER_TIMEOUT,
               "the Linux app's file in the Windows user's downloads")
    note("Linux app -> Windows app: arrived")

    later = s.prefix.launch(s.exe, [s.prefix.windows_path(os.path.join(s.work, "windows-share", n))
                                    for n in to_linux], name="later")
    check(later.wait_exit(dt.HANDOFF_TIMEOUT) == 0, "the later launch failed:\n" + later.output()[-2000:])
    wait_for_peer(s, run, names[s.net.addr(3)])
    s.send_pending_to_peer(run)
    s.answer(linux, s.offer_box(linux, timeout=TRANSFER_TIMEOUT), "Yes")
    wait_until(lambda: read_tree(profile.downloads) == to_linux, TRANSFER_TIMEOUT,
               "the Windows app's file in the Linux user's downloads")
    note("Windows app -> Linux app: arrived")
    # The Windows app first: Wine's shell does not follow its icon when the tray host moves it
    # into the place of an icon that left.
    s.quit_windows_app(run)
    s.quit(linux)


def case_cli(s):
    """vantrel-cli.exe under Wine (host 1) and the Linux vantrel-cli (host 2) send to each other
    by display name, encrypted both ways: the files arrive byte-identical, and each side's lines
    say "Encrypted · not verified" with the other side's device id."""
    cli_exe = os.path.join(os.path.dirname(os.path.dirname(s.exe)), "cli", "vantrel-cli.exe")
    check(os.path.exists(cli_exe), "no %s" % cli_exe)
    to_windows = {"to windows \u00e9t\u00e9.bin": os.urandom(600 * 1024)}
    to_linux = {"to linux.bin": os.urandom(400 * 1024)}
    write_files(os.path.join(s.work, "for-windows"), to_windows)
    write_files(os.path.join(s.work, "for-linux"), to_linux)
    folder = os.path.join(s.work, "windows-cli-downloads")
    os.makedirs(folder)

    receiver = s.prefix.launch(cli_exe, ["receive", "--yes", "--name", "Windows CLI", "--dir",
                                         s.prefix.windows_path(folder)], name="cli-receive")
    wait_until(lambda: "Ready" in receiver.output() or not receiver.running(), dt.READY_TIMEOUT,
               "vantrel-cli.exe to be ready")
    check(receiver.running(), "vantrel-cli.exe receive ended:\n" + receiver.output()[-3000:])
    wait_until(lambda: any(p["name"] == "Windows CLI" for p in s.cli_peers(2)), dt.READY_TIMEOUT,
               "vantrel-cli.exe announced")
    sender = s.cli_send(2, "Windows CLI", [os.path.join(s.work, "for-windows", n) for n in to_windows])
    status = sender.proc.wait(timeout=TRANSFER_TIMEOUT)
    check(status == 0, "the send to vantrel-cli.exe failed (%d):\n%s" % (status, sender.describe()))
    check(re.search(r"Encrypted \u00b7 not verified \u00b7 [A-Z2-7]{4}(-[A-Z2-7]{4}){7}", sender.stderr_text()),
          "the Linux sender does not say it sent encrypted:\n" + sender.describe())
    wait_until(lambda: read_tree(folder) == to_windows, TRANSFER_TIMEOUT, "the file at vantrel-cli.exe")
    wait_until(lambda: "File Received" in receiver.output(), TRANSFER_TIMEOUT, "the received line")
    check(re.search(r"File Received: .* \u00b7 Encrypted \u00b7 not verified \u00b7 [A-Z2-7]{4}-", receiver.output()),
          "vantrel-cli.exe does not say it received encrypted:\n" + receiver.output()[-3000:])
    note("Linux vantrel-cli -> vantrel-cli.exe: arrived encrypted")

    linux = s.cli_receiver(3, "Linux CLI")
    wait_until(lambda: any(p["name"] == "Linux CLI" for p in s.cli_peers(2)), dt.READY_TIMEOUT, "Linux CLI announced")
    send = s.prefix.launch(cli_exe, ["send", "Linux CLI"] +
                           [s.prefix.windows_path(os.path.join(s.work, "for-linux", n)) for n in to_linux],
                           name="cli-send")
    status = send.wait_exit(TRANSFER_TIMEOUT)
    check(status == 0, "vantrel-cli.exe send failed (%s):\n%s" % (status, send.output()[-3000:]))
    check(re.search(r"Encrypted \u00b7 not verified \u00b7 [A-Z2-7]{4}(-[A-Z2-7]{4}){7}", send.output()),
          "vantrel-cli.exe does not say it sent encrypted:\n" + send.output()[-3000:])
    wait_until(lambda: read_tree(linux.folder) == to_linux, TRANSFER_TIMEOUT, "the file at the Linux receiver")
    wait_until(lambda: "Saved:" in linux.stderr_text(100000), TRANSFER_TIMEOUT, "the Linux receiver's saved line")
    check("encrypted" in linux.stderr_text(100000), "the Linux receiver's offer was not encrypted:\n" + linux.describe())
    note("vantrel-cli.exe -> Linux vantrel-cli: arrived encrypted")


def case_pair(s):
    """The Windows app verifies the Linux app (host 3) from the keyboard: Shift+Tab from the
    add-by-address button back to the row's Verify…, Space; the Linux app's asked side shows the
    same code (read from its dialog on the accessibility bus) and says Same code; the Windows
    side's Same code is reached with Tab. Both apps then remember each other in their stores of
    paired devices, and the Windows app's log says it paired."""
    run = s.windows_app()
    profile = s.profile()
    linux = s.launch(profile, [], host=3, name="linux")
    linux.ready = linux.wait_log(dt.READY_LINE, what="the ready line of the Linux app")
    linux.window = s.desk.wait_window(TITLE, linux.pid)
    names = wait_until(lambda: peer_names(s), dt.READY_TIMEOUT, "both apps to be announced")
    linux_name, windows_name = names[s.net.addr(3)], names[s.net.addr(1)]
    wait_for_peer(s, run, linux_name)

    # The row's controls, last to first: send files, send a folder, Verify….
    wine.focus(s, run.window)
    s.desk.key(*["shift+Tab"] * 3)
    s.desk.key("space")
    box = wine.window(s, "Verify a device")
    note("the pairing dialog opened from the keyboard")

    asked = s.desk.a11y.find(linux.pid, "push button", "Same code", timeout=dt.READY_TIMEOUT)
    code = s.desk.a11y.find(linux.pid, "label", re.compile(r"^\d{3} \d{3}$"))
    note("the Linux app shows %s" % code.name)
    s.desk.a11y.press(asked)
    wine.focus(s, box)
    # Nothing has the focus in the dialog once its buttons show: Different first, then Same code.
    s.desk.key("Tab", "Tab", "space")

    windows_store = os.path.join(s.prefix.local_app_data, "Vantrel", "devices.txt")
    linux_store = os.path.join(profile.data, "Vantrel", "devices.txt")

    def remembers(path, name):
        try:
            with open(path, encoding="utf-8") as f:
                return any(line.endswith(" " + name) for line in f.read().splitlines()[1:])
        except OSError:
            return False

    wait_until(lambda: remembers(windows_store, linux_name), dt.WINDOW_TIMEOUT * 2,
               "the Windows app to remember %r" % linux_name)
    wait_until(lambda: remembers(linux_store, windows_name), dt.WINDOW_TIMEOUT * 2,
               "the Linux app to remember %r" % windows_name)
    check("Paired with" in run.output(), "the Windows app's log does not say it paired:\n" + run.output()[-3000:])
    note("both apps remember each other")
    s.desk.key("Escape")
    s.quit_windows_app(run)
    s.quit(linux)


def write_files(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def peer_names(s):
    """The announced names of the nodes on hosts 1 and 3 by address, once both are seen from
    host 2."""
    names = {p["host"]: p["name"] for p in s.cli_peers(2)}
    return names if s.net.addr(1) in names and s.net.addr(3) in names else None


def wait_for_peer(s, run, name):
    """The Windows app lists the peer named name: its rows are not on the accessibility bus, so
    this waits until a vantrel-cli beside it sees the peer, then gives the app's own browser the
    same time again."""
    start = time.monotonic()
    wait_until(lambda: any(p["name"] == name for p in s.cli_peers(2)), dt.READY_TIMEOUT, "%r announced" % name)
    time.sleep(max(2.0, time.monotonic() - start))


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
    needed = [args.exe, args.cli]
    if args.case == "exchange":
        needed.append(args.linux_app or "the Linux app (--linux-app)")
    for path in needed:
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
