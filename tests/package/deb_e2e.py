#!/usr/bin/python3
"""Tests of the Debian package, built by CPack from the build folder under test.

    deb_e2e.py --build build/dev --version 1.0.0 lint
        the package's name, fields and files; lintian finds no error; the AppStream metainfo and
        the desktop entry pass their validators. Skipped (77) when lintian is missing.
    deb_e2e.py --build build/dev --version 1.0.0 install
        installs the package with apt on this machine; both programs answer --version; the
        installed app starts in a test host on a virtual desktop, shows its window with its icon
        and tray icon and receives a file from the installed vantrel-cli on another test host;
        then the package is purged and none of its files may remain. Skipped (77) when not root
        or when a desktop tool is missing, and when a vantrel package that is not ours is
        installed (it is left alone).

The install case changes the real system. One install at a time on the machine (a lock file,
also across separate ctest runs); the package is purged on every way out, and a run killed
before it could purge is cleaned up after by the next run, which finds its marker file.
"""
import argparse
import fcntl
import os
import re
import shutil
import signal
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
from desktop import READY_TEXT, Failure, Session, check, note  # noqa: E402
from e2e import read_tree  # noqa: E402
from e2e_app import history_rows, sender_done  # noqa: E402

PACKAGE = "vantrel"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
# Every file the package must hold.
EXPECTED_FILES = (
    ["usr/bin/vantrel", "usr/bin/vantrel-cli", "usr/share/applications/vantrel.desktop",
     "usr/share/metainfo/org.vantrel.vantrel.metainfo.xml", "usr/share/man/man1/vantrel.1.gz",
     "usr/share/man/man1/vantrel-cli.1.gz", "usr/share/vantrel/icon.ico", "usr/share/vantrel/icon_64.png",
     "usr/share/doc/vantrel/copyright", "usr/share/doc/vantrel/changelog.gz"]
    + ["usr/share/icons/hicolor/%dx%d/apps/vantrel.png" % (n, n) for n in ICON_SIZES])
# Libraries whose packages dpkg-shlibdeps must find, and what the package recommends.
EXPECTED_DEPENDS = ("libc6", "libstdc++6", "libqt6widgets6", "libqt6gui6", "libqt6core6", "libdbus-1-3", "libssl3")
EXPECTED_RECOMMENDS = ("fonts-noto-color-emoji", "fonts-noto-cjk")

# The install case's lock and marker, shared by every checkout on this machine.
LOCK_FILE = "/var/lock/vantrel-deb-test.lock"
MARKER = "/var/lib/vantrel-deb-test.installed"
LOCK_TIMEOUT = 600.0  # s: another checkout's install case to finish
APT_TIMEOUT = 300.0   # s: one apt-get run, its wait for apt's own lock included
CASE_TIMEOUT = 240.0  # s: the part on the desktop, start to end


def run(argv, timeout=120, env=None, check_rc=True):
    done = subprocess.run(argv, capture_output=True, timeout=timeout, env=env)
    out = done.stdout.decode("utf-8", "replace")
    if check_rc and done.returncode != 0:
        raise Failure("%s failed (%d):\n%s%s" % (" ".join(argv), done.returncode, out,
                                                 done.stderr.decode("utf-8", "replace")))
    return out


def build_package(build, version, work):
    """CPack's Debian package of the build folder, made in work; its path."""
    note("packaging %s" % build)
    run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", work], timeout=600)
    path = os.path.join(work, "%s_%s_amd64.deb" % (PACKAGE, version))
    check(os.path.isfile(path), "no %s among %r" % (os.path.basename(path), os.listdir(work)))
    return path


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).strip()


def png_size(path):
    """(width, height) from a PNG file's header."""
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", "%s is not a PNG file" % path)
    return struct.unpack(">II", head[16:24])


def package_names(relation):
    """The package names of a Depends-style field."""
    return {re.split(r"[\s(:]", alt.strip())[0] for part in relation.split(",") for alt in part.split("|") if alt.strip()}


# --- lint --------------------------------------------------------------------------------------

