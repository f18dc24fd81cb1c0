#!/usr/bin/env bash
# run.sh: sets up a fresh machine, builds Vantrel and runs a receiving node that announces
# itself and accepts what peers send (Ctrl-C stops it).
#
# By default the node runs on host run-1 of the private test network (tools/testnet.sh), so its
# multicast DNS stays off the machine's real interfaces; a second host, run-2, is there to send
# from:  tools/testnet.sh exec run 2 build/dev/cli/vantrel-cli send <name or 10.99.0.1:PORT> FILE
# On a real LAN run the program directly instead:  build/dev/cli/vantrel-cli receive
# Extra arguments go to `vantrel-cli receive` (for example --name NAME, --dir DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target vantrel-cli

tools/testnet.sh up run 2
trap 'tools/testnet.sh down run' EXIT
dir=${VANTREL_RUN_DIR:-/tmp/vantrel-run/Downloads}
echo "run.sh: receiving into ${dir} on 10.99.0.1 (host run-1); Ctrl-C stops"
tools/testnet.sh exec run 1 build/dev/cli/vantrel-cli receive --yes --dir "$dir" "$@" &
node=$!
# Ctrl-C (or a stop signal sent to the whole process group) reaches the node itself, which says
# its goodbyes and ends; this script only waits for that before it takes the network down. (A
# second signal would make the node end at once, so none is passed on.)
trap ':' INT TERM
status=0
wait "$node" || status=$?
while kill -0 "$node" 2>/dev/null; do wait "$node" || status=$?; done
exit "$status"
