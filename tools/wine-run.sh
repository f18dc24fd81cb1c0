#!/usr/bin/env bash
# wine-run.sh: runs a program of the Windows cross build under Wine, in a private 64-bit Wine
# prefix that it creates on first use without any display or question. CMake uses it as the
# cross-compiling emulator, so ctest runs each test program through it.
#   tools/wine-run.sh program.exe [arguments...]
#   tools/wine-run.sh --prepare        only create the prefix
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

[ "${1:-}" = "--prepare" ] && exit 0
exec wine "$@"
