#!/usr/bin/env bash
# run.sh: the vantrel-cli send benchmark against tar | socat (see run.py for what is timed).
#   sudo bench/cli/run.sh --cli build/dev/cli/vantrel-cli [--rounds 3]
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
