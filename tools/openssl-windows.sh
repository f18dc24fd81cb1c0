#!/usr/bin/env bash
# openssl-windows.sh: builds OpenSSL for Windows (libssl and libcrypto as static libraries, with
# their headers) with the MinGW-w64 cross compilers, from the openssl source package of Debian's
# own archive (its newest version there, Debian's patches applied). The result is installed into
# a cache folder outside the work tree, keyed by version and options, and reused when present.
#   tools/openssl-windows.sh            build when missing, then print the install folder
#   tools/openssl-windows.sh --path     only print the install folder (nothing is built)
# VANTREL_CACHE (default /var/cache/vantrel) holds the cache; JOBS sets the build's parallelism.
# A cold build takes about 700 compilations: some 6 minutes of processor time (28 minutes at the
# lowest priority on two cores shared with four other builds).
#
# The library is cut down to what the program's channel uses (TLS 1.3 with AES-GCM or
# ChaCha20-Poly1305, X25519 or P-256 key exchange, Ed25519 or ECDSA P-256 certificates, SHA-256,
# self-signed X.509) and can load nothing at run time: no engines, no provider modules, no DSO
# support, and no configuration file read on its own. OPENSSLDIR, where OpenSSL would look for its
# configuration and certificates, is fixed to a folder below "C:\Program Files", which only
# administrators can create or change, so that no user can plant a file that another user's
# process would read (a folder like C:\usr\local\ssl could be made by anyone).
set -euo pipefail

cache=${VANTREL_CACHE:-/var/cache/vantrel}
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
here=$(cd "$(dirname "$0")" && pwd)

# Everything below shapes the build; its hash names the cache folder, so a change rebuilds.
options=(
  mingw64 --cross-compile-prefix=${triple}- CC=gcc-posix
  no-shared no-tests
  # nothing loaded at run time
  no-autoload-config no-engine no-dso no-module no-legacy no-deprecated
  # protocols the program does not speak
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-srp no-srtp no-nextprotoneg no-sctp no-comp
  # algorithms no TLS 1.3 session of the program uses
  no-aria no-bf no-blake2 no-camellia no-cast no-des no-dsa no-idea no-md4 no-mdc2 no-ocb
  no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4
  no-whirlpool no-ec2m no-gost
  # formats and services of the library the program does not use
  no-cms no-cmp no-ct no-ocsp no-ts no-rfc3779 no-ui-console no-async
)
# The folders the library would read its configuration, engines and provider modules from, as
# Windows paths (Configure would take "C:/..." for a path relative to the install folder, so they
# are given to make instead).
openssldir="C:/Program Files/Common Files/Vantrel-SSL"
dirs=(OPENSSLDIR="$openssldir" ENGINESDIR="$openssldir/engines-3" MODULESDIR="$openssldir/ossl-modules")
key=$(printf '%s\n' "${options[@]}" "${dirs[@]}" | sha256sum | cut -c1-12)

# The version: the newest one already built into the cache; else the newest source of Debian's
# archive that can be fetched (its mirrors drop a security update's sources now and then while
# the package lists still name them). A newer source is taken up once the cache's build is removed.
print_built() {
  local built
  built=$(ls -d "$cache"/openssl-windows-*-"$key"/.complete 2>/dev/null | sort -V | tail -n 1 || true)
  [ -n "$built" ] && dirname "$built"
}
print_built && exit 0
source_versions() {
  apt-cache showsrc openssl 2>/dev/null | sed -nE 's/^Version: (.*)/\1/p' | sort -rV
}
if [ "${1:-}" = --path ]; then
  echo "$cache/openssl-windows-$(source_versions | head -n 1 | grep . || echo unknown)-$key"
  exit 0
fi

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
# shellcheck source=tools/deb-src.sh
source "$here/deb-src.sh"
ensure_deb_src openssl
mkdir -p "$cache" 2>/dev/null || $SUDO mkdir -p "$cache"
# One build at a time: a second run (another checkout's tests) waits for the first and uses it.
[ -w "$cache" ] || $SUDO chmod 1777 "$cache"
exec 9>>"$cache/.lock-openssl-$key"
flock 9
print_built && exit 0
work="$cache/work-openssl-$key"
# A work folder left by an interrupted build (a stopped run) is taken up where it stopped.
if [ ! -e "$work/src/Makefile" ]; then
  $SUDO rm -rf "$work"
  $SUDO mkdir -p "$work"
fi
[ "$(id -u)" = 0 ] || $SUDO chown -R "$(id -u):$(id -g)" "$work"
start=$SECONDS

if [ ! -e "$work/src/Makefile" ]; then
  echo "openssl-windows: fetching the openssl source"
  version=""
  for candidate in $(source_versions); do
    if (cd "$work" && apt-get source --download-only -q "openssl=$candidate" >/dev/null 2>&1); then
      version=$candidate
      break
    fi
    rm -f "$work"/openssl_*
  done
  [ -n "$version" ] || { echo "openssl-windows: no openssl source could be fetched" >&2; exit 1; }
  dpkg-source --no-check -x "$work/openssl_$version.dsc" "$work/src" >/dev/null
  echo "$version" >"$work/version"
  echo "openssl-windows: configuring OpenSSL $version for Windows"
  prefix="$cache/openssl-windows-$version-$key"
  (cd "$work/src" && ./Configure "${options[@]}" --prefix="$prefix" --libdir=lib) >"$work/configure.log" 2>&1 ||
    { tail -n 40 "$work/configure.log" >&2; rm -f "$work/src/Makefile"; exit 1; }
fi
version=$(cat "$work/version")
prefix="$cache/openssl-windows-$version-$key"
echo "openssl-windows: building ($jobs jobs)"
make -C "$work/src" -j "$jobs" "${dirs[@]}" build_libs >>"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; exit 1; }
# Libraries, headers and pkg-config files only (no programs, no manual pages).
make -C "$work/src" "${dirs[@]}" install_dev >"$work/install.log" 2>&1 ||
  { tail -n 40 "$work/install.log" >&2; exit 1; }
# The source package's licence texts travel with the binaries.
mkdir -p "$prefix/licenses"
cp "$work/src/LICENSE.txt" "$prefix/licenses/" 2>/dev/null || true
cp "$work/src/debian/copyright" "$prefix/licenses/debian-copyright" 2>/dev/null || true
touch "$prefix/.complete"
rm -rf "$(readlink -f "$work")" "$work"
echo "openssl-windows: OpenSSL for Windows built in $((SECONDS - start)) s" >&2
echo "$prefix"
