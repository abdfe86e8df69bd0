#!/usr/bin/env bash
# Installs what is missing to build and run the program (no test tools), builds it and runs it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DORVANTIX_TESTS=OFF -DORVANTIX_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

exec build/release/gui/orvantix-gui "$@"
