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
