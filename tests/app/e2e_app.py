#!/usr/bin/python3
"""End-to-end tests of the desktop app: the real executable in host 1 of a private test network
(tools/testnet.sh), vantrel-cli peers in the other hosts, on a virtual desktop with a window
manager, a tray host and a notification daemon (desktop.py), driven as a person would: windows
found by title, controls by their accessible names, the tray icon by the window the tray host
embedded for the app. Every wait is bounded; every process, the desktop and the namespaces go on
the way out. Exits 77 (skipped) when not root or when a desktop tool is missing.

    e2e_app.py --app build/dev/app/vantrel --cli build/dev/cli/vantrel-cli CASE
"""
import argparse
import fcntl
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "cli"))

import desktop as dt  # noqa: E402
from desktop import (HANDOFF_TIMEOUT, READY_TEXT, TITLE, TRANSFER_TIMEOUT, Failure, Session, check, note,  # noqa: E402
                     pending_text, wait_until)
from e2e import describe, make_tree, read_tree  # noqa: E402  (the file trees of the CLI's tests)

ABOUT_TITLE = "About Vantrel"
DROPBOX_SETTLE = 2.5    # s: two polls of the dropbox
QUIT_ASKING_LIMIT = 30.0  # s: Quit with a question open ends the app (the question alone waits 60 s)
# The channel's three texts: encrypted to a verified device, to one not verified, and plain.
CHANNELS = (r"Encrypted \u00b7 verified: .+", "Encrypted \u00b7 not verified",
            "\u26a0 Not encrypted \u2014 others on this network can read or change this file")
# The end of a question box's text: the channel the offer came over (with the sender's device id
# when encrypted). Any one here: which channel each kind of peer gets is the unit tests' job.
BOX_CHANNEL = r"\n\n(?:(?:%s|%s)(?:\nDevice ID: [A-Z2-7-]+)?|%s)" % (CHANNELS[0], re.escape(CHANNELS[1]),
                                                                   re.escape(CHANNELS[2]))
# The end of a notification's message: the channel after its separator.
NOTIFICATION_CHANNELS = ("  \u2022  " + CHANNELS[1], "  \u2022  " + CHANNELS[2])
CASE_TIMEOUT = 240.0    # s: one case, start to end (CTest's own limit is higher, so we clean up)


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
    check(run.window in s.desk.managed_windows(), "the shown window is not on the taskbar")
    s.desk.close_window(run.window)
    time.sleep(1.0)
    check(run.running(), "closing the window ended the app:\n" + run.output()[-3000:])
    check(not s.desk.is_viewable(run.window), "the hidden window came back by itself")
    check(run.window not in s.desk.managed_windows(), "the hidden window stays on the taskbar")
    check(s.desk.tray_icon(run.pid) is not None, "the tray icon went with the window")

    s.desk.tray_menu_pick(run.pid, "Open")
    wait_until(lambda: s.desk.is_viewable(run.window), dt.WINDOW_TIMEOUT, "Open to show the window")
    wait_until(lambda: s.desk.active_window() == run.window, dt.WINDOW_TIMEOUT, "the window to have the focus")

    s.desk.close_window(run.window)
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

    s.later_launch(profile, [files[0], os.path.join(s.work, "missing.txt"), os.path.join(s.work, "share"),
                             os.path.basename(files[1])], cwd=os.path.dirname(files[1]))
    wait_until(lambda: s.desk.is_viewable(run.window), dt.WINDOW_TIMEOUT, "the later launch to show the window")
    wait_until(lambda: s.desk.active_window() == run.window, dt.WINDOW_TIMEOUT, "the window to have the focus")
    wait_queued(s, run, profile, len(files))
    check(len(s.desk.windows(TITLE, visible=True)) == 1, "a second window appeared")

    # Nothing to hand over: the window comes to the front, the queue gains nothing.
    s.desk.close_window(run.window)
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
        s.later_launch(profile, files)
        check(profile.dropbox_lines() == files, "dropbox holds %r" % profile.dropbox_lines())
        check(not s.desk.windows(TITLE), "a window appeared although another instance holds the lock")
    finally:
        os.close(fd)
    run = s.first_instance(profile)
    wait_queued(s, run, profile, len(files))
    s.quit(run)


# --- transfers with vantrel-cli peers --------------------------------------------------------

def format_size(size):
    value = float(size)
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if value < 1024:
            return "%.1f %s" % (value, unit)
        value /= 1024
    return "%.1f PB" % value


def sender_done(proc, timeout=TRANSFER_TIMEOUT):
    """The exit status of a vantrel-cli send, once it has ended."""
    try:
        return proc.proc.wait(timeout=timeout)
    except Exception:  # noqa: BLE001 - subprocess.TimeoutExpired
        raise Failure("%s still running after %.0f s:\n%s" % (proc.name, timeout, proc.describe()))


