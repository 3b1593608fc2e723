#!/usr/bin/env bash
# Builds the Debug test tree with ThreadSanitizer in ./build-tsan and runs the
# tests whose work crosses threads: the window's and the relay's (the relay on
# a thread of its own), the thread that copies the log to standard output, and
# the event library's host lookup for a client connect.
# Extra arguments go to ctest and replace the default selection, for example
#   bash scripts/run-tsan.sh -R RobustFaults
set -euo pipefail
cd "$(dirname "$0")/.."
# The tools beyond the first command's (quiet, and nothing to do once they are there).
bash scripts/install-deps.sh --tests
# clang builds the tree in two thirds of gcc's time (gcc works too: a tree
# first configured with it stays so).
if command -v clang++ >/dev/null; then export CC=clang CXX=clang++; fi
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUILLON_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target test_loop test_relay test_ui test_robustness test_log
if [ $# -eq 0 ]; then
  set -- -R 'ClientConnect|DataPath|PeerClose|ComPort|Robust|StdoutLog|LogProgram|WindowConnect|RelayHost'
fi
# The tests mostly wait on sockets, ptys and timers: two per build job.
ctest --test-dir build-tsan --output-on-failure -j"$((2 * jobs))" "$@"
