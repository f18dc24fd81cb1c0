#!/usr/bin/env bash
# Transfer benchmarks over loopback with files on tmpfs (/dev/shm); not part of pass/fail.
#
#   bench/transfer/run.sh [BUILD_DIR]     (default build/dev; needs socat)
#
# Prints, each on its own line at the end, side by side with its baseline from the same run:
#   throughput  one 2 GiB file, FileSender -> FileReceiverServer vs socat -u -b 262144
#   small_files 10,000 files of 4 KiB as one batch (consent once, the rest by the batch rule)
#   memory      peak RSS of receiver and sender for a 4 GiB file minus their peak for 1 MiB
# RUNS (default 5) sets the repetitions; the median is reported. The machine's noise is large
# (the same copy varies by 2x from run to run), so use 7 or more for figures worth quoting.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/dev}
BIN=$BUILD/bench/transfer/vantrel-bench-transfer
RUNS=${RUNS:-5}
[ -x "$BIN" ] || { echo "build first: cmake --build --preset dev --target vantrel-bench-transfer" >&2; exit 2; }
command -v socat >/dev/null || { echo "socat is missing (tools/setup.sh installs it)" >&2; exit 2; }

WORK=$(mktemp -d /dev/shm/vantrel-bench.XXXXXX)
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# vantrel_transfer MODE SOURCE FILES -> seconds; sets RX_RSS and TX_RSS (KiB)
vantrel_transfer() {
  local mode=$1 source=$2 files=$3 out="$WORK/out" port_file="$WORK/port"
  rm -rf "$out" "$port_file"
  mkdir -p "$out"
  "$BIN" receive "$out" "$files" "$port_file" >"$WORK/rx.log" 2>&1 &
  local rx=$!
  for _ in $(seq 1 200); do [ -s "$port_file" ] && break; sleep 0.05; done
  local port start end
  port=$(cat "$port_file")
  start=$(now)
  "$BIN" "$mode" 127.0.0.1 "$port" "$source" >"$WORK/tx.log" 2>&1
  wait "$rx"
  end=$(now)
  RX_RSS=$(awk '/peak_rss_kib/ {print $2}' "$WORK/rx.log")
  TX_RSS=$(awk '/peak_rss_kib/ {print $2}' "$WORK/tx.log")
  rm -rf "$out"
  echo "$end - $start" | bc -l
}

socat_transfer() {
  local source=$1 port=47999
  rm -f "$WORK/socat.out"
  socat -u -b 262144 "TCP-LISTEN:${port},bind=127.0.0.1,reuseaddr" "OPEN:$WORK/socat.out,creat,trunc" &
  local rx=$!
  sleep 0.2
  local start end
  start=$(now)
  socat -u -b 262144 "OPEN:${source}" "TCP:127.0.0.1:${port}"
  wait "$rx"
  end=$(now)
  rm -f "$WORK/socat.out"
  echo "$end - $start" | bc -l
}

echo "preparing files in $WORK"
head -c $((2 * 1024 * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
mkdir -p "$WORK/small"
for i in $(seq 1 10000); do head -c 4096 /dev/urandom >"$WORK/small/f$(printf %05d "$i").bin"; done 2>/dev/null

# One uncounted round first: the first transfer after the file is written is the slowest for
# either program. Then the two alternate which goes first, so neither always meets the other's
# freed pages.
vantrel_transfer send "$WORK/big.bin" 1 >/dev/null
socat_transfer "$WORK/big.bin" >/dev/null
ours=() theirs=()
for r in $(seq 1 "$RUNS"); do
  if [ $((r % 2)) -eq 1 ]; then
    ours+=("$(vantrel_transfer send "$WORK/big.bin" 1)")
    theirs+=("$(socat_transfer "$WORK/big.bin")")
  else
    theirs+=("$(socat_transfer "$WORK/big.bin")")
    ours+=("$(vantrel_transfer send "$WORK/big.bin" 1)")
  fi
  echo "run $r: vantrel ${ours[-1]} s, socat ${theirs[-1]} s"
done
t_ours=$(printf '%s\n' "${ours[@]}" | median)
t_socat=$(printf '%s\n' "${theirs[@]}" | median)

small=()
for r in $(seq 1 "$RUNS"); do
  small+=("$(vantrel_transfer batch "$WORK/small" 10000)")
  echo "run $r: 10,000 small files in ${small[-1]} s"
done
t_small=$(printf '%s\n' "${small[@]}" | median)
rm -rf "$WORK/small"

head -c $((1024 * 1024)) /dev/urandom >"$WORK/one_mib.bin"
vantrel_transfer send "$WORK/one_mib.bin" 1 >/dev/null
rx_small=$RX_RSS tx_small=$TX_RSS
rm -f "$WORK/big.bin"
head -c $((4 * 1024 * 1024 * 1024)) /dev/zero >"$WORK/four_gib.bin"
vantrel_transfer send "$WORK/four_gib.bin" 1 >/dev/null
rx_big=$RX_RSS tx_big=$TX_RSS

gib=2
echo
printf 'throughput: vantrel %.0f MiB/s (%.2f s), socat %.0f MiB/s (%.2f s), ratio %.2f (target >= 1.0)\n' \
  "$(echo "$gib * 1024 / $t_ours" | bc -l)" "$t_ours" "$(echo "$gib * 1024 / $t_socat" | bc -l)" "$t_socat" \
  "$(echo "$t_socat / $t_ours" | bc -l)"
printf 'small_files: %.0f files/s (10,000 x 4 KiB in %.2f s; target >= 3000)\n' \
  "$(echo "10000 / $t_small" | bc -l)" "$t_small"
printf 'memory: receiver peak %d KiB (4 GiB) vs %d KiB (1 MiB), %+d KiB; sender peak %d KiB vs %d KiB, %+d KiB (target <= 8192 KiB each)\n' \
  "$rx_big" "$rx_small" "$((rx_big - rx_small))" "$tx_big" "$tx_small" "$((tx_big - tx_small))"
