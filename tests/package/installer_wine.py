#!/usr/bin/python3
"""The Windows installer under Wine: a whole life of an install in one session's Wine prefix,
whose Wine server runs in host 1 of a private test network (wine.py), Linux vantrel-cli peers in
the other hosts, on a virtual desktop.

    installer_wine.py --build build/windows --version 1.0.0 --cli build/dev/cli/vantrel-cli

1. An older version's installer (built from the same build with another version number) runs
   with /S /DESKTOP: the program files, the Start-menu, desktop and "Send to" shortcuts (their
   targets read back, the Start-menu one with the application id) and the uninstall entry are
   there.
2. The installed vantrel.exe starts, shows its window and tray icon and receives a file from a
   Linux peer; files passed to it as the "Send to" menu passes them reach the running app's
   queue.
3. The current installer runs with /S over the running app: the old process quits by itself,
   the installed files are the new ones and the new version runs.
4. uninstall.exe /S ends it and leaves nothing of ours in the prefix (program folder,
   shortcuts, Run value, uninstall entry, local data), while the received file stays in
   Downloads\\Vantrel.

Prints the installer's size and the install and uninstall times. Exits 77 (skipped) when not
root or when a tool, the installer or the Linux vantrel-cli is missing.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))

import desktop as dt  # noqa: E402
import wine  # noqa: E402
from desktop import TITLE, TRANSFER_TIMEOUT, Failure, check, note, wait_until  # noqa: E402
from e2e import read_tree  # noqa: E402
from wine import WineSession  # noqa: E402

CASE_TIMEOUT = 500.0     # s: the whole life, start to end
SETUP_TIMEOUT = 180.0    # s: one install or uninstall
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrel"
OLD_VERSION = "0.9.0"
# What the program folder must hold (paths below it).
PROGRAM_FILES = ("vantrel.exe", "vantrel-cli.exe", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll",
                 "platforms/qwindows.dll", "imageformats/qico.dll", "icon.ico", "icon_64.png", "README.txt",
                 "licences/README.txt", "licences/LGPL-3.txt", "licences/GPL-3.txt", "licences/OpenSSL.txt",
                 "uninstall.exe")
# PKEY_AppUserModel_ID's format id as a property store in a shell link holds it.
APP_ID_FMTID = bytes.fromhex("55284C9F799F394BA8D0E1D42DE1D5F3")


def lnk_target(path):
    """The local path a Windows shell link points at (its LinkInfo's local base path)."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:4] == b"\x4c\x00\x00\x00", "%s is not a shell link" % path)
    flags = struct.unpack_from("<I", data, 0x14)[0]
    pos = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    check(flags & 0x2, "%s has no LinkInfo" % path)  # HasLinkInfo
    header = struct.unpack_from("<I", data, pos + 4)[0]
    if header >= 0x24:  # the Unicode local base path
        offset = struct.unpack_from("<I", data, pos + 0x1C)[0]
        end = offset
        while data[pos + end:pos + end + 2] != b"\0\0":
            end += 2
        return data[pos + offset:pos + end].decode("utf-16-le")
    offset = struct.unpack_from("<I", data, pos + 0x10)[0]
    return data[pos + offset:data.index(b"\0", pos + offset)].decode("mbcs" if os.name == "nt" else "latin-1")


def lnk_app_id(path):
    """The application id a shell link carries in its property store, or None."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(APP_ID_FMTID)
    if at < 0:
        return None
    # Serialized property: value size, id (5), reserved byte, then the typed value VT_LPWSTR (31)
    # with its character count and UTF-16 text.
    value = data.find(struct.pack("<IB", 5, 0), at) + 5
    if struct.unpack_from("<H", data, value)[0] != 31:
        return None
    count = struct.unpack_from("<I", data, value + 4)[0]
    return data[value + 8:value + 8 + 2 * count].decode("utf-16-le").rstrip("\0")


def pe_image(path):
    """A Windows program's bytes without the time stamp and checksum of its headers, which each
    strip of the staged install writes anew."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    data[pe + 8:pe + 12] = bytes(4)    # COFF header: TimeDateStamp
    data[pe + 88:pe + 92] = bytes(4)   # optional header: CheckSum
    return bytes(data)


class Install:
    """Where an install of the session's prefix lives, as Linux paths."""

    def __init__(self, prefix):
        self.prefix = prefix
        roaming = os.path.join(prefix.user, "AppData", "Roaming", "Microsoft", "Windows")
        self.folder = os.path.join(prefix.local_app_data, "Programs", "Vantrel")
        self.start_menu = os.path.join(roaming, "Start Menu", "Programs", "Vantrel.lnk")
        self.send_to = os.path.join(roaming, "SendTo", "Vantrel.lnk")
        self.desktop = os.path.join(prefix.user, "Desktop", "Vantrel.lnk")
        self.local_data = os.path.join(prefix.local_app_data, "Vantrel")
        self.exe = self.windows(os.path.join(self.folder, "vantrel.exe"))

    def windows(self, path):
        """A path inside the prefix's drive C as the Windows program sees it."""
        drive_c = os.path.join(self.prefix.path, "drive_c")
        return "C:\\" + os.path.relpath(path, drive_c).replace("/", "\\")

    def ours(self):
        """What of ours is in the prefix: paths and registry entries."""
        found = [p for p in (self.folder, self.start_menu, self.send_to, self.desktop, self.local_data)
                 if os.path.lexists(p)]
        if self.prefix.reg_query(wine.RUN_KEY, "Vantrel") is not None:
            found.append(wine.RUN_KEY + "\\Vantrel")
        if self.prefix.reg_query(UNINSTALL_KEY, "DisplayName") is not None:
            found.append(UNINSTALL_KEY)
        return found


def run_setup(s, exe, args, what):
    """Runs an installer or uninstaller to its end; its exit status and the seconds it took."""
    started = time.monotonic()
    run = s.prefix.launch(exe, list(args), name=what)
    status = run.wait_exit(SETUP_TIMEOUT)
    return status, time.monotonic() - started


def check_installed(s, inst, version, build):
    missing = [p for p in PROGRAM_FILES if not os.path.isfile(os.path.join(inst.folder, p))]
    check(not missing, "not installed: %s" % missing)
    staged = os.path.join(build, "packaging", "windows", "stage")
    for name in ("vantrel.exe", "vantrel-cli.exe", "Qt6Core.dll"):
        check(pe_image(os.path.join(inst.folder, name)) == pe_image(os.path.join(staged, name)),
              "the installed %s is not the build's" % name)
    for link in (inst.start_menu, inst.send_to, inst.desktop):
        check(os.path.isfile(link), "no shortcut %s" % link)
        target = lnk_target(link)
        check(target.lower() == inst.exe.lower(), "%s points at %r, not %r" % (link, target, inst.exe))
    app_id = lnk_app_id(inst.start_menu)
    if app_id is None:
        # Wine's shell link keeps no property store; a real Windows saves the id in the file.
        note("the Start-menu shortcut carries no application id here (Wine)")
    else:
        check(app_id == "Vantrel", "the Start-menu shortcut's application id is %r" % app_id)
    expected = {"DisplayName": "Vantrel", "DisplayVersion": version, "Publisher": "the Vantrel contributors",
                "DisplayIcon": inst.exe + ",0", "InstallLocation": inst.windows(inst.folder),
                "UninstallString": '"%s\\uninstall.exe"' % inst.windows(inst.folder),
                "QuietUninstallString": '"%s\\uninstall.exe" /S' % inst.windows(inst.folder)}
    for value, want in expected.items():
        got = s.prefix.reg_query(UNINSTALL_KEY, value)
        check(got is not None and got.lower() == want.lower(), "uninstall entry %s is %r, not %r" % (value, got, want))
    size = s.prefix.reg_query(UNINSTALL_KEY, "EstimatedSize")
    check(size is not None and int(size, 16) > 10000, "uninstall entry EstimatedSize is %r" % size)


def life(s, args, old_setup):
    inst = Install(s.prefix)
    check(not inst.ours(), "the fresh prefix already holds %s" % inst.ours())

    # 1. The older version, with the desktop shortcut.
    status, seconds = run_setup(s, old_setup, ["/S", "/DESKTOP"], "setup-old")
    check(status == 0, "the older installer ended with %d" % status)
    note("installed %s in %.1f s" % (OLD_VERSION, seconds))
    check_installed(s, inst, OLD_VERSION, args.build)

    # 2. The installed program: a receive, and files handed over as "Send to" hands them.
    s.exe = inst.exe
    run = s.windows_app()
    payload = os.urandom(300 * 1024)
    src = os.path.join(s.work, "src")
    os.makedirs(src)
    with open(os.path.join(src, "to the installed app.bin"), "wb") as f:
        f.write(payload)
    sender = s.cli_send(2, run.ready.group("device"), [os.path.join(src, "to the installed app.bin")])
    s.answer_offer("Yes")
    check(sender.proc.wait(timeout=TRANSFER_TIMEOUT) == 0, "the send failed:\n" + sender.describe())
    check(read_tree(s.prefix.downloads) == {"to the installed app.bin": payload}, "the file did not arrive")
    note("the installed program received a file")

    share = os.path.join(s.prefix.user, "Documents")
    shared = {"report.txt": b"sent through Send to\n", "photo.jpg": os.urandom(2048)}
    for name, data in shared.items():
        with open(os.path.join(share, name), "wb") as f:
            f.write(data)
    # "Send to" starts the shortcut's target with the chosen files' full paths: this launch hands
    # them to the running program through the dropbox, which the running program reads into its
    # queue and deletes. (Its banner is not on an accessibility bus under Wine; --screenshot
    # keeps a picture of it.)
    later = s.prefix.launch(inst.exe, [inst.windows(os.path.join(share, n)) for n in shared], name="send-to")
    check(later.wait_exit(dt.HANDOFF_TIMEOUT) == 0, "the Send-to launch failed:\n" + later.output()[-2000:])
    dropbox = os.path.join(inst.local_data, "pending_send.txt")
    wait_until(lambda: not os.path.exists(dropbox), dt.HANDOFF_TIMEOUT, "the running program to take the files in")
    check(run.running(), "the running program ended:\n" + run.output()[-3000:])
    if args.screenshot:
        time.sleep(1.0)  # the banner's repaint reaches the screen
        s.desk.screenshot(args.screenshot, run.window)
    note("the running program took in the files handed over as Send to hands them")

    # The auto-start value as the checkbox writes it, and something in the local data folder.
    s.prefix._in_host(["wine", "reg", "add", wine.RUN_KEY, "/v", "Vantrel", "/d", '"%s"' % inst.exe, "/f"]).wait(60)
    os.makedirs(inst.local_data, exist_ok=True)
    with open(os.path.join(inst.local_data, "pending_send.txt"), "w") as f:
        f.write("C:\\nothing.txt\n")

    # 3. The upgrade over the running program.
    status, seconds = run_setup(s, args.setup, ["/S"], "setup-new")
    check(status == 0, "the upgrade ended with %d" % status)
    note("upgraded to %s in %.1f s" % (args.version, seconds))
    check(run.wait_exit(dt.EXIT_TIMEOUT) == 0, "the old program did not quit cleanly:\n" + run.output()[-3000:])
    check_installed(s, inst, args.version, args.build)
    wine.window(s, TITLE, timeout=dt.READY_TIMEOUT)
    note("the new version runs after the upgrade")

    # 4. The uninstaller, while the new version runs. It copies itself elsewhere and returns at
    # once; what it leaves is awaited.
    started = time.monotonic()
    status, _ = run_setup(s, os.path.join(inst.windows(inst.folder), "uninstall.exe"), ["/S"], "uninstall")
    check(status == 0, "uninstall.exe ended with %d" % status)
    wait_until(lambda: not inst.ours(), SETUP_TIMEOUT, "the uninstaller to remove everything (left: %s)"
               % inst.ours(), step=0.2)
    note("uninstalled in %.1f s" % (time.monotonic() - started))
    wait_until(lambda: not s.desk.windows(TITLE, visible=True), dt.EXIT_TIMEOUT, "the running program to quit")
    check(read_tree(s.prefix.downloads) == {"to the installed app.bin": payload},
          "the received file did not stay in Downloads\\Vantrel")
    note("nothing of ours is left; the received file stays")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the Windows build folder")
    parser.add_argument("--version", required=True)
    parser.add_argument("--cli", required=True, help="the Linux vantrel-cli")
    parser.add_argument("--screenshot", help="save a picture of the installed program's window with its queue here")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.screenshot:
        args.screenshot = os.path.abspath(args.screenshot)
    args.setup = os.path.join(args.build, "Vantrel-%s-setup.exe" % args.version)
    missing = dt.missing_prerequisites()
    for tool in ("wine", "wineserver"):
        if shutil.which(tool) is None:
            missing = (missing or "") + " " + tool
    if not os.path.exists(args.cli):
        missing = (missing or "") + " " + args.cli
    if missing:
        print("skipped: %s" % missing)
        return dt.SKIP
    dt.netlab.survive_unread_output()
    # This build's installer, and an older version's made from the same build.
    work = tempfile.mkdtemp(prefix="vantrel-installer-test-")
    old_setup = os.path.join(work, "Vantrel-%s-setup.exe" % OLD_VERSION)
    try:
        subprocess.run(["cmake", "-D", "VERSION=" + OLD_VERSION, "-D", "OUTFILE=" + old_setup, "-P",
                        os.path.join(args.build, "packaging", "windows", "installer.cmake")],
                       check=True, stdout=subprocess.DEVNULL, timeout=900)
        subprocess.run(["cmake", "--build", args.build, "--target", "installer"], check=True,
                       stdout=subprocess.DEVNULL, timeout=900)
        note("installer: %s, %d bytes" % (os.path.basename(args.setup), os.path.getsize(args.setup)))
        return run_life(args, old_setup)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_life(args, old_setup):
    def body():
        try:
            with WineSession(os.path.join(args.build, "app", "vantrel.exe"), args.cli) as s:
                life(s, args, old_setup)
        except Failure as failure:
            print("FAILED: %s" % failure)
            return 1
        return 0

    return dt.run_in_child(body, CASE_TIMEOUT)


if __name__ == "__main__":
    sys.exit(main())
