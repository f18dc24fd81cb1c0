#!/usr/bin/env bash
# The Windows app under Wine beside the Linux app; see run.py. Needs root (test network).
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