def history_rows(s, run, glyph, texts):
    """Waits for a history row for each text (exactly), with the direction glyph."""
    for text in texts:
        s.desk.a11y.find(run.pid, "list item", glyph + " " + text, timeout=TRANSFER_TIMEOUT)


def case_receive(s):
    """A folder sent by vantrel-cli to the app by its display name: the question box asks for
    the batch, Yes (pressed as a person would) lets the tree in byte-identical, every file gets
    its history row, and the status row returns to ready."""
    profile = s.profile()
    files = make_tree(os.path.join(s.work, "src"), "Album", 7)
    run = s.first_instance(profile)
    device = run.ready.group("device")
    sender = s.cli_send(2, device, [os.path.join(s.work, "src", "Album")])
    box = s.offer_box(run, re.compile(r"Accept %d files from 10\.99\.0\.2\?\nStarting with: '.+' \(.+\)" % len(files)
                                      + BOX_CHANNEL))
    s.answer(run, box, "Yes")
    status = sender_done(sender)
    check(status == 0, "the send failed (%d):\n%s" % (status, sender.describe()))
    got = read_tree(profile.downloads)
    check(got == files, "received tree differs:\n got %s\nwant %s" % (describe(got), describe(files)))
    history_rows(s, run, "\u2b07", ["%s \u2014 %s" % (rel, format_size(len(data))) if data else rel
                          for rel, data in sorted(files.items())])
    s.status_shows(run, READY_TEXT)
    check(not s.desk.a11y.find_all(run.pid, name="Incoming File"), "a question box is still open")
    s.quit(run)


def case_overlap(s):
    """Two senders offer at once, each gets its own question box: No to the first and Yes to
    the second lets only the second file in, and the first sender hears the refusal."""
    profile = s.profile()
    src = os.path.join(s.work, "src")
    os.makedirs(src)
    paths = []
    for host in (2, 3):
        path = os.path.join(src, "from-host-%d.txt" % host)
        with open(path, "wb") as f:
            f.write(b"sent by host %d\n" % host)
        paths.append(path)
    run = s.first_instance(profile)
    peer = "%s:%s" % (run.ready.group("addr"), run.ready.group("port"))
    senders = [s.cli_send(host, peer, [path]) for host, path in zip((2, 3), paths)]
    boxes = [s.offer_box(run, re.compile(r"Accept 'from-host-%d\.txt' \(.+\)\nfrom 10\.99\.0\.%d\?" % (h, h)
                                         + BOX_CHANNEL))
             for h in (2, 3)]
    s.answer(run, boxes[0], "No")
    s.answer(run, boxes[1], "Yes")
    check(sender_done(senders[1]) == 0, "the accepted send failed:\n" + senders[1].describe())
    check(sender_done(senders[0]) == 1, "the refused send did not fail:\n" + senders[0].describe())
    check("Transfer rejected by receiver" in senders[0].stderr_text(), "no refusal text:\n" + senders[0].describe())
    got = read_tree(profile.downloads)
    check(got == {"from-host-3.txt": b"sent by host 3\n"}, "received: %s" % describe(got))
    s.quit(run)


def case_send(s):
    """Two files handed over by a later launch wait in the banner; the send-files button of a
    vantrel-cli peer sends both as one batch without a dialog: they arrive intact, the banner
    goes, and two sent rows appear."""
    profile = s.profile()
    share = os.path.join(s.work, "share")
    os.makedirs(share)
    files = {"report one.pdf": os.urandom(300 * 1024), "notes.txt": b"two\n"}
    for name, data in files.items():
        with open(os.path.join(share, name), "wb") as f:
            f.write(data)
    run = s.first_instance(profile)
    receiver = s.cli_receiver(2, "Demo peer")
    s.peer_row(run, "Demo peer", timeout=dt.READY_TIMEOUT)
    s.later_launch(profile, [os.path.join(share, n) for n in files])
    s.status_shows(run, pending_text(2))
    # Found again just before the press: a new peer snapshot rebuilds the rows.
    s.desk.a11y.press(s.peer_row(run, "Demo peer"))
    wait_until(lambda: read_tree(receiver.folder) == files, TRANSFER_TIMEOUT, "both files at the peer")
    s.desk.a11y.absent(run.pid, "label", pending_text(2))
    history_rows(s, run, "\u2b06", ["[%d/2] %s" % (i + 1, name) for i, name in enumerate(files)])
    check(not s.desk.windows("Send to Demo peer"), "a file dialog opened")
    s.quit(run)


