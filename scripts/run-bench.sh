#!/usr/bin/env bash
# Builds the Release tree with the benchmarks in ./build-bench and runs them:
# the micro benchmarks (bench_micro), then the whole relay beside socat on a
# pseudo-terminal pair and loopback TCP (bench/relay_bench.py), a serial port
# that takes nothing for a while (bench/slowport_bench.py) and the relay with
# clients that never read (bench/stall_bench.py). Prints the figures and which
# goals they meet; asserts nothing. Takes a few minutes.
# Arguments go to relay_bench.py, for example
#   bash scripts/run-bench.sh --runs 3 --json /tmp/figures.json
set -euo pipefail
cd "$(dirname "$0")/.."
# Release at -O2 (CMake's own Release flags are -O3).
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUILLON_TESTS=OFF -DQUILLON_BENCH=ON >/dev/null
cmake --build build-bench -j2
echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "== micro benchmarks (build-bench/bench_micro)"
./build-bench/bench_micro --benchmark_min_time=0.3
echo "== whole relay beside socat (bench/relay_bench.py)"
python3 bench/relay_bench.py --quillon build-bench/quillon "$@"
echo "== a slow serial port (bench/slowport_bench.py)"
python3 bench/slowport_bench.py --quillon build-bench/quillon
echo "== the relay with clients that never read (bench/stall_bench.py)"
python3 bench/stall_bench.py --quillon build-bench/quillon
