#!/usr/bin/env bash
# run.sh: benchmarks of a receiving node under hostile load and over a long run (see run.py).
#   sudo bench/receiver/run.sh --cli build/dev/cli/vantrel-cli siege|soak [options]
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
