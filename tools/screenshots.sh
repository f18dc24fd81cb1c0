#!/usr/bin/env bash
# screenshots.sh: builds the desktop app and saves PNG pictures of its screens, in English and
# Japanese, for looking at them: the main window, the About box, the tray menu, the peer list
# with a pc, an android and an unknown peer, the pending banner, the question box for an
# incoming file, both progress groups at once, the history, the "Add by address…" box, a peer
# added by hand, a peer row taking a real drag of a file, and verified devices: the pairing dialog
# on both sides, the peer list and the history with the three channel states, a question from a
# verified device, and the Devices list.
#
#   tools/screenshots.sh [OUT] [--lang CODE ...]    pictures into OUT (default build/screenshots)
#   tools/screenshots.sh --windows [OUT] [--lang CODE ...]
#                                                   the Windows app under Wine (tools/screenshots_wine.py)
#
# The app runs in host 1 of a private test network (tools/testnet.sh), so its multicast DNS never
# reaches the machine's real interfaces, on a virtual desktop of its own (tools/desktop-session.sh);
# the peers run in hosts 2 to 4. Everything started goes again when the script ends. Needs root
# (network namespaces). The steps are in tools/screenshots.py.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=false
if [ "${1:-}" = --windows ]; then
  windows=true
  shift
fi
out=build/screenshots
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  out=$1
  shift
fi
if [ "$(id -u)" != 0 ]; then
  echo "screenshots.sh: needs root (network namespaces)" >&2
  exit 2
fi
tools/setup.sh >/dev/null
cmake --preset dev >/dev/null
cmake --build --preset dev --target vantrel vantrel-cli
if $windows; then
  tools/qt-windows.sh >/dev/null
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target vantrel
  exec /usr/bin/python3 tools/screenshots_wine.py --exe build/windows/app/vantrel.exe \
    --cli build/dev/cli/vantrel-cli --out "$out" "$@"
fi
exec /usr/bin/python3 tools/screenshots.py --app build/dev/app/vantrel --cli build/dev/cli/vantrel-cli \
  --out "$out" "$@"
