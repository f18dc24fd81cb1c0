#!/usr/bin/python3
"""The Windows app under Wine, side by side with the Linux app in the same run. Everything that
could start discovery runs in a private test network; the windows draw on a private virtual
desktop (tests/app/desktop.py, wine.py). Files live on tmpfs where the prefix allows. Builds
nothing; not pass/fail.

    bench/wine/run.sh --windows build/windows --linux build/dev [--rounds 3] [--gib 1] [--idle 60]
                      [--installer build/windows/Vantrel-1.0.0-setup.exe]

Figures:
  startup  process start -> main window viewable (X map state, polled every 5 ms) and -> the
           log line "[vantrel.ui] INFO: Ready: ..." (its own stamp): vantrel.exe under Wine in
           host 1 vs the Linux app in host 3, median of --rounds (each launch on its own). With
           --installer, the installer's /S run into the session's prefix first, and the
           installed vantrel.exe timed beside the build folder's.
  idle     both apps running together for --idle seconds: CPU % of one core of each process
           (and of the prefix's Wine server, which does work for the Windows program), VmRSS.
  big      one file of --gib GiB sent by the Linux vantrel-cli in host 2 to host 1: received
           by the Windows app (timed from the Yes pressed in its question box) vs by the Windows
           `vantrel-cli receive --yes` under Wine (timed from the send's start), to the file
           complete on disk (its size polled every 20 ms). Target: app/CLI <= 1.10. Each receiver
           first rests --settle seconds after its ready line (the app finishes its start-up
           meanwhile: discovery's probes, the tray, Wine's shell), as a receiver does at rest;
           a first round of both, not counted, lets Wine settle into the session's prefix.
           Also from the file's creation (the receiver creates it once it has answered) to
           complete: the data alone, without the answer's way (the key press through Wine and
           the box for the app, the sender's start for the CLI). With --hidden the app's window
           is closed to the tray once the question is answered.
"""
import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
sys.path.insert(0, os.path.join(ROOT, "bench", "app"))

import desktop as dt  # noqa: E402
import wine  # noqa: E402
from run import XWindows, cpu_ticks, log_stamps, memory_kib, wait_until as wait  # noqa: E402  (the Linux app's benchmark)

CLK_TCK = os.sysconf("SC_CLK_TCK")


