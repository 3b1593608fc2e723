#!/usr/bin/env bash
# The first command: installs what building and running need (not the test
# tools: scripts/run-tests.sh installs those), builds the relay in ./build and
# starts it. Arguments go to quillon, for example
#   bash scripts/setup-and-run.sh --headless --serial /dev/ttyUSB0 --listen 4000
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF >/dev/null
# The program; its window's module (half of the build) only where this run
# shows a window: with a display and without --headless, or for --snapshot.
# Later: cmake --build build --target quillon_window.
targets=(quillon)
window=0
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ] && window=1
for arg in "$@"; do
  case $arg in
  --headless) window=0 ;;
  esac
done
for arg in "$@"; do
  case $arg in
  --snapshot | --snapshot=*) window=1 ;;
  esac
done
[ "$window" -eq 1 ] && targets+=(quillon_window)
cmake --build build -j"$(nproc)" --target "${targets[@]}"
exec ./build/quillon "$@"
