#!/usr/bin/env bash
# Runs a command beside N processes that keep a core busy each, as CI's busy
# machine does, and stops them afterwards whatever the command's outcome:
#   bash scripts/cpu-hogs.sh [N] -- COMMAND [ARGUMENT...]
#   bash scripts/cpu-hogs.sh 2 -- ctest --test-dir build-test -R StdoutLog
# N defaults to the number of cores. The hogs are stress-ng's CPU workers when
# stress-ng is installed, else shell busy loops; they run at the script's own
# priority (normal, unless the script itself was started with nice). The
# script exits with the command's status (128 + the signal's number when it
# was stopped by one) and stops the hogs on every way out: the command's end,
# Ctrl+C (which reaches the command too), SIGTERM or SIGHUP (sent to the script
# alone, they take effect once the command has ended, as in any shell script),
# and even SIGKILL (a watchdog ends them within a second once the script has
# gone).
set -u

usage() {
  echo "usage: bash scripts/cpu-hogs.sh [N] -- COMMAND [ARGUMENT...]" >&2
  exit 2
}

hogs=$(nproc)
if [[ $# -gt 0 && $1 != -- ]]; then
  hogs=$1
  shift
fi
[[ $hogs =~ ^[0-9]+$ ]] || usage
[[ $# -gt 0 && $1 == -- ]] || usage
shift
[[ $# -gt 0 ]] || usage

pids=()

# Stops every hog (and the watchdog); safe to call more than once.
stop_hogs() {
  [[ ${#pids[@]} -gt 0 ]] || return 0
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  pids=()
}

# Stops the hogs, then ends the script by `signal` as the command would have,
# so that a caller (a shell loop, make) sees the interruption.
stop_by_signal() {
  local signal=$1
  stop_hogs
  trap - EXIT "$signal"
  kill -s "$signal" "$$"
}

trap stop_hogs EXIT
trap 'stop_by_signal INT' INT
trap 'stop_by_signal TERM' TERM
trap 'stop_by_signal HUP' HUP

if [[ $hogs -gt 0 ]]; then
  if command -v stress-ng >/dev/null; then
    kind="stress-ng CPU worker(s)"
    stress-ng --cpu "$hogs" --quiet &
    pids+=($!)
  else
    kind="shell busy loop(s)"
    for ((i = 0; i < hogs; i++)); do
      # A subshell of its own: the loop never touches the script's variables.
      (while :; do :; done) &
      pids+=($!)
    done
  fi
  # A script killed by SIGKILL runs no trap: the watchdog ends the hogs then.
  script=$$
  (
    trap - EXIT INT TERM HUP
    while kill -0 "$script" 2>/dev/null; do sleep 1; done
    kill "${pids[@]}" 2>/dev/null
  ) &
  pids+=($!)
fi

echo "cpu-hogs: $hogs ${kind-hogs} beside: $*" >&2
"$@"
status=$?
stop_hogs
exit "$status"
