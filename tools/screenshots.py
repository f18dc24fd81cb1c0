#!/usr/bin/python3
"""Takes PNG pictures of the desktop app's screens, in each language asked for, on a virtual
desktop with the app in a test host (tools/screenshots.sh builds the app and calls this).

Per language the app starts in host 1; a vantrel-cli receiver named "Demo peer" (host 2) and
two python3-zeroconf peers, an Android phone (host 3) and one that announces no platform
(host 4), fill its peer list. Both directions of the test network are slowed down, so that a
receive and a send are caught in the middle. The pictures, NN-SCREEN-LANG.png:
  main      the window at start, before any peer
  about     the About box over the window
  tray      the tray icon's menu, open
  peers     the peer list with a pc, an android and an unknown peer
  pending   the pending banner after a later launch handed two files over
  narrow    the same at the window's smallest size (420 x 500)
  consent   the question box for an offer from the Demo peer
  progress  a receive and a send at once (both progress groups)
  history   the history after both ended and a send to the Android peer failed
  address   the "Add by address…" box with the message for a mistyped address
  byhand    the peer list with a peer added by hand (a listener on host 4, which discovery
            does not announce)
  drop      a real drag of a file (from a second X client) held over the Demo peer's row,
            which shows that it takes the drop; the file then goes to it
A second app (host 5, a profile of its own) then joins, to be verified:
  pairing   the pairing dialog of the app that pressed Verify… on the second app's row, with
            the code to compare
  asked     the second app's dialog for the same pairing, asked by the first
  paired    the first app's dialog once both said "Same code"
  verified  the peer list with the second app verified, the Demo peer not verified and the
            phone in plain
  consent-verified  the second app's question box for a file from the verified first app
  states    the history with the three states: verified, not verified and plain
  devices   the Devices list (from the tray menu) with the second app and the settings
"""
import argparse
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "app"))

import desktop as dt  # noqa: E402
from desktop import Session, check, note, wait_until  # noqa: E402

LANGUAGES = {"en": "en_US.UTF-8", "ja": "ja_JP.UTF-8", "zh": "zh_CN.UTF-8", "de": "de_DE.UTF-8",
             "fr": "fr_FR.UTF-8", "es": "es_ES.UTF-8", "pt": "pt_BR.UTF-8", "ru": "ru_RU.UTF-8"}
DEMO_PEER = "Demo peer"
# Qt's own Yes button, as its translations name it.
YES = {"en": "Yes", "ja": "\u306f\u3044(Y)"}
# The catalogue's "Add by address…" and "Add", by language (English for the others).
ADD_BY_ADDRESS = {"en": ("Add by address\u2026", "Add"), "ja": ("\u30a2\u30c9\u30ec\u30b9\u3067\u8ffd\u52a0\u2026", "\u8ffd\u52a0"),
                  "zh": ("\u6309\u5730\u5740\u6dfb\u52a0\u2026", "\u6dfb\u52a0"), "de": ("Per Adresse hinzuf\u00fcgen\u2026", "Hinzuf\u00fcgen"),
                  "fr": ("Ajouter par adresse\u2026", "Ajouter"), "es": ("A\u00f1adir por direcci\u00f3n\u2026", "A\u00f1adir"),
                  "pt": ("Adicionar por endere\u00e7o\u2026", "Adicionar")}
# The catalogue's "Verify…" and "Same code", by language (English for the others).
PAIRING = {"en": ("Verify\u2026", "Same code"), "ja": ("\u78ba\u8a8d\u2026", "\u540c\u3058\u30b3\u30fc\u30c9")}
HAND_ADDED_PORT = 40123
# A TCP listener that takes connections for a few minutes and ends by itself.
LISTENER = ("import socket, time\n"
            "s = socket.socket(); s.bind(('0.0.0.0', %d)); s.listen(4); s.settimeout(1)\n"
            "end = time.monotonic() + 300\n"
            "while time.monotonic() < end:\n"
            "    try: s.accept()[0].close()\n"
            "    except OSError: pass\n" % HAND_ADDED_PORT)
BIG = 12 * 1024 * 1024  # bytes: about 12 s through the slowed link
RATE = "8mbit"


def fill(path, size):
    with open(path, "wb") as f:
        chunk = os.urandom(1024 * 1024)
        left = size
        while left > 0:
            f.write(chunk[:min(left, len(chunk))])
            left -= len(chunk)
    return path