def case_attention(s):
    """An offer while the window is hidden in the tray: a notification with the question on one
    line reaches the notification daemon, and the window comes back to the front with the box."""
    profile = s.profile()
    src = os.path.join(s.work, "src")
    os.makedirs(src)
    with open(os.path.join(src, "report.pdf"), "wb") as f:
        f.write(b"x" * 1536)
    run = s.first_instance(profile)
    s.desk.close_window(run.window)
    sender = s.cli_send(2, run.ready.group("device"), [os.path.join(src, "report.pdf")])
    question = "Accept 'report.pdf' (1.5 KB) from 10.99.0.2?"
    wait_until(lambda: any(("Vantrel", "Incoming File", question + channel) in s.desk.notifications()
                           for channel in NOTIFICATION_CHANNELS), dt.WINDOW_TIMEOUT,
               "the notification %r (seen: %r)" % (question, s.desk.notifications()))
    # The window may come back as a new native window; it is found again by its title.
    s.desk.wait_window(TITLE, run.pid)
    wait_until(lambda: s.desk.window_pid(s.desk.active_window() or 0) == run.pid, dt.WINDOW_TIMEOUT,
               "the window or its question box to have the focus")
    box = s.offer_box(run)
    s.answer(run, box, "Yes")
    check(sender_done(sender) == 0, "the send failed:\n" + sender.describe())
    check(read_tree(profile.downloads) == {"report.pdf": b"x" * 1536}, "the file did not arrive")
    s.quit(run)


def case_quit_asking(s):
    """Quit from the tray while a question box is open: the offer is refused at once and the
    app ends with status 0 well within the 60 s that the box would otherwise wait."""
    profile = s.profile()
    src = os.path.join(s.work, "src")
    os.makedirs(src)
    with open(os.path.join(src, "late.txt"), "wb") as f:
        f.write(b"never asked twice\n")
    run = s.first_instance(profile)
    sender = s.cli_send(2, "%s:%s" % (run.ready.group("addr"), run.ready.group("port")), [os.path.join(src, "late.txt")])
    s.offer_box(run)
    note("Quit from the tray menu while the question box is open")
    s.desk.tray_menu_pick(run.pid, "Quit")
    status = run.wait_exit(QUIT_ASKING_LIMIT)
    check(status == 0, "Quit ended the app with status %d" % status)
    check(sender_done(sender) == 1, "the send did not fail:\n" + sender.describe())
    check(read_tree(profile.downloads) == {}, "written although never accepted: %s" % describe(read_tree(profile.downloads)))


def case_quit_receiving(s):
    """Quit from the tray during a receive: the sender sees the connection closed, the app ends
    with status 0 and keeps nothing half-written under the file's name."""
    profile = s.profile()
    src = os.path.join(s.work, "src")
    os.makedirs(src)
    size = 8 * 1024 * 1024
    with open(os.path.join(src, "large.bin"), "wb") as f:
        f.write(os.urandom(size))
    # 16 Mbit/s out of host 2: the file takes about 4 s, long enough to quit midway.
    s.net._run([dt.TESTNET, "exec", s.net.tag, "2", "tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate",
                "16mbit", "burst", "32kbit", "latency", "400ms"])
    run = s.first_instance(profile)
    sender = s.cli_send(2, "%s:%s" % (run.ready.group("addr"), run.ready.group("port")), [os.path.join(src, "large.bin")])
    s.answer(run, s.offer_box(run), "Yes")
    s.desk.a11y.find(run.pid, "progress bar", timeout=TRANSFER_TIMEOUT)
    wait_until(lambda: any(os.path.getsize(os.path.join(profile.downloads, n)) > 0
                           for n in (os.listdir(profile.downloads) if os.path.isdir(profile.downloads) else [])),
               TRANSFER_TIMEOUT, "part of the file on the app's side")
    s.quit(run)
    check(sender_done(sender) == 1, "the send did not fail:\n" + sender.describe())
    with open(os.path.join(src, "large.bin"), "rb") as f:
        whole = f.read()
    kept = read_tree(profile.downloads).get("large.bin")
    check(kept is None or kept == whole,
          "a truncated file is kept under its name (%d of %d bytes)" % (len(kept or b""), size))


