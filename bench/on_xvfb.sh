#!/usr/bin/env bash
# Runs a command on the xcb platform inside a virtual X server (Xvfb) with a
# window manager (openbox), as on a desktop, then stops both. Prints the X
# server's CPU time over the run: the part of a repaint that the program does
# not account for itself.
#   bash bench/on_xvfb.sh COMMAND [ARGS...]
set -euo pipefail
for tool in Xvfb openbox; do
  command -v "$tool" >/dev/null || { echo "on_xvfb.sh: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d)
xvfb_pid=
wm_pid=
cleanup() {
  for pid in $wm_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The server picks a free display and writes its number to the pipe.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 10 number <"$work/display" || { echo "on_xvfb.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
openbox >/dev/null 2>&1 &
wm_pid=$!
# Until openbox has taken the screen (it sets the _NET_SUPPORTING_WM_CHECK property).
for _ in $(seq 50); do
  command -v xprop >/dev/null || { sleep 1; break; }
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
before=$(cpu_ticks "$xvfb_pid")
QT_QPA_PLATFORM=xcb "$@"
after=$(cpu_ticks "$xvfb_pid")
awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "%-34s %.2f s (the X server, over the whole run)\n", "CPU time of Xvfb", t / hz }'
