#!/usr/bin/env bash
# desktop-session.sh: a private virtual desktop for running and testing the desktop app without a
# screen: an X server (Xvfb), a window manager (openbox), a tray host (trayer), a D-Bus session
# bus of its own, a notification daemon on it (dunst) and the accessibility bus (at-spi), so that
# tests can find the app's controls by their accessible names through pyatspi.
#
#   tools/desktop-session.sh start DIR [WIDTHxHEIGHT]   start one; its state and logs live in DIR
#                                                       (created; default size 1280x800)
#   tools/desktop-session.sh env DIR                    its variables as shell exports:
#                                                         eval "$(tools/desktop-session.sh env DIR)"
#   tools/desktop-session.sh stop DIR                   end everything it started (safe to repeat)
#
# The variables: DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and
# QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 (Qt then serves its widgets on the accessibility bus, which
# it finds through org.a11y.Bus on the session bus; pyatspi finds it the same way or through the
# AT_SPI_BUS property of the root window). AT_SPI_BUS_ADDRESS is deliberately not set: Qt 6.4
# never turns its accessibility bridge on when it is.
# Every socket is a file under DIR or /tmp/.X11-unix, so a program started in a network namespace
# of tools/testnet.sh (`tools/testnet.sh exec TAG N env ... PROGRAM`) reaches the display and both
# buses as well. Logs: DIR/log/*.log. `start` returns once every part is up (or fails after
# ending what it had started); each wait is bounded.
set -euo pipefail
# shellcheck source=tools/process-group.sh
. "$(dirname "${BASH_SOURCE[0]}")/process-group.sh"

