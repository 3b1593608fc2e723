#!/usr/bin/env bash
# The first command: installs what building and running need (not the test
# tools: scripts/run-tests.sh installs those), builds the relay in ./build and
# starts it. Arguments go to quillon, for example
#   bash scripts/setup-and-run.sh --headless --serial /dev/ttyUSB0 --listen 4000
set -euo pipefail
cd "$(dirname "$0")/.."
# The program; its window's module (Qt, most of the build) only where this run
# shows a window: with a display and without --headless, or for --snapshot.
# Without one nothing of Qt is installed or built; later, with a window:
# bash scripts/install-deps.sh --window && cmake -S . -B build -DQUILLON_WINDOW=ON
# && cmake --build build --target quillon_window.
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
targets=(quillon)
if [ "$window" -eq 1 ]; then
  bash scripts/install-deps.sh --window
  targets+=(quillon_window)
else
  bash scripts/install-deps.sh
fi
# A tree configured with the window keeps it; one without gets it once a run shows a window.
with_window=OFF
if [ "$window" -eq 1 ] || grep -qs '^QUILLON_WINDOW:BOOL=ON' build/CMakeCache.txt; then with_window=ON; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF -DQUILLON_WINDOW="$with_window" >/dev/null
cmake --build build -j"$(nproc)" --target "${targets[@]}"
exec ./build/quillon "$@"