def slow_down(s, host):
    s.net._run([dt.TESTNET, "exec", s.net.tag, str(host), "tc", "qdisc", "add", "dev", "eth0", "root", "tbf",
                "rate", RATE, "burst", "32kbit", "latency", "400ms"])


def box(s, run):
    """The app's open box (About, question): its accessible and its window (titled as it is)."""
    a11y = s.desk.a11y
    found = wait_until(lambda: [b for b in a11y.find_all(run.pid) if a11y.role(b) in ("alert", "dialog")],
                       dt.WINDOW_TIMEOUT, "a box of the app")[0]
    # Its window: one of the app's shown windows other than the main window and the tray icon
    # (found so rather than by title, which xdotool matches in Latin-1 only).
    def window():
        others = set(visible_windows(s, run.pid)) - {run.window, s.desk.tray_icon(run.pid)}
        return others.pop() if others else None
    return found, wait_until(window, dt.WINDOW_TIMEOUT, "the box's window")


def visible_windows(s, pid):
    out = s.desk._run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check_rc=False)
    return [int(w) for w in out.split() if s.desk.is_viewable(int(w))]


def press_in(s, run, acc, pick):
    """Presses the box's push button that pick chooses from their names."""
    buttons = s.desk.a11y.find_all(run.pid, "push button", within=acc)
    names = [b.name for b in buttons]
    note("buttons of the box: %r" % names)
    s.desk.a11y.press(buttons[pick(names)])


def buttons_naming(s, run, name):
    """Push buttons whose accessible name holds name (the peer rows', in any language)."""
    return [b for b in s.desk.a11y.find_all(run.pid, "push button") if name in (b.name or "")]


