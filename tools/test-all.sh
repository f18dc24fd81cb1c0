#!/usr/bin/env bash
# test-all.sh: sets the machine up and runs every test: the dev, asan and tsan builds with
# their test presets, the fuzz targets for a bounded time, and the Windows build under Wine.
#   tools/test-all.sh                 everything
#   STAGES="dev asan" tools/test-all.sh   only those stages
# Its last two lines are the count of every test it ran ("N passed, M failed": each ctest run's
# tests, each fuzz target as one) and the verdict ("all stages passed" or "FAILED stages: ...").
set -euo pipefail
cd "$(dirname "$0")/.."

STAGES=${STAGES:-"dev asan tsan fuzz windows"}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-2}
# ccache (when installed) may reuse objects compiled in another checkout of the project.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

tools/setup.sh

# Qt for Windows takes 20-30 minutes to build the first time. It starts now, at the lowest
# priority, on what the other stages leave of the processors (their tests spend much of their
# time waiting on the network); the Windows stage then waits for it, or builds what is missing.
# shellcheck source=tools/process-group.sh
source tools/process-group.sh
# OpenSSL for Windows (about 6 minutes of processor time: 28 minutes at the lowest priority beside
# four other builds on two cores) is built the same way, beside it.
qt_group=""
openssl_group=""
qt_log=""
openssl_log=""
stop_builds() {
  [ -z "$qt_group" ] || stop_group "$qt_group" TERM 10
  [ -z "$openssl_group" ] || stop_group "$openssl_group" TERM 10
  rm -f "$qt_log" "$openssl_log"
}
trap stop_builds EXIT
if [[ " $STAGES " == *" windows "* ]] && grep -q '"name": "windows"' CMakePresets.json; then
  if [ ! -e "$(tools/qt-windows.sh --path)/.complete" ]; then
    qt_log=$(mktemp)
    setsid nice -n 19 tools/qt-windows.sh >"$qt_log" 2>&1 &
    qt_group=$!
  fi
  if [ ! -e "$(tools/openssl-windows.sh --path)/.complete" ]; then
    openssl_log=$(mktemp)
    setsid nice -n 19 tools/openssl-windows.sh >"$openssl_log" 2>&1 &
    openssl_group=$!
  fi
fi

failed=()
tests_passed=0
tests_failed=0
run_stage() {
  local name=$1
  shift
  echo "=== ${name}"
  local start=$SECONDS failed_before=$tests_failed
  if "$@"; then
    echo "=== ${name}: ok ($((SECONDS - start)) s)"
  else
    echo "=== ${name}: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
    # A stage that failed before any test could fail (configure, build, Wine) still counts.
    [ "$tests_failed" -gt "$failed_before" ] || tests_failed=$((tests_failed + 1))
  fi
}

# Runs ctest with the given arguments and adds its tests to the totals, from its summary line
# "P% tests passed, F tests failed out of T" (with --repeat a test counts once, by its last try).
# A ctest that fails without that line (it crashed or was killed) counts as one failed test.
count_ctest() {
  local log status=0 summary total bad
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log" || status=$?
  summary=$(grep -E '^[0-9]+% tests? passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  if [ -n "$summary" ]; then
    bad=$(sed -E 's/^[0-9]+% tests? passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    tests_passed=$((tests_passed + total - bad))
    tests_failed=$((tests_failed + bad))
  elif [ "$status" -ne 0 ]; then
    tests_failed=$((tests_failed + 1))
  fi
  return "$status"
}

# Runs the tests of PRESET that carry one of LABELS (a ctest label regex), or says that the build
# has none (the Windows build has no network tests) instead of letting ctest report "no tests".
count_labelled() {
  local preset=$1 labels=$2
  shift 2
  if ! ctest --preset "$preset" -N -L "$labels" | grep -qE '^Total Tests: [1-9]'; then
    echo "--- ${preset}: no tests labelled ${labels} in this build"
    return 0
  fi
  count_ctest --preset "$preset" -L "$labels" "$@"
}

build_and_test() {
  local preset=$1
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$JOBS" || return 1
  local status=0 unit_repeat=()
  # Under Wine a test process now and then stalls or fails to start on a loaded machine; there
  # one rerun of a failed unit test tells that from a fault, which fails both times.
  [ "$preset" != windows ] || unit_repeat=(--repeat until-pass:2)
  count_ctest --preset "$preset" -j "$JOBS" -LE "interop|e2e" "${unit_repeat[@]}" || status=1
  # Tests across real network namespaces depend on timing under load (and under the
  # sanitizers); one rerun of a failed one tells a timing flake from a fault.
  count_labelled "$preset" "interop|e2e" -j "$JOBS" --repeat until-pass:2 || status=1
  return $status
}

windows_stage() {
  # Qt for Windows, built once into its cache folder (20-30 minutes the first time): the build
  # started in the background is waited for; should it have failed, this one says why.
  if [ -n "$qt_group" ]; then
    wait "$qt_group" || { echo "windows: the background build of Qt failed:"; tail -n 20 "$qt_log"; }
  fi
  tools/qt-windows.sh >/dev/null || return 1
  if [ -n "$openssl_group" ]; then
    wait "$openssl_group" || { echo "windows: the background build of OpenSSL failed:"; tail -n 20 "$openssl_log"; }
  fi
  tools/openssl-windows.sh >/dev/null || return 1
  # One Wine server for all the Windows tests, ended (with anything left under it) afterwards.
  tools/wine-run.sh --start
  local status=0
  build_and_test windows || status=1
  # The desktop app must be part of the Windows build, not quietly left out.
  [ -f build/windows/app/vantrel.exe ] || { echo "windows: vantrel.exe was not built"; status=1; }
  tools/wine-run.sh --stop
  return $status
}

fuzz_stage() {
  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$JOBS" || return 1
  local ok=0
  for target in build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    local name corpus work
    name=$(basename "$target")
    corpus="fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    echo "--- ${name} for ${FUZZ_SECONDS} s"
    if "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$work" 2>&1 | tail -n 12; then
      tests_passed=$((tests_passed + 1))
    else
      tests_failed=$((tests_failed + 1))
      ok=1
    fi
    rm -rf "$work"
  done
  return $ok
}

for stage in $STAGES; do
  case "$stage" in
    dev | asan | tsan) run_stage "$stage" build_and_test "$stage" ;;
    fuzz) run_stage fuzz fuzz_stage ;;
    windows)
      if grep -q '"name": "windows"' CMakePresets.json; then
        run_stage windows windows_stage
      fi
      ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done

echo "${tests_passed} passed, ${tests_failed} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