def case_lint(args, work):
    for tool in ("lintian", "appstreamcli"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return dt.SKIP
    deb = build_package(args.build, args.version, work)
    check(field(deb, "Package") == PACKAGE and field(deb, "Version") == args.version and
          field(deb, "Architecture") == "amd64", "control fields: %s" % run(["dpkg-deb", "-f", deb]))
    depends, recommends = package_names(field(deb, "Depends")), package_names(field(deb, "Recommends"))
    check(set(EXPECTED_DEPENDS) <= depends, "Depends lacks %s" % sorted(set(EXPECTED_DEPENDS) - depends))
    check(set(EXPECTED_RECOMMENDS) <= recommends, "Recommends lacks %s" % sorted(set(EXPECTED_RECOMMENDS) - recommends))
    check(not depends & set(EXPECTED_RECOMMENDS), "the fonts are required, not recommended")

    tree = os.path.join(work, "tree")
    run(["dpkg-deb", "-x", deb, tree])
    missing = [p for p in EXPECTED_FILES if not os.path.isfile(os.path.join(tree, p))]
    check(not missing, "the package lacks %s" % missing)
    for size in ICON_SIZES:
        got = png_size(os.path.join(tree, "usr/share/icons/hicolor/%dx%d/apps/vantrel.png" % (size, size)))
        check(got == (size, size), "the %d px icon is %r" % (size, got))

    note("appstreamcli validate")
    metainfo = os.path.join(tree, "usr/share/metainfo/org.vantrel.vantrel.metainfo.xml")
    done = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo], capture_output=True,
                          timeout=120)
    print(done.stdout.decode("utf-8", "replace"))
    check(done.returncode == 0, "the metainfo does not validate")
    if shutil.which("desktop-file-validate"):
        out = run(["desktop-file-validate", os.path.join(tree, "usr/share/applications/vantrel.desktop")],
                  check_rc=False)
        check(not out.strip(), "desktop-file-validate:\n" + out)

    note("lintian")
    done = subprocess.run(["lintian", "--fail-on", "error", "--info", "--tag-display-limit", "0", deb],
                          capture_output=True, timeout=600)
    report = done.stdout.decode("utf-8", "replace") + done.stderr.decode("utf-8", "replace")
    print(report)
    errors = [line for line in report.splitlines() if line.startswith("E:")]
    check(done.returncode == 0 and not errors, "lintian reports errors:\n" + "\n".join(errors or [report]))
    return 0


# --- install -----------------------------------------------------------------------------------

def apt(*argv):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return run(["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=%d" % (APT_TIMEOUT - 30)] + list(argv),
               timeout=APT_TIMEOUT, env=env)


def installed_version():
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", PACKAGE], capture_output=True, timeout=60)
    words = done.stdout.decode().split()
    # "install ok installed 1.0.0"; a purged or unknown package has no such status.
    return words[3] if done.returncode == 0 and words[:3] == ["install", "ok", "installed"] else None


def purge():
    note("purging %s" % PACKAGE)
    apt("purge", PACKAGE)
    if os.path.exists(MARKER):
        os.unlink(MARKER)


def installed_paths():
    """(files, folders) that dpkg lists for the package."""
    files, folders = [], []
    for path in run(["dpkg", "-L", PACKAGE]).splitlines():
        if path and path != "/.":
            (folders if os.path.isdir(path) and not os.path.islink(path) else files).append(path)
    return files, folders


def check_versions(version):
    for program in ("vantrel-cli", "vantrel"):
        path = shutil.which(program, path="/usr/bin")
        check(path == "/usr/bin/" + program, "%s is not installed in /usr/bin" % program)
        out = run([path, "--version"], timeout=30).strip()
        check(out == "%s %s" % (program, version), "%s --version says %r" % (program, out))
    note("both programs say version %s" % version)


