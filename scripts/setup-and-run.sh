#!/usr/bin/env bash
# Installs the dependencies, builds Quillon in ./build and starts the relay.
# Arguments are passed to quillon (for example an instance string, --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec ./build/quillon "$@"
