#!/usr/bin/env bash
# run.sh: sets up a fresh machine, builds Vantrel and starts the desktop app as a newcomer meets
# it, with a demo peer to send to; Ctrl-C ends everything it started.
#
#   tools/run.sh          the desktop app on host run-1 of the private test network, and a demo
#                         peer ("Demo peer", a `vantrel-cli receive --yes` node) on host run-2
#   tools/run.sh --cli [ARGS...]
#                         only a receiving `vantrel-cli` node on host run-1 (ARGS go to
#                         `vantrel-cli receive`, e.g. --name NAME); send to it from run-2 with
#                         tools/testnet.sh exec run 2 build/dev/cli/vantrel-cli send NAME FILE
#
# Both hosts are network namespaces (tools/testnet.sh), so multicast DNS stays off the machine's
# real interfaces. The app shows on $DISPLAY when that display can be reached from the test
# network; otherwise it runs on a virtual desktop (tools/desktop-session.sh), and a screenshot of
# it is saved once the window is up. The app gets a home of its own under the run folder
# (VANTREL_RUN_DIR, default /tmp/vantrel-run, emptied at each start and kept afterwards), so
# received files land in that folder's home/Downloads/Vantrel and nothing in the user's own home
# is touched. VANTREL_RUN_NET names the test network (default run: hosts run-1 and run-2). On a
# real network start the app directly instead: build/dev/app/vantrel
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/process-group.sh
. tools/process-group.sh
survive_unread_output

net=${VANTREL_RUN_NET:-run}
mode=app
if [ "${1:-}" = "--cli" ]; then
  mode=cli
  shift
fi

tools/setup.sh
cmake --preset dev >/dev/null
if [ "$mode" = app ]; then
  cmake --build --preset dev --target vantrel vantrel-cli
else
  cmake --build --preset dev --target vantrel-cli
fi

if [ "$mode" = cli ]; then
  tools/testnet.sh up "$net" 2
  trap 'cleanup_output "run.sh: stopping"; tools/testnet.sh down "$net"' EXIT
  dir=${VANTREL_RUN_DIR:-/tmp/vantrel-run}/Downloads
  echo "run.sh: receiving into ${dir} on 10.99.0.1 (host ${net}-1); Ctrl-C stops"
  tools/testnet.sh exec "$net" 1 build/dev/cli/vantrel-cli receive --yes --dir "$dir" "$@" &
  node=$!
  # Ctrl-C (or a stop signal sent to the whole process group) reaches the node itself, which says
  # its goodbyes and ends; this script only waits for that before it takes the network down. (A
  # second signal would make the node end at once, so none is passed on.)
  trap ':' INT TERM
  status=0
  wait "$node" || status=$?
  while kill -0 "$node" 2>/dev/null; do wait "$node" || status=$?; done
  exit "$status"
fi

