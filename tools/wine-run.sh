#!/usr/bin/env bash
# wine-run.sh: runs a program of the Windows cross build under Wine, in a private 64-bit Wine
# prefix that it creates on first use without any display or question. CMake uses it as the
# cross-compiling emulator, so ctest runs each test program through it.
#   tools/wine-run.sh program.exe [arguments...]
#   tools/wine-run.sh --prepare        only create the prefix
#   tools/wine-run.sh --start          create it and start one Wine server that stays up
#   tools/wine-run.sh --stop           end that server and every Windows process under it
# WINEPREFIX defaults to build/windows/wine inside the project; the user's ~/.wine is never used.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wine}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# Mono and Gecko would offer an installer, and the menu builder would write desktop entries into
# the user's home; console test programs need none of them.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
unset DISPLAY WAYLAND_DISPLAY

ready="$WINEPREFIX/.vantrel-ready"
if [ ! -e "$ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Test programs start in parallel; only the first one creates the prefix, the others wait.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -e "$ready" ]; then
    start=$SECONDS
    echo "wine-run: creating the Wine prefix $WINEPREFIX" >&2
    wineboot -i >/dev/null 2>&1 || { echo "wine-run: wineboot failed" >&2; exit 1; }
    # Windows without a display: the null graphics driver lets tests create (invisible) windows.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
    touch "$ready"
    echo "wine-run: prefix ready in $((SECONDS - start)) s" >&2
  fi
  flock -u 9
  exec 9>&-
fi

case "${1:-}" in
  --prepare) exit 0 ;;
  --start)
    # Without this, the first test of a run starts the server, and the Windows system processes
    # the server brings up (services, the desktop) inherit that test's output and hold it open
    # for as long as any other test keeps the server alive. Started here, they hold nothing, and
    # the server is not started again for every test.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
    exit 0 ;;
  --stop)
    wineserver -k >/dev/null 2>&1 || true
    exit 0 ;;
esac

# At a terminal the program runs as it is. Otherwise (ctest) its output goes through files:
# a Windows process it starts may outlive it (Windows children are not ended with their parent),
# and the reader of a pipe would wait for that process too.
if [ -t 1 ]; then exec wine "$@"; fi
out=$(mktemp) err=$(mktemp)
flush() { cat "$out"; cat "$err" >&2; rm -f "$out" "$err"; }
trap 'flush' EXIT
trap 'exit 143' TERM INT
exec 3<&0  # a background job would otherwise read from /dev/null
wine "$@" <&3 3<&- >"$out" 2>"$err" &
set +e
wait $!
status=$?
exit $status
