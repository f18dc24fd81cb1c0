# process-group.sh: sourced by the tools that start helper programs in process groups of their own
# shellcheck shell=bash
# (desktop-session.sh, run.sh).

# group_running PGID: true while a process of the group runs (ended ones may linger as zombies
# until whoever inherited them reaps them, and do not count).
group_running() {
  ps -A -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

# stop_group PGID SIGNAL SECONDS: sends SIGNAL to the process group, gives it SECONDS to end, then
# kills what is left of it.
stop_group() {
  local pgid=$1 signal=$2 tries=$(($3 * 10))
  kill "-$signal" -- "-$pgid" 2>/dev/null || return 0
  while group_running "$pgid" && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  kill -KILL -- "-$pgid" 2>/dev/null || true
}

# survive_unread_output: for scripts with an EXIT trap that cleans up. Run as `tools/x.sh | tee
# log`, a Ctrl-C ends the reader as well, and the script's next write would kill it (SIGPIPE)
# before its clean-up. After this call such a write fails instead, and the script exits through
# its EXIT trap, which should start with cleanup_output.
survive_unread_output() {
  trap 'exit 141' PIPE
}

# cleanup_output MESSAGE: the first step of an EXIT trap. Writes MESSAGE; when nobody reads the
# standard output any more, the rest of the clean-up writes to standard error instead, or
# nowhere when that has no reader either, so that neither the script nor the tools it calls
# die of a broken pipe half-way.
cleanup_output() {
  trap '' PIPE
  { printf '%s\n' "$1"; } 2>/dev/null && return 0
  exec 1>&2
  { printf '%s\n' "$1"; } 2>/dev/null || exec 1>/dev/null 2>&1
}
