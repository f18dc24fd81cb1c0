#!/usr/bin/python3
"""Takes PNG pictures of the Windows app's screens under Wine, in each language asked for, on a
virtual desktop, with vantrel.exe in host 1 of a private test network (its Wine server there)
and Linux peers in the other hosts (tools/screenshots.sh --windows builds both and calls this).

The pictures, NN-SCREEN-LANG-windows.png:
  main      the window at start
  tray      the tray icon's menu, open
  peers     the peer list with the Demo peer (vantrel-cli) and an Android phone
  pending   the pending banner after a later launch handed two files over
  consent   the question box for an offer from the Demo peer
  progress  a receive in progress (the link is slowed down)
  sending   the queued files going out to the Demo peer
  history   the history after both ended
  hostile   the question box for a name with control and bidi characters, 3,000 characters long
  asked     the pairing dialog of a pairing asked by a Linux vantrel-cli, with the code to compare
  devices   the Devices list with the two only-encrypted settings
The window is reached from the keyboard only, as the accessibility bus does not see into Wine.
"""
import argparse
import os
import pty
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "app"))
sys.path.insert(0, HERE)

import desktop as dt  # noqa: E402
import wine  # noqa: E402
from desktop import note, wait_until  # noqa: E402
from screenshots import DEMO_PEER, LANGUAGES, fill, slow_down, take_languages  # noqa: E402

BIG = 12 * 1024 * 1024  # bytes: about 12 s through the slowed link
# The question box's title in each language taken (Wine's windows are found by their titles).
OFFER_TITLES = {"en": wine.OFFER_TITLE, "ja": "\u53d7\u4fe1\u30d5\u30a1\u30a4\u30eb"}
# The pairing dialog's and the Devices list's titles.
PAIR_TITLES = {"en": "Verify a device", "ja": "\u30c7\u30d0\u30a4\u30b9\u306e\u78ba\u8a8d"}
DEVICES_TITLES = {"en": "Devices", "ja": "\u30c7\u30d0\u30a4\u30b9"}


def scenes(s, lang, locale, out):
    number = [1]
    offer_title = OFFER_TITLES[lang]

    def shot(screen, window=None):
        path = os.path.join(out, "%02d-%s-%s-windows.png" % (number[0], screen, lang))
        number[0] += 1
        time.sleep(0.8)  # the last repaint reaches the screen
        s.desk.screenshot(path, window)
        note("saved " + path)

    run = s.windows_app(lang=locale)
    shot("main", run.window)

    before = wine.app_windows(s)
    wine.click_tray_until(s, run, 3, lambda: wine.app_windows(s) - before, "the tray menu")
    time.sleep(1.0)
    shot("tray")
    s.desk.key("Escape")

    receiver = s.cli_receiver(2, DEMO_PEER)
    s.announce(3, "Pixel 7", "android")
    time.sleep(4)  # discovery's first rounds
    shot("peers", run.window)

    share = os.path.join(s.work, "share-" + lang)
    os.makedirs(share, exist_ok=True)
    files = [fill(os.path.join(share, "holiday video.mp4"), BIG), fill(os.path.join(share, "notes.txt"), 2048)]
    later = s.prefix.launch(s.exe, [s.prefix.windows_path(p) for p in files], locale, name="later")
    later.wait_exit(dt.HANDOFF_TIMEOUT)
    wait_until(lambda: not os.path.exists(s.prefix.dropbox), dt.HANDOFF_TIMEOUT, "the dropbox to be taken in")
    shot("pending", run.window)

    slow_down(s, 1)
    slow_down(s, 2)
    offered = fill(os.path.join(s.work, "album-%s.zip" % lang), BIG)
    sender = s.cli_send(2, run.ready.group("device"), [offered])
    wine.window(s, offer_title)
    shot("consent")
    s.answer_offer("Yes", offer_title)
    time.sleep(3)
    shot("progress", run.window)

    s.send_pending_to_peer(run, row=0, rows=2)  # the Demo peer, above the phone
    time.sleep(3)
    shot("sending", run.window)

    wait_until(lambda: sender.proc.poll() is not None, dt.TRANSFER_TIMEOUT, "the CLI's send to end")
    want = {os.path.basename(p) for p in files}
    wait_until(lambda: want <= set(os.listdir(receiver.folder)), dt.TRANSFER_TIMEOUT, "the app's send to end")
    time.sleep(1.5)
    shot("history", run.window)

    offer = s.raw_offer(2, run, "bell\x07tab\tesc\x1b[31m \u202egpj.exe " + "x" * 2950 + "holiday.jpg.exe")
    wine.window(s, offer_title)
    shot("hostile")
    s.answer_offer("No", offer_title)
    offer.proc.wait(timeout=dt.WINDOW_TIMEOUT)

    # A pairing asked by vantrel-cli on host 2 (which asks on a terminal: a pty it never reads).
    master, slave = pty.openpty()
    pairer = subprocess.Popen([dt.TESTNET, "exec", s.net.tag, "2", s.cli, "pair",
                               "%s:%s" % (run.ready.group("addr"), run.ready.group("port"))],
                              stdin=slave, stdout=slave, stderr=slave, env=s.cli_env(2), start_new_session=True)
    os.close(slave)
    try:
        wine.window(s, PAIR_TITLES[lang])
        time.sleep(1.0)  # the code is shown once the values are exchanged
        shot("asked")
        s.desk.key("Escape")  # Different
    finally:
        pairer.kill()
        pairer.wait(timeout=10)
        os.close(master)

    # The Devices list, from the tray menu (Open, About, Devices, Quit: Up twice from the top).
    before = wine.app_windows(s)
    wine.click_tray_until(s, run, 3, lambda: wine.app_windows(s) - before, "the tray menu")
    time.sleep(0.5)
    s.desk.key("Up", "Up", "Return")
    wine.window(s, DEVICES_TITLES[lang])
    shot("devices")
    s.desk.key("Escape")
    s.quit_windows_app(run)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--out", default="build/screenshots")
    parser.add_argument("--lang", action="append", choices=sorted(OFFER_TITLES),
                        help="a language to take (repeatable; default en and ja)")
    args = parser.parse_args()
    why = dt.missing_prerequisites()
    if why:
        print("screenshots: " + why)
        return 2
    exe, cli = os.path.abspath(args.exe), os.path.abspath(args.cli)
    return take_languages(args.out, args.lang, lambda: wine.WineSession(exe, cli, hosts=3),
                          lambda s, lang, out: scenes(s, lang, LANGUAGES[lang], out), ", Windows")

if __name__ == "__main__":
    sys.exit(main())
