#!/usr/bin/env bash
# Builds the Release tree with the benchmarks in ./build-bench and runs them:
# the micro benchmarks (bench_micro), the log list with the window shown under
# a flood of lines and at 200 lines a second (bench_loglist: offscreen, and on
# Xvfb with openbox when both are installed), then the whole relay beside socat
# on a pseudo-terminal pair and loopback TCP (bench/relay_bench.py: throughput,
# latency, broadcast, idle, the history's memory at its worst and the CPU of a
# day's exchange with 10 clients), a serial
# port that takes nothing for a while (bench/slowport_bench.py), the relay
# with clients that never read (bench/stall_bench.py), remote control
# (bench/rfc2217_bench.py: RFC2217=1 against raw mode, beside ser2net, and
# what pyserial can do with each), device data on time (bench/latency_bench.py:
# latencies beside socat and ser2net with GATHER, a device that never pauses,
# a slow port under an upload) and the relay as a service
# (bench/service_bench.py: idle, start, the save at exit, a storm of refused
# connections; with QUILLON_BEFORE=/path/to/quillon, another build beside).
# Prints the figures and which goals they meet; asserts nothing. Takes about
# 15 minutes.
# Arguments go to relay_bench.py, for example
#   bash scripts/run-bench.sh --runs 3 --json /tmp/figures.json
set -euo pipefail
cd "$(dirname "$0")/.."
# The tools beyond the first command's (quiet, and nothing to do once they are there).
bash scripts/install-deps.sh --tests
# Release at -O2 (CMake's own Release flags are -O3).
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUILLON_TESTS=OFF -DQUILLON_BENCH=ON >/dev/null
cmake --build build-bench -j2
echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "== micro benchmarks (build-bench/bench_micro)"
./build-bench/bench_micro --benchmark_min_time=0.3
echo "== log list, window shown (build-bench/bench_loglist; goal: at most 20 us of CPU per line in the flood)"
./build-bench/bench_loglist
./build-bench/bench_loglist --rate 200 --lines 2000
./build-bench/bench_loglist --hidden
if command -v Xvfb >/dev/null && command -v openbox >/dev/null; then
  bash bench/on_xvfb.sh ./build-bench/bench_loglist
  bash bench/on_xvfb.sh ./build-bench/bench_loglist --rate 200 --lines 2000
else
  echo "(Xvfb or openbox not installed: the log list on xcb is not measured)"
fi
echo "== whole relay beside socat (bench/relay_bench.py)"
python3 bench/relay_bench.py --quillon build-bench/quillon "$@"
echo "== a slow serial port (bench/slowport_bench.py)"
python3 bench/slowport_bench.py --quillon build-bench/quillon
echo "== the relay with clients that never read (bench/stall_bench.py)"
python3 bench/stall_bench.py --quillon build-bench/quillon
echo "== remote control, RFC 2217 (bench/rfc2217_bench.py)"
# Debian's python3 sees python3-serial; a Python of one's own may not.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
"$python" bench/rfc2217_bench.py --quillon build-bench/quillon
echo "== device data on time (bench/latency_bench.py)"
python3 bench/latency_bench.py --quillon build-bench/quillon
echo "== the relay as a service (bench/service_bench.py)"
python3 bench/service_bench.py --quillon build-bench/quillon ${QUILLON_BEFORE:+--before "$QUILLON_BEFORE"}
