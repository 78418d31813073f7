#!/usr/bin/env bash
# Installs what is missing, builds the library and its tools, and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qv_demo >/dev/null
exec build/tools/qv_demo "$@"
