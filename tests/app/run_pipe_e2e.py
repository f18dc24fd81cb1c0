"""tools/run.sh with its output piped into a reader, as in `tools/run.sh | tee run.log`: a Ctrl-C
ends the reader too, and the script must still end everything it started (the app, the demo
peer, the virtual desktop and the test network) rather than die on its next write.

Needs root (network namespaces) and the desktop tools; skipped (77) otherwise. The run gets a
test network and a run folder of its own, and no display, so that it starts its virtual desktop.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import desktop as dt

RUN_SH = os.path.join(dt.ROOT, "tools", "run.sh")
RUNNING_LINE = "run.sh: running; Ctrl-C ends"
START_TIMEOUT = 240.0  # s: setup, an up-to-date build, the desktop, the app's window and the peer
STOP_TIMEOUT = 90.0    # s: the clean-up gives the app 10 s, the peer 5 s, then the desktop and network


def processes_mentioning(text):
    """Pids of the processes whose command line or environment holds text."""
    found = []
    needle = text.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read()
            with open("/proc/%s/stat" % entry) as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if not zombie and (needle in cmdline or needle in environ):
            found.append(int(entry))
    return found


def namespaces(tag):
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30).stdout
    return [line.split()[0] for line in listing.splitlines() if line.startswith(tag + "-")]


def main():
    why = dt.missing_prerequisites()
    if why:
        print("skipped: " + why)
        return dt.SKIP
    tag = dt.netlab.unique_tag("rp")
    run_dir = tempfile.mkdtemp(prefix="vantrel-run-pipe-")
    env = dict(os.environ, VANTREL_RUN_NET=tag, VANTREL_RUN_DIR=run_dir)
    env.pop("DISPLAY", None)
    errors = open(os.path.join(run_dir, "..", os.path.basename(run_dir) + ".stderr"), "w+")
    script = None
    status = 1
    try:
        # The pipeline in a session of its own, as a terminal runs it: the script and its reader
        # in one process group, which a Ctrl-C reaches as a whole.
        script = subprocess.Popen(["/bin/bash", "-c", '"$0" | cat', RUN_SH], cwd=dt.ROOT, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors,
                                  text=True, start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        seen = []
        while time.monotonic() < deadline:
            line = script.stdout.readline()
            if not line:
                break
            seen.append(line)
            if line.startswith(RUNNING_LINE):
                break
        dt.check(seen and seen[-1].startswith(RUNNING_LINE),
                 "run.sh never reported running:\n%s" % "".join(seen[-20:]))
        dt.check(namespaces(tag), "no test hosts %s-* while running" % tag)
        dt.check(processes_mentioning(run_dir), "nothing of the run is running")

        os.killpg(script.pid, signal.SIGINT)  # Ctrl-C: the script and its reader
        try:
            script.wait(timeout=STOP_TIMEOUT)  # the shell waits for both
        except subprocess.TimeoutExpired:
            raise dt.Failure("run.sh did not end within %.0f s of the Ctrl-C" % STOP_TIMEOUT)
        left = processes_mentioning(run_dir)
        dt.check(not left, "run.sh ended leaving processes of the run behind: %s" % left)
        dt.check(not namespaces(tag), "run.sh ended leaving the test hosts %s" % namespaces(tag))
        status = 0
        print("passed run_pipe")
    except dt.Failure as failure:
        errors.seek(0)
        print("FAILED run_pipe: %s\nrun.sh's standard error:\n%s" % (failure, errors.read()[-3000:]))
    finally:
        # Whatever the script left behind goes now, by the pids found, then the network.
        if script is not None and script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
        for pid in processes_mentioning(run_dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run([dt.TESTNET, "down", tag], timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        errors.close()
        os.remove(errors.name)
        shutil.rmtree(run_dir, ignore_errors=True)
    return status


if __name__ == "__main__":
    dt.netlab.survive_unread_output()
    sys.exit(main())