def process_of(needle):
    """The id of a process whose command line holds needle, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if needle.encode() in f.read():
                    return int(entry)
        except OSError:
            continue
    return None


def median(values, unit="s", digits=3):
    return "median %.*f %s (min %.*f, max %.*f, n=%d)" % (digits, statistics.median(values), unit, digits,
                                                          min(values), digits, max(values), len(values))


def startup_round(s, x, launch):
    """Times one launch to its window and its ready line; ends it again."""
    wall, t0 = time.time(), time.monotonic()
    run = launch()
    wait(lambda: x.visible(dt.TITLE), 60, "the window")
    shown = time.monotonic() - t0
    run.wait_log(dt.READY_LINE, what="the ready line")
    stamps = log_stamps(run.out_path, rb"\[vantrel\.ui\] INFO: Ready: ")
    ready = stamps[0] - wall
    run.kill()
    wait(lambda: not x.visible(dt.TITLE), 30, "the window to go", 0.05)
    return shown, ready


def timed_arrival(path, size, what):
    """Polls the file every 20 ms until it is complete: (monotonic time it first appeared, time it
    was complete). The receiver creates it once it has answered, so the span between the two is
    the data alone, whatever the answer took."""
    seen = []

    def complete():
        try:
            got = os.path.getsize(path)
        except OSError:
            return False
        if not seen:
            seen.append(time.monotonic())
        return got == size

    wait(complete, 600, what, 0.02)
    return seen[0], time.monotonic()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--windows", default="build/windows")
    parser.add_argument("--linux", default="build/dev")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--idle", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=5.0, help="rest of each receiver before the big file")
    parser.add_argument("--only", action="append", choices=["startup", "idle", "big"])
    parser.add_argument("--hidden", action="store_true",
                        help="big: the app's window closed to the tray once the question is answered, so that "
                             "drawing the progress costs nothing")
    parser.add_argument("--installer", help="a setup.exe whose installed program is timed at startup too")
    args = parser.parse_args()
    exe = os.path.abspath(os.path.join(args.windows, "app", "vantrel.exe"))
    cli_exe = os.path.abspath(os.path.join(args.windows, "cli", "vantrel-cli.exe"))
    cli = os.path.abspath(os.path.join(args.linux, "cli", "vantrel-cli"))
    app = os.path.abspath(os.path.join(args.linux, "app", "vantrel"))
    only = set(args.only or ["startup", "idle", "big"])

    def emit(line):
        # Printed as made: the cases run in a child process.
        print(line, flush=True)

    def body():
        with wine.WineSession(exe, cli, app, hosts=3) as s:
            # Xlib finds the display's cookie through this process's environment.
            os.environ["XAUTHORITY"] = s.desk.vars["XAUTHORITY"]
            x = XWindows(s.desk.vars["DISPLAY"])
            profile = s.profile()
            linux_launch = lambda: s.launch(profile, host=3)  # noqa: E731
            if "startup" in only:
                installed = None
                if args.installer:
                    t0 = time.monotonic()
                    status = s.prefix.launch(os.path.abspath(args.installer), ["/S"], name="setup").wait_exit(180)
                    emit("install (/S) status %d in %.1f s" % (status, time.monotonic() - t0))
                    installed = "C:\\users\\%s\\AppData\\Local\\Programs\\Vantrel\\vantrel.exe" % wine.USER
                win, lin, inst = [], [], []
                for _ in range(args.rounds):
                    win.append(startup_round(s, x, lambda: s.prefix.launch(exe)))
                    lin.append(startup_round(s, x, linux_launch))
                    if installed:
                        inst.append(startup_round(s, x, lambda: s.prefix.launch(installed)))
                emit("startup window  Windows app %s | Linux app %s" % (
                    median([w[0] for w in win]), median([w[0] for w in lin])))
                emit("startup ready   Windows app %s | Linux app %s" % (
                    median([w[1] for w in win]), median([w[1] for w in lin])))
                if installed:
                    emit("startup installed Windows app: window %s, ready %s" % (
                        median([w[0] for w in inst]), median([w[1] for w in inst])))
            if "idle" in only:
                win_run = s.windows_app()
                lin_run = s.launch(profile, host=3)
                lin_run.wait_log(dt.READY_LINE, what="the Linux app's ready line")
                time.sleep(5)
                win_pid = process_of("vantrel.exe")
                server = s.prefix.server_pid()
                pids = {"Windows app": win_pid, "its Wine server": server, "Linux app": lin_run.pid}
                before = {k: cpu_ticks(p) for k, p in pids.items()}
                time.sleep(args.idle)
                for k, p in pids.items():
                    cpu = 100.0 * (cpu_ticks(p) - before[k]) / CLK_TCK / args.idle
                    mem = memory_kib(p)
                    emit("idle %-16s CPU %.2f %% of a core over %.0f s, VmRSS %d KiB, VmHWM %d KiB" % (
                        k, cpu, args.idle, mem.get("VmRSS", 0), mem.get("VmHWM", 0)))
                win_run.kill()
                lin_run.kill()
                time.sleep(2)
            if "big" in only:
                size = int(args.gib * 1024 ** 3)
                source = os.path.join(s.work, "big.bin")
                with open(source, "wb") as f:
                    f.truncate(size)
                app_times, cli_times, app_data, cli_data = [], [], [], []
                # Round 0 is not counted: the first launch in the session's prefix still shares the
                # processor with Wine settling in (its services, font caches), which the CLI, always
                # second, never meets.
                for r in range(args.rounds + 1):
                    # Without its tray icon: after some rounds of launches killed in turn, Wine's
                    # shell now and then docks no icon for the next one, which these rounds never use.
                    run = s.windows_app(tray=False)
                    target = os.path.join(s.prefix.downloads, "big.bin")
                    peer = "%s:%s" % (run.ready.group("addr"), run.ready.group("port"))
                    time.sleep(args.settle)
                    sender = s.cli_send(2, peer, [source])
                    box = wine.window(s, wine.OFFER_TITLE)
                    wine.focus(s, box)
                    t0 = time.monotonic()
                    s.desk.key("alt+y")
                    if args.hidden:
                        s.desk.close_window(run.window)
                    appeared, end = timed_arrival(target, size, "the file at the app")
                    if r > 0:
                        app_times.append(end - t0)
                        app_data.append(end - appeared)
                    sender.proc.wait(timeout=60)
                    run.kill()
                    os.remove(target)
                    folder = os.path.join(s.work, "cli-received")
                    os.makedirs(folder, exist_ok=True)
                    receiver = s.prefix.launch(cli_exe, ["receive", "--yes", "--dir", s.prefix.windows_path(folder),
                                                         "--name", "Bench CLI"], name="cli%d" % r)
                    port = receiver.wait_log(r"TCP server listening on port (\d+)").group(1)
                    time.sleep(args.settle)
                    t0 = time.monotonic()
                    sender = s.cli_send(2, "%s:%s" % (s.net.addr(1), port), [source])
                    appeared, end = timed_arrival(os.path.join(folder, "big.bin"), size, "the file at the CLI")
                    if r > 0:
                        cli_times.append(end - t0)
                        cli_data.append(end - appeared)
                    sender.proc.wait(timeout=60)
                    receiver.kill()
                    os.remove(os.path.join(folder, "big.bin"))
                a, c = statistics.median(app_times), statistics.median(cli_times)
                emit("big %.2f GiB  Windows app %s | Windows CLI %s | app/CLI %.2f (target <= 1.10)" % (
                    args.gib, median(app_times), median(cli_times), a / c))
                emit("big %.2f GiB  from the file's creation (the data alone): Windows app %s | Windows CLI %s | "
                     "app/CLI %.2f" % (args.gib, median(app_data), median(cli_data),
                                       statistics.median(app_data) / statistics.median(cli_data)))
            x.close()
        return 0

    return dt.run_in_child(body, 3600)


if __name__ == "__main__":
    sys.exit(main())