def case_by_address(s):
    """Multicast blocked between the two test hosts, as on a guest network: the app lists no
    peer and a peer on host 2 sees no app. "Add by address…" with the vantrel-cli receiver's
    address and port (typed into the box as a person would) adds its row, marked as added by
    hand; a file queued by a later launch then goes to it with the row's send-files button. The
    check before adding leaves no failed transfer behind at the receiver."""
    for host in (1, 2):
        s.net.block_multicast(host)
    profile = s.profile()
    run = s.first_instance(profile)
    receiver = s.cli_receiver(2, "Hidden peer")
    listening = wait_until(lambda: re.search(r"TCP server listening on port (\d+)", receiver.stderr_text(100000)),
                           dt.READY_TIMEOUT, "the receiver's port")
    address = "10.99.0.2:%s" % listening.group(1)
    seen = s.cli_peers(2)
    check(not [p for p in seen if p["host"] == "10.99.0.1"], "discovery still reaches host 2: %r" % seen)
    check(not s.desk.a11y.find_all(run.pid, "push button", "Send to Hidden peer"), "discovery found the peer")

    a11y = s.desk.a11y
    a11y.press(a11y.find(run.pid, "push button", "Add by address\u2026"))
    box = a11y.find(run.pid, "dialog", "Add a Peer by Address")
    edit = a11y.find(run.pid, "text", "Add a Peer by Address", within=box)
    edit.queryEditableText().setTextContents(address)
    a11y.press(a11y.find(run.pid, "push button", "Add", within=box))
    send = s.peer_row(run, address, timeout=dt.READY_TIMEOUT)
    a11y.find(run.pid, "label", "added by hand")
    a11y.absent(run.pid, "dialog", "Add a Peer by Address")
    note("the peer at %s was added by hand" % address)

    share = os.path.join(s.work, "share")
    data = os.urandom(200 * 1024)
    make_files(share, [])
    with open(os.path.join(share, "by address.bin"), "wb") as f:
        f.write(data)
    s.later_launch(profile, [os.path.join(share, "by address.bin")])
    s.status_shows(run, pending_text(1))
    # Looked at before the send: the send itself first tries an encrypted connection toward a
    # peer known only by its address, which a plain-only receiver logs as a failed offer.
    log = receiver.stderr_text(100000)
    check("Connection lost" not in log and "Error handling" not in log,
          "the check of the address left a failure at the receiver:\n" + log)
    a11y.press(send)
    wait_until(lambda: read_tree(receiver.folder) == {"by address.bin": data}, TRANSFER_TIMEOUT, "the file at the peer")
    history_rows(s, run, "\u2b06", ["by address.bin"])
    s.quit(run)


def case_drag(s):
    """Real drags from a second X client (vantrel_drag_source, moved by xdotool): a file and a
    folder let go over the vantrel-cli peer's row arrive there as one batch, the folder as its
    tree; a file let go over the status line joins the pending queue and its banner shows."""
    profile = s.profile()
    src = os.path.join(s.work, "src")
    tree = make_tree(src, "Album", 3)
    loose = make_files(src, ["loose.txt"])[0]
    run = s.first_instance(profile)
    receiver = s.cli_receiver(2, "Demo peer")
    s.peer_row(run, "Demo peer", timeout=dt.READY_TIMEOUT)
    a11y = s.desk.a11y
    program = dt.drag_source_program(s.app)

    source, window = s.desk.drag_source(program, [loose, os.path.join(src, "Album")])
    s.desk.drag_begin(window, a11y.centre(a11y.find(run.pid, "label", "Demo peer")))
    s.desk.drag_end()
    want = dict(tree)
    want["loose.txt"] = b"loose.txt" * 10
    wait_until(lambda: read_tree(receiver.folder) == want, TRANSFER_TIMEOUT, "the dropped files at the peer")
    check(source.communicate(timeout=dt.WINDOW_TIMEOUT)[0].decode().strip() == "dropped",
          "the drag source did not see its drop taken")
    # The rows of the batch, as many as the list shows (the first ones scroll away).
    wait_until(lambda: any(re.match(r"\u2b06 \[\d/%d\] " % len(want), r.name or "")
                           for r in a11y.find_all(run.pid, "list item")), TRANSFER_TIMEOUT, "the batch's history rows")

    source, window = s.desk.drag_source(program, [loose])
    s.desk.drag_begin(window, a11y.centre(s.status_shows(run, READY_TEXT)))
    s.desk.drag_end()
    s.status_shows(run, pending_text(1))
    check(source.communicate(timeout=dt.WINDOW_TIMEOUT)[0].decode().strip() == "dropped",
          "the drag source did not see its drop taken")
    s.quit(run)


CASES = {
    "drag": case_drag,
    "by_address": case_by_address,
    "start": case_start,
    "tray": case_tray,
    "handoff": case_handoff,
    "early": case_early,
    "receive": case_receive,
    "overlap": case_overlap,
    "send": case_send,
    "attention": case_attention,
    "quit_asking": case_quit_asking,
    "quit_receiving": case_quit_receiving,
}
# Test hosts a case needs (the app is always host 1).
HOSTS = {"overlap": 3}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True, help="the vantrel executable")
    parser.add_argument("--cli", required=True, help="the vantrel-cli executable")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    dt.netlab.survive_unread_output()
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
        with Session(os.path.abspath(args.app), os.path.abspath(args.cli), HOSTS.get(args.case, 2)) as s:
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
