#!/usr/bin/env bash
# qt-windows.sh: builds Qt for Windows (Core, Gui, Widgets; the windows and offscreen platform
# plugins) with the MinGW-w64 cross compilers, from the qt6-base source package of Debian's own
# archive, the same version as the Linux build's Qt. The result is installed into a cache folder
# outside the work tree, keyed by version and options, and reused when present.
#   tools/qt-windows.sh            build when missing, then print the install folder
#   tools/qt-windows.sh --path     only print the install folder (nothing is built)
# VANTREL_CACHE (default /var/cache/vantrel) holds the cache; JOBS sets the build's parallelism.
# A cold build takes about 860 compilations: roughly 20-30 minutes on two cores.
set -euo pipefail

cache=${VANTREL_CACHE:-/var/cache/vantrel}
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32

# Qt's version is the one Debian's Linux Qt has, so the host tools (moc, rcc, uic) match.
version=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null | sed -E 's/^[0-9]+://; s/[-+].*//')
[ -n "$version" ] || { echo "qt-windows: qt6-base-dev is not installed (run tools/setup.sh)" >&2; exit 1; }

# Everything below shapes the build; its hash names the cache folder, so a change rebuilds.
options=(
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_SYSTEM_NAME=Windows
  -DCMAKE_C_COMPILER=${triple}-gcc-posix
  -DCMAKE_CXX_COMPILER=${triple}-g++-posix
  -DCMAKE_RC_COMPILER=${triple}-windres
  -DCMAKE_FIND_ROOT_PATH=/usr/${triple}
  -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  -DQT_HOST_PATH=/usr
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DQT_QMAKE_TARGET_MKSPEC=win32-g++
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  # precompiled headers: each module's Qt headers are parsed once instead of per source file
  -DBUILD_WITH_PCH=ON
  # bundled third-party libraries only
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_png=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_doubleconversion=OFF
  -DFEATURE_system_jpeg=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_system_libb2=OFF
  # freetype stays on: under Wine the app draws text with it (DirectWrite and GDI crash there)
  -DFEATURE_freetype=ON -DFEATURE_fontconfig=OFF
  # modules the app does not use
  -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF
  -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_testlib=OFF
  -DFEATURE_vulkan=OFF -DFEATURE_dynamicgl=OFF
  # parts of Gui and Widgets the app does not use
  -DFEATURE_graphicsview=OFF -DFEATURE_mdiarea=OFF -DFEATURE_undocommand=OFF
  -DFEATURE_undostack=OFF -DFEATURE_undogroup=OFF -DFEATURE_undoview=OFF
  -DFEATURE_calendarwidget=OFF -DFEATURE_datetimeedit=OFF -DFEATURE_lcdnumber=OFF
  -DFEATURE_dial=OFF -DFEATURE_splashscreen=OFF -DFEATURE_wizard=OFF -DFEATURE_fontdialog=OFF
  -DFEATURE_colordialog=OFF -DFEATURE_pdf=OFF -DFEATURE_movie=OFF -DFEATURE_textodfwriter=OFF
  -DFEATURE_textmarkdownreader=OFF -DFEATURE_textmarkdownwriter=OFF
  # Debian's source leaves out WinTab's header
  -DFEATURE_tabletevent=OFF
  -DFEATURE_accessibility=ON
)
# Plugins of the build that the app never loads, left out of the build and the install (the
# Direct2D one alone repeats some 60 compilations of the Windows plugin).
skipped=(src/plugins/platforms/direct2d src/plugins/platforms/minimal src/plugins/styles/windowsvista)
key=$(printf '%s\n' "$version" "${options[@]}" "${skipped[@]}" | sha256sum | cut -c1-12)
prefix="$cache/qt-windows-$version-$key"

if [ "${1:-}" = --path ]; then echo "$prefix"; exit 0; fi
if [ -e "$prefix/.complete" ]; then echo "$prefix"; exit 0; fi

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
mkdir -p "$cache" 2>/dev/null || $SUDO mkdir -p "$cache"
# One build at a time: a second run (another checkout's tests) waits for the first and uses it.
[ -w "$cache" ] || $SUDO chmod 1777 "$cache"
exec 9>>"$cache/.lock-$key"
flock 9
if [ -e "$prefix/.complete" ]; then echo "$prefix"; exit 0; fi
work="$cache/work-$version-$key"
# A work folder left by an interrupted build (a stopped run) is taken up where it stopped.
if [ ! -e "$work/build/build.ninja" ]; then
  $SUDO rm -rf "$work"
  $SUDO mkdir -p "$work"
fi
[ "$(id -u)" = 0 ] || $SUDO chown -R "$(id -u):$(id -g)" "$work"
start=$SECONDS

# The source package comes from the archive the machine already uses.
# shellcheck source=tools/deb-src.sh
source "$(dirname "$0")/deb-src.sh"
ensure_deb_src "qt6-base=$(dpkg-query -W -f='${Version}' qt6-base-dev)"

if [ ! -e "$work/build/build.ninja" ]; then
echo "qt-windows: fetching the qt6-base source"
(cd "$work" && apt-get source --download-only -q "qt6-base=$(dpkg-query -W -f='${Version}' qt6-base-dev)" >/dev/null)
dsc=$(ls "$work"/qt6-base_*.dsc)
dpkg-source --no-check -x "$dsc" "$work/src" >/dev/null

echo "qt-windows: configuring Qt $version for Windows"
cmake -S "$work/src" -B "$work/build" -G Ninja -Wno-dev "${options[@]}" \
  -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/configure.log" 2>&1 ||
  { tail -n 40 "$work/configure.log" >&2; exit 1; }
fi
# Every folder of the build but the skipped ones (and the folders above them, whose own
# targets are only their sub-folders').
targets=()
while read -r folder; do
  keep=true
  for skip in "${skipped[@]}"; do
    case "$skip/" in "$folder"/*) keep=false ;; esac
    case "$folder/" in "$skip"/*) keep=false ;; esac
  done
  $keep && targets+=("$folder/all")
done < <(ninja -C "$work/build" -t targets all | sed -nE 's@^(.*)/all: phony$@\1@p')
for skip in "${skipped[@]}"; do : >"$work/build/$skip/cmake_install.cmake"; done
echo "qt-windows: building (${#targets[@]} folders, $jobs jobs)"
ninja -C "$work/build" -j "$jobs" Platform "${targets[@]}" >>"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { tail -n 40 "$work/install.log" >&2; exit 1; }
# The source package's licence texts travel with the binaries.
mkdir -p "$prefix/licenses"
cp -r "$work/src/LICENSES/." "$prefix/licenses/" 2>/dev/null || true
cp "$work/src/debian/copyright" "$prefix/licenses/debian-copyright" 2>/dev/null || true
touch "$prefix/.complete"
rm -rf "$(readlink -f "$work")" "$work"
echo "qt-windows: Qt for Windows built in $((SECONDS - start)) s" >&2
echo "$prefix"
