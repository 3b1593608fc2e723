#!/usr/bin/env bash
# Builds the Debug test tree with AddressSanitizer and UndefinedBehaviorSanitizer
# in ./build-test and runs every test. Extra arguments go to ctest, for example
#   bash scripts/run-tests.sh -R RenderBytes
set -euo pipefail
cd "$(dirname "$0")/.."
# The test tools (quiet, and nothing to do once they are there).
bash scripts/install-deps.sh --tests
# clang builds the sanitized tree in two thirds of gcc's time (gcc works too:
# a tree first configured with it stays so).
if command -v clang++ >/dev/null; then export CC=clang CXX=clang++; fi
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON >/dev/null
cmake --build build-test -j"$(nproc)"
# Most tests wait on sockets, ptys, timers and child programs rather than
# compute: two per core keep the cores busy.
ctest --test-dir build-test --output-on-failure -j"$((2 * $(nproc)))" "$@"
