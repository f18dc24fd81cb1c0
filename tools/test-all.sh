#!/usr/bin/env bash
# test-all.sh: sets the machine up and runs every test: the dev, asan and tsan builds with
# their test presets, the fuzz targets for a bounded time, and the Windows build under Wine.
#   tools/test-all.sh                 everything
#   STAGES="dev asan" tools/test-all.sh   only those stages
set -euo pipefail
cd "$(dirname "$0")/.."

STAGES=${STAGES:-"dev asan tsan fuzz windows"}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-2}
# ccache (when installed) may reuse objects compiled in another checkout of the project.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

tools/setup.sh

failed=()
run_stage() {
  local name=$1
  shift
  echo "=== ${name}"
  local start=$SECONDS
  if "$@"; then
    echo "=== ${name}: ok ($((SECONDS - start)) s)"
  else
    echo "=== ${name}: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

build_and_test() {
  local preset=$1
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$JOBS" &&
    ctest --preset "$preset" -j "$JOBS" -LE "interop|e2e" &&
    # Tests across real network namespaces depend on timing under load (and under the
    # sanitizers); one rerun of a failed one tells a timing flake from a fault.
    ctest --preset "$preset" -j "$JOBS" -L "interop|e2e" --repeat until-pass:2
}

windows_stage() {
  # One Wine server for all the Windows tests, ended (with anything left under it) afterwards.
  tools/wine-run.sh --start
  local status=0
  build_and_test windows || status=1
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
    if ! "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$work" 2>&1 | tail -n 12; then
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

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