def scenes(s, lang, locale, out, number):
    def shot(screen, window=None):
        path = os.path.join(out, "%02d-%s-%s.png" % (number[0], screen, lang))
        number[0] += 1
        time.sleep(0.8)  # the last repaint reaches the screen
        s.desk.screenshot(path, window)
        note("saved " + path)

    profile = s.profile("user-" + lang)
    run = s.first_instance(profile, lang=locale)
    shot("main", run.window)

    s.desk.tray_menu_pick(run.pid, index=1)  # About
    about, window = box(s, run)
    shot("about")
    press_in(s, run, about, lambda names: 0)
    wait_until(lambda: not s.desk.is_viewable(window), dt.WINDOW_TIMEOUT, "the About box to close")

    s.desk.tray_menu(run.pid)
    shot("tray")
    s.desk.key("Escape")

    receiver = s.cli_receiver(2, DEMO_PEER)
    s.announce(3, "Pixel 7", "android")
    s.announce(4, "Mystery box")
    wait_until(lambda: all(buttons_naming(s, run, n) for n in (DEMO_PEER, "Pixel 7", "Mystery box")),
               dt.READY_TIMEOUT, "three peer rows")
    shot("peers", run.window)

    share = os.path.join(s.work, "share-" + lang)
    os.makedirs(share, exist_ok=True)
    files = [fill(os.path.join(share, "holiday video.mp4"), BIG), fill(os.path.join(share, "notes.txt"), 2048)]
    s.later_launch(profile, files)
    wait_until(lambda: not os.path.exists(profile.dropbox), dt.HANDOFF_TIMEOUT, "the dropbox to be taken in")
    shot("pending", run.window)
    # The same at the window's smallest size, where long texts run out of room first.
    s.desk._run(["xdotool", "windowsize", "--sync", str(run.window), "420", "500"], check_rc=False)
    shot("narrow", run.window)
    s.desk._run(["xdotool", "windowsize", "--sync", str(run.window), "540", "700"], check_rc=False)

    # Both directions slowed: the CLI's send to the app and the app's send to the CLI.
    slow_down(s, 1)
    slow_down(s, 2)
    offered = fill(os.path.join(s.work, "album-%s.zip" % lang), BIG)
    device = run.ready.group("device")
    sender = s.cli_send(2, device, [offered])
    question, window = box(s, run)
    shot("consent")
    press_in(s, run, question, lambda names: [n.replace("&", "") for n in names].index(YES[lang]))
    wait_until(lambda: not s.desk.is_viewable(window), dt.WINDOW_TIMEOUT, "the question box to close")
    # The Demo peer's send-files button (its row's last) sends the queued files.
    s.desk.a11y.press(buttons_naming(s, run, DEMO_PEER)[-1])
    time.sleep(3)
    shot("progress", run.window)

    wait_until(lambda: sender.proc.poll() is not None, dt.TRANSFER_TIMEOUT, "the CLI's send to end")
    want = {os.path.basename(p) for p in files}
    wait_until(lambda: want <= set(os.listdir(receiver.folder)) and
               all(os.path.getsize(os.path.join(receiver.folder, n)) == os.path.getsize(os.path.join(share, n))
                   for n in want), dt.TRANSFER_TIMEOUT, "the app's send to end")
    # A send that fails (nothing listens behind the Android announcement) adds a red row.
    s.later_launch(profile, [files[1]])
    wait_until(lambda: not os.path.exists(profile.dropbox), dt.HANDOFF_TIMEOUT, "the dropbox to be taken in")
    rows = len(s.desk.a11y.find_all(run.pid, "list item"))
    s.desk.a11y.press(buttons_naming(s, run, "Pixel 7")[-1])
    wait_until(lambda: len(s.desk.a11y.find_all(run.pid, "list item")) > rows, dt.TRANSFER_TIMEOUT,
               "the failed send's row")
    time.sleep(1.5)
    shot("history", run.window)

    # Add by address: a mistyped address gets its message in the box; a peer that answers but
    # that discovery does not announce is added by hand.
    a11y = s.desk.a11y
    open_text, add_text = ADD_BY_ADDRESS.get(lang, ADD_BY_ADDRESS["en"])
    s.net.spawn(4, ["/usr/bin/python3", "-c", LISTENER], "listener@4", stdin=False)
    a11y.press(a11y.find(run.pid, "push button", open_text))
    dialog, window = box(s, run)
    edit = a11y.find(run.pid, "text", within=dialog)
    edit.queryEditableText().setTextContents("nas:8080")
    press_in(s, run, dialog, lambda names: names.index(add_text))
    shot("address")
    edit.queryEditableText().setTextContents("10.99.0.4:%d" % HAND_ADDED_PORT)
    press_in(s, run, dialog, lambda names: names.index(add_text))
    wait_until(lambda: not s.desk.is_viewable(window), dt.WINDOW_TIMEOUT, "the box to close")
    wait_until(lambda: buttons_naming(s, run, "10.99.0.4:%d" % HAND_ADDED_PORT), dt.WINDOW_TIMEOUT,
               "the hand-added row")
    shot("byhand", run.window)

    # A real drag from a second X client, held over the Demo peer's row, then let go there.
    dropped = fill(os.path.join(share, "dropped photo.jpg"), 4096)
    source, source_window = s.desk.drag_source(dt.drag_source_program(s.app), [dropped])
    s.desk.drag_begin(source_window, a11y.centre(a11y.find(run.pid, "label", DEMO_PEER)))
    shot("drop", run.window)
    s.desk.drag_end()
    wait_until(lambda: os.path.exists(os.path.join(receiver.folder, "dropped photo.jpg")), dt.TRANSFER_TIMEOUT,
               "the dropped file at the Demo peer")
    source.kill()
    source.wait()

    verify_scenes(s, lang, locale, run, shot, share, profile)
    s.desk.tray_menu_pick(run.pid, index=3)  # Quit
    check(run.wait_exit() == 0, "Quit did not end the app with status 0")


def app_dialog(s, run, pattern):
    """The app's open dialog one of whose labels matches pattern, and its window."""
    a11y = s.desk.a11y

    def found():
        for candidate in a11y.find_all(run.pid):
            if a11y.role(candidate) in ("alert", "dialog") and a11y.find_all(run.pid, "label", pattern, within=candidate):
                return candidate
        return None
    return wait_until(found, dt.WINDOW_TIMEOUT, "a dialog showing %r" % pattern.pattern)


def window_of(s, run, others=()):
    """The app's shown window other than its main window, its tray icon and others."""
    def window():
        left = set(visible_windows(s, run.pid)) - {run.window, s.desk.tray_icon(run.pid)} - set(others)
        return left.pop() if left else None
    return wait_until(window, dt.WINDOW_TIMEOUT, "the dialog's window")


