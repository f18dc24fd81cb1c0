#!/usr/bin/env bash
# setup.sh: installs the Debian packages that building, running and testing Vantrel need.
# Idempotent and quick: apt runs only when a package is missing.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build ccache pkg-config g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the encrypted channel (TLS 1.3)
  libssl-dev
  # desktop app
  qt6-base-dev qt6-base-dev-tools libdbus-1-dev
  # Windows cross build, run under Wine
  g++-mingw-w64-x86-64 wine wine64
  # the Windows fonts that Wine itself provides (the default face of its dialogs among them)
  fonts-wine
  # a monochrome emoji face, which Qt's FreeType engine under Wine draws (it cannot draw colour ones)
  fonts-symbola
  # test network, real mDNS peers, baselines
  iproute2 avahi-daemon avahi-utils python3-zeroconf python3-dbus dbus socat procps psmisc bc
  # the key hashes and the host in the middle of the pairing tests
  openssl
  # screens, fonts, notifications, a window manager and a tray host for the desktop app
  xvfb xauth imagemagick dunst libnotify-bin openbox trayer xdotool x11-utils x11-xserver-utils
  fonts-noto-color-emoji fonts-noto-cjk qt6-translations-l10n
  # the accessibility bus, through which end-to-end tests find the app's controls
  at-spi2-core python3-pyatspi
  # locales for the Windows app's language under Wine
  locales
  # the Debian package's checks, and the Windows installer's compiler
  lintian appstream desktop-file-utils nsis
)

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
APT_LOCK_WAIT=${APT_LOCK_WAIT:-900}
APT_WAIT=(-o "DPkg::Lock::Timeout=${APT_LOCK_WAIT}")
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # Another apt or dpkg (a machine's automatic updates at boot) may hold the package manager's
  # lock: apt waits for it, up to APT_LOCK_WAIT seconds, and says so, instead of failing at once.
  echo "setup: apt waits up to ${APT_LOCK_WAIT} s for another apt or dpkg to finish"
  $SUDO apt-get "${APT_WAIT[@]}" update -q
  # Keep package scripts from starting services (avahi-daemon on the real interfaces above all).
  policy=/usr/sbin/policy-rc.d
  restore_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
    restore_policy=true
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${APT_WAIT[@]}" install -y -q --no-install-recommends "${missing[@]}"
  if $restore_policy; then $SUDO rm -f "$policy"; fi
fi
# The locales the app's screens are looked at in: Wine takes a Windows program's language from
# them, and only when they exist.
for locale in en_US ja_JP; do
  if ! locale -a 2>/dev/null | grep -qix "${locale}.utf-\?8"; then
    ${SUDO:-} localedef -i "$locale" -f UTF-8 "${locale}.UTF-8" || echo "setup: could not make the ${locale}.UTF-8 locale" >&2
  fi
done
# avahi-daemon must not start on the machine's own interfaces; tests start their own inside
# namespaces with a private configuration.
if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled avahi-daemon >/dev/null 2>&1; then
  systemctl disable --now avahi-daemon.socket avahi-daemon.service >/dev/null 2>&1 || true
fi
# Stop any avahi-daemon that runs in the machine's own network namespace (the package's
# start-up may have launched one); daemons inside test namespaces belong to running tests.
for pid in $(pgrep -x avahi-daemon 2>/dev/null || true); do
  [ -z "$(ip netns identify "$pid" 2>/dev/null)" ] && kill "$pid" 2>/dev/null || true
done
echo "setup: done"