usage() {
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# wait_until SECONDS WHAT COMMAND...: polls COMMAND every 0.1 s until it succeeds.
wait_until() {
  local limit=$1 what=$2 tries
  shift 2
  tries=$((limit * 10))
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      echo "desktop-session: ${what} did not come up within ${limit} s (logs in ${dir}/log)" >&2
      return 1
    fi
    sleep 0.1
  done
}

# spawn NAME COMMAND...: starts COMMAND in a process group of its own (so that stop ends it with
# whatever it spawned, and a Ctrl-C meant for the caller does not reach it) and records its id.
spawn() {
  local name=$1
  shift
  setsid sh -c 'echo $$ >"$0"; exec "$@"' "$dir/pid.$name" "$@" >"$dir/log/$name.log" 2>&1 </dev/null &
  wait_until 5 "$name" test -s "$dir/pid.$name"
  echo "$name" >>"$dir/started"
}

alive() { kill -0 "$(cat "$dir/pid.$1")" 2>/dev/null; }

bus_has() {  # NAME: true when NAME has an owner on the session bus
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

stop_session() {
  [ -f "$dir/started" ] || return 0
  local name pid
  # In reverse order of start: clients first, the X server last.
  for name in $(tac "$dir/started"); do
    pid=$(cat "$dir/pid.$name" 2>/dev/null || true)
    [ -n "$pid" ] || continue
    stop_group "$pid" TERM 3
    rm -f "$dir/pid.$name"
  done
  rm -f "$dir/started" "$dir/env"
}

start_session() {
  local size=$1 display auth cookie a11y
  mkdir -p "$dir/log" "$dir/runtime" "$dir/cache" "$dir/config"
  chmod 700 "$dir/runtime"
  [ ! -f "$dir/started" ] || { echo "desktop-session: ${dir} already runs a session" >&2; exit 1; }
  : >"$dir/started"
  # A part that does not come up ends the parts started before it.
  trap 'stop_session' EXIT

  # The helpers keep their caches and settings in DIR, never in the user's home.
  export XDG_RUNTIME_DIR=$dir/runtime XDG_CACHE_HOME=$dir/cache XDG_CONFIG_HOME=$dir/config

  # X server: it picks a free display number itself and writes it once it accepts clients.
  auth=$dir/Xauthority
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  : >"$auth"
  xauth -q -f "$auth" add :0 . "$cookie" 2>/dev/null || true
  rm -f "$dir/display"
  spawn xvfb sh -c 'exec Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp -auth "$2" 3>"$3"' \
    xvfb "${size}x24" "$auth" "$dir/display"
  wait_until 10 "Xvfb" grep -q '[0-9]' "$dir/display"
  display=:$(tr -dc '0-9' <"$dir/display")
  # The cookie goes under the display's own number now that it is known.
  xauth -q -f "$auth" remove :0 2>/dev/null || true
  xauth -q -f "$auth" add "$display" . "$cookie"
  export DISPLAY=$display XAUTHORITY=$auth
  wait_until 10 "the X display ${display}" xdpyinfo

  # Session bus on a socket file (an abstract socket would not be seen from a network namespace).
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus
  rm -f "$dir/bus"
  spawn dbus dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
  wait_until 10 "the session bus" bus_has org.freedesktop.DBus

  spawn openbox openbox --sm-disable
  wait_until 10 "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
  # A dark desktop like the app's (after openbox, which paints the root window when it starts).
  xsetroot -solid '#1e1e2e' 2>/dev/null || true

  # The tray host along the top edge, in the app's dark colour. Its width is fixed, so that an
  # icon's place on the screen stays when others come and go (Wine's shell does not follow its
  # icon when the panel moves it, and then takes clicks for somewhere else).
  spawn trayer trayer --edge top --align right --widthtype pixel --width 120 --height 28 \
    --transparent true --tint 0x1e1e2e --alpha 0 --SetDockType true --SetPartialStrut true
  wait_until 10 "trayer" sh -c 'xprop -root _NET_CLIENT_LIST | grep -q "window id"'

  spawn dunst dunst
  wait_until 10 "dunst" bus_has org.freedesktop.Notifications

  # Accessibility bus: the launcher puts its socket under XDG_RUNTIME_DIR; the registry daemon
  # runs on that bus. Both are started here rather than on demand so that stop ends them.
  spawn atspi /usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1
  wait_until 10 "the accessibility bus" bus_has org.a11y.Bus
  a11y=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress | tr -d ' \n')
  [ -n "$a11y" ] || { echo "desktop-session: no accessibility bus address" >&2; return 1; }
  AT_SPI_BUS_ADDRESS=$a11y spawn registryd /usr/libexec/at-spi2-registryd
  A11Y=$a11y wait_until 10 "the accessibility registry" sh -c \
    'DBUS_SESSION_BUS_ADDRESS=$A11Y dbus-send --session --print-reply --dest=org.freedesktop.DBus \
       /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.a11y.atspi.Registry | grep -q "boolean true"'

  for name in xvfb dbus openbox trayer dunst atspi registryd; do
    alive "$name" || { echo "desktop-session: ${name} ended at start (see ${dir}/log/${name}.log)" >&2; return 1; }
  done
  {
    printf 'export DISPLAY=%q\n' "$DISPLAY"
    printf 'export XAUTHORITY=%q\n' "$XAUTHORITY"
    printf 'export DBUS_SESSION_BUS_ADDRESS=%q\n' "$DBUS_SESSION_BUS_ADDRESS"
    printf 'export XDG_RUNTIME_DIR=%q\n' "$XDG_RUNTIME_DIR"
    printf 'export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1\n'
  } >"$dir/env"
  trap - EXIT
  echo "desktop-session: ${DISPLAY} ready (${size}), state in ${dir}" >&2
}

[ $# -ge 2 ] || usage
cmd=$1
if [ "$cmd" = start ]; then mkdir -p "$2"; fi
if [ ! -d "$2" ]; then
  [ "$cmd" = stop ] && exit 0
  echo "desktop-session: no session runs in $2" >&2
  exit 1
fi
dir=$(cd "$2" && pwd)
case "$cmd" in
  start) start_session "${3:-1280x800}" ;;
  env)
    [ -f "$dir/env" ] || { echo "desktop-session: no session runs in ${dir}" >&2; exit 1; }
    cat "$dir/env"
    ;;
  stop) stop_session ;;
  *) usage ;;
esac