[ $# -eq 0 ] || { echo "run.sh: unknown arguments: $* (see the head of tools/run.sh)" >&2; exit 2; }

run=${VANTREL_RUN_DIR:-/tmp/vantrel-run}
# Empty the run folder of an earlier run (ending its virtual desktop if that run was killed), but
# never a folder that this script did not make.
if [ -e "$run" ]; then
  if [ -n "$(ls -A "$run")" ] && [ ! -e "$run/.vantrel-run" ]; then
    echo "run.sh: ${run} is not empty and not a run folder of this script; set VANTREL_RUN_DIR" >&2
    exit 2
  fi
  [ ! -d "$run/desktop" ] || tools/desktop-session.sh stop "$run/desktop"
  rm -rf "$run"
fi
mkdir -p "$run/home" "$run/config" "$run/data" "$run/cache" "$run/runtime" "$run/peer"
touch "$run/.vantrel-run"
chmod 700 "$run/runtime"
run=$(cd "$run" && pwd)

# The app and the demo peer run in sessions of their own (setsid), so Ctrl-C reaches only this
# script, which then ends everything in order: the app, the demo peer, the virtual desktop, the
# test network.
app_pid='' peer_pid='' session='' bus_wrap=()
stop_pid() {  # PID SIGNAL SECONDS: stop the process group PID leads, and reap PID
  [ -n "$1" ] || return 0
  stop_group "$@"
  wait "$1" 2>/dev/null || true
}
cleanup() {
  trap '' INT TERM HUP
  cleanup_output "run.sh: stopping"
  stop_pid "$app_pid" TERM 10
  # The node answers an interrupt with its goodbyes on the network before it ends.
  stop_pid "$peer_pid" INT 5
  [ -z "$session" ] || tools/desktop-session.sh stop "$session"
  tools/testnet.sh down "$net"
  echo "run.sh: done; the run folder ${run} stays for a look (screenshot, logs, received files)"
}
trap cleanup EXIT
# Ctrl-C is the way to end a run: a clean stop then ends with status 0.
trap 'exit 0' INT
trap 'exit 143' TERM HUP

tools/testnet.sh up "$net" 2

# The user's display, when the test host can reach it (an X server on a unix socket can be
# reached from another network namespace; a display over TCP cannot).
if [ -n "${DISPLAY:-}" ] && tools/testnet.sh exec "$net" 1 xdpyinfo >/dev/null 2>&1; then
  echo "run.sh: showing the app on the display ${DISPLAY}"
  # A session bus behind an abstract socket cannot be reached from the test host either: the app
  # then gets a private one, without a notification daemon.
  if ! tools/testnet.sh exec "$net" 1 dbus-send --session --dest=org.freedesktop.DBus --print-reply \
      /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    bus_wrap=(dbus-run-session --)
  fi
else
  session=$run/desktop
  echo "run.sh: no usable display; starting a virtual desktop"
  tools/desktop-session.sh start "$session"
  eval "$(tools/desktop-session.sh env "$session")"
fi

peer_log=$run/demo-peer.log
setsid tools/testnet.sh exec "$net" 2 build/dev/cli/vantrel-cli receive --yes --name "Demo peer" --dir "$run/peer" \
  >"$peer_log" 2>&1 </dev/null &
peer_pid=$!

app_log=$run/app.log
setsid tools/testnet.sh exec "$net" 1 env HOME="$run/home" XDG_CONFIG_HOME="$run/config" XDG_DATA_HOME="$run/data" \
  XDG_CACHE_HOME="$run/cache" XDG_RUNTIME_DIR="$run/runtime" "${bus_wrap[@]}" \
  build/dev/app/vantrel >"$app_log" 2>&1 </dev/null &
app_pid=$!
echo "run.sh: the app runs on host ${net}-1 (10.99.0.1), the demo peer on host ${net}-2 (10.99.0.2)"
echo "run.sh: the app saves received files in ${run}/home/Downloads/Vantrel (its private home for this run)"
echo "run.sh: logs: ${app_log} and ${peer_log}"

# Bounded wait for the window and the ready line.
window=''
for _ in $(seq 1 300); do
  group_running "$app_pid" || break
  [ -n "$window" ] || window=$(xdotool search --name '^Vantrel$' 2>/dev/null | head -n 1 || true)
  if [ -n "$window" ] && grep -q 'Ready: ' "$app_log"; then break; fi
  sleep 0.1
done
if ! group_running "$app_pid"; then
  status=0
  wait "$app_pid" || status=$?
  app_pid=''
  echo "run.sh: the app ended at start (status ${status}); its log (${app_log}):" >&2
  tail -n 20 "$app_log" >&2
  exit 1
fi
[ -n "$window" ] || echo "run.sh: no window titled Vantrel after 30 s; see ${app_log}" >&2
grep -q 'Ready: ' "$app_log" || echo "run.sh: the app has not reported ready yet; see ${app_log}" >&2

if [ -n "$session" ]; then
  # Wait (bounded) for the app to find the demo peer, and give the window a moment to show it.
  for _ in $(seq 1 100); do
    grep -q 'Peer discovered: Demo peer' "$app_log" && break
    sleep 0.1
  done
  sleep 1
  shot=$run/screenshot.png
  import -window root "$shot"
  echo "run.sh: screenshot of the virtual desktop: ${shot}"
fi
echo "run.sh: running; Ctrl-C ends the app, the demo peer and the test network"
status=0
wait "$app_pid" || status=$?
app_pid=''
echo "run.sh: the app ended (status ${status})"
exit "$status"
