#!/usr/bin/env bash
# run.sh: many small files and one large file through a delaying forwarder (see run.py).
#   sudo bench/latency/run.sh --cli build/dev/cli/vantrel-cli [--delays 0,1,5,25] [--jobs 16]
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
