#!/usr/bin/env bash
# run.sh: the desktop app benchmark (see run.py for what is measured and how).
#   bench/app/run.sh --build build/dev [--rounds 5] [--batch-rounds 3] [--only startup|idle|big|batch]
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