def verify_scenes(s, lang, locale, run, shot, share, profile):
    """A second app joins; the first verifies it, sends it a file, and shows its Devices list."""
    a11y = s.desk.a11y
    verify, same = PAIRING.get(lang, PAIRING["en"])
    second = s.launch(s.profile("second-" + lang), lang=locale, host=5, name="second-" + lang)
    second.ready = second.wait_log(dt.READY_LINE, what="the second app's ready line")
    second.window = s.desk.wait_window(dt.TITLE, second.pid)
    name = second.ready.group("device")
    note("second app: " + name)
    # Side by side, so that neither window hides the other in the pictures.
    for window, x in ((run.window, 0), (second.window, 700)):
        s.desk._run(["xdotool", "windowmove", "--sync", str(window), str(x), "0"], check_rc=False)

    def verify_button(app, peer):
        for button in a11y.find_all(app.pid, "push button", verify):
            if (button.description or "") == peer:
                return button
        return None
    # Each lists the other first, so that the asked side names the peer as discovery does.
    wait_until(lambda: verify_button(second, run.ready.group("device")), dt.READY_TIMEOUT,
               "the first app's row in the second")
    a11y.press(wait_until(lambda: verify_button(run, name), dt.READY_TIMEOUT, "Verify… on the second app's row"))
    code = re.compile(r"\d{3} \d{3}")
    dialog = app_dialog(s, run, code)
    dialog_window = window_of(s, run)
    shot("pairing", dialog_window)
    asked = app_dialog(s, second, code)
    shot("asked", window_of(s, second))
    a11y.press(a11y.find(second.pid, "push button", same, within=asked))
    a11y.press(a11y.find(run.pid, "push button", same, within=dialog))
    # Paired: the code gives way to the result on both sides.
    for app, box_of in ((run, dialog), (second, asked)):
        wait_until(lambda: not a11y.find_all(app.pid, "label", code, within=box_of), dt.TRANSFER_TIMEOUT,
                   "the pairing's end")
    time.sleep(1.0)
    shot("paired", dialog_window)
    for app, box_of in ((run, dialog), (second, asked)):
        a11y.press(a11y.find_all(app.pid, "push button", within=box_of)[0])  # Close, the one button left
    wait_until(lambda: not s.desk.is_viewable(dialog_window), dt.WINDOW_TIMEOUT, "the pairing dialog to close")
    time.sleep(1.0)
    shot("verified", run.window)

    # A file to the verified app: its question says who sends it, verified.
    sent = fill(os.path.join(share, "verified.txt"), 4096)
    s.later_launch(profile, [sent])
    wait_until(lambda: not os.path.exists(profile.dropbox), dt.HANDOFF_TIMEOUT, "the dropbox to be taken in")
    rows = len(a11y.find_all(run.pid, "list item"))
    a11y.press(buttons_naming(s, run, name)[-1])
    question, _ = box(s, second)
    shot("consent-verified")
    press_in(s, second, question, lambda names: [n.replace("&", "") for n in names].index(YES[lang]))
    wait_until(lambda: len(a11y.find_all(run.pid, "list item")) > rows, dt.TRANSFER_TIMEOUT, "the verified send's row")
    time.sleep(1.5)
    shot("states", run.window)

    s.desk.tray_menu_pick(run.pid, index=2)  # Devices
    devices = window_of(s, run)
    time.sleep(1.0)
    shot("devices", devices)
    s.desk.key("Escape")
    wait_until(lambda: not s.desk.is_viewable(devices), dt.WINDOW_TIMEOUT, "the Devices list to close")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--out", default="build/screenshots")
    parser.add_argument("--lang", action="append", choices=sorted(LANGUAGES),
                        help="a language to take (repeatable; default en and ja)")
    args = parser.parse_args()
    dt.netlab.survive_unread_output()
    why = dt.missing_prerequisites()
    if why:
        print("screenshots: " + why)
        return 2
    app, cli = os.path.abspath(args.app), os.path.abspath(args.cli)
    return take_languages(args.out, args.lang, lambda: Session(app, cli, hosts=5),
                          lambda s, lang, out: scenes(s, lang, LANGUAGES[lang], out, [1]))


def take_languages(out, langs, session, take, label=""):
    """Runs take(s, lang, out) in a fresh session() for each language (en and ja unless langs
    names others), each bounded in time; a failed one is reported with the session's output and
    the others go on. Returns the exit status."""
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)
    status = 0
    for lang in langs or ["en", "ja"]:
        with session() as s:
            def body():
                try:
                    take(s, lang, out)
                except dt.Failure as failure:
                    print("screenshots (%s%s): %s" % (lang, label, failure))
                    return 1
                return 0
            if dt.run_in_child(body, 600) != 0:
                s.dump()
                status = 1
    print("screenshots: %s" % out)
    return status


if __name__ == "__main__":
    sys.exit(main())