def desktop_part(args, work):
    """The installed app on a virtual desktop in test host 1, receiving from the installed
    vantrel-cli on host 2."""
    src = os.path.join(work, "src")
    os.makedirs(src)
    payload = os.urandom(700 * 1024)
    with open(os.path.join(src, "from the package.bin"), "wb") as f:
        f.write(payload)

    def body():
        try:
            profile = s.profile()
            run_ = s.first_instance(profile)
            s.status_shows(run_, READY_TEXT)
            # The window icon comes from /usr/share/vantrel, where the package puts it.
            icon = s.desk._run(["xprop", "-id", str(run_.window), "_NET_WM_ICON"], check_rc=False)
            check("not found" not in icon and "=" in icon, "the window has no icon: %r" % icon[:200])
            if args.screenshot:
                s.desk.screenshot(args.screenshot, run_.window)
            sender = s.cli_send(2, run_.ready.group("device"), [os.path.join(src, "from the package.bin")])
            s.answer(run_, s.offer_box(run_), "Yes")
            check(sender_done(sender) == 0, "the send failed:\n" + sender.describe())
            check(read_tree(profile.downloads) == {"from the package.bin": payload}, "the file did not arrive intact")
            history_rows(s, run_, "\u2b07", ["from the package.bin \u2014 700.0 KB"])
            note("the installed app received the file from the installed vantrel-cli")
            s.quit(run_)
        except Failure as failure:
            print("FAILED install: %s" % failure)
            return 1
        return 0

    with Session("/usr/bin/vantrel", "/usr/bin/vantrel-cli") as s:
        status = dt.run_in_child(body, CASE_TIMEOUT)
        if status != 0:
            s.dump()
    check(status == 0, "the installed app's part failed")


def case_install(args, work):
    if os.geteuid() != 0:
        print("skipped: installing a package needs root")
        return dt.SKIP
    why = dt.missing_prerequisites()
    if why:
        print("skipped: " + why)
        return dt.SKIP
    os.chmod(work, 0o755)  # apt reads the package as its own user
    deb = build_package(args.build, args.version, work)

    lock = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        deadline = time.monotonic() + LOCK_TIMEOUT
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                check(time.monotonic() < deadline, "another install test held %s for %.0f s" % (LOCK_FILE, LOCK_TIMEOUT))
                time.sleep(1.0)
        if installed_version() is not None:
            if not os.path.exists(MARKER):
                print("skipped: a %s package not installed by this test is on the machine" % PACKAGE)
                return dt.SKIP
            note("a killed run left the package installed")
            purge()
        return install_and_purge(args, deb, work)
    finally:
        os.close(lock)


def install_and_purge(args, deb, work):
    # SIGTERM and SIGINT go through the clean-up below as well.
    def stop(signum, _frame):
        raise Failure("stopped by signal %d" % signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop)
    failure = None
    files, folders = [], []
    try:
        with open(MARKER, "w") as f:
            f.write("%d\n" % os.getpid())
        note("installing %s" % os.path.basename(deb))
        started = time.monotonic()
        apt("install", "--no-install-recommends", deb)
        note("installed in %.1f s" % (time.monotonic() - started))
        check(installed_version() == args.version, "dpkg reports version %r" % installed_version())
        files, folders = installed_paths()
        missing = [p for p in EXPECTED_FILES if "/" + p not in files]
        check(not missing, "not installed: %s" % missing)
        check_versions(args.version)
        desktop_part(args, work)
    except Failure as err:
        failure = err
    finally:
        try:
            purge()
        except Failure as err:
            failure = failure or err
    if failure is None:
        check(installed_version() is None, "%s is still installed after the purge" % PACKAGE)
        left = [p for p in files if os.path.lexists(p)]
        left += [p for p in folders if "vantrel" in p and os.path.lexists(p)]
        left += [os.path.join("/var/lib/dpkg/info", n) for n in os.listdir("/var/lib/dpkg/info")
                 if n.split(".")[0].split(":")[0] == PACKAGE]
        check(not left, "left after the purge: %s" % left)
        note("purged: none of the package's %d files remains" % len(files))
    else:
        raise failure
    return 0


CASES = {"lint": case_lint, "install": case_install}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder to package")
    parser.add_argument("--version", required=True, help="the version the package and the programs must carry")
    parser.add_argument("--screenshot", help="install: save a picture of the installed app's window here")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.screenshot:
        args.screenshot = os.path.abspath(args.screenshot)
    dt.netlab.survive_unread_output()
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="vantrel-deb-test-")
    try:
        status = CASES[args.case](args, work)
    except Failure as failure:
        print("FAILED %s: %s" % (args.case, failure))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if status == 0:
        print("passed %s in %.1f s" % (args.case, time.monotonic() - started))
    return status


if __name__ == "__main__":
    sys.exit(main())
