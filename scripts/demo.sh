#!/usr/bin/env bash
# Installs what is missing, builds the library and its command-line tool, and runs the demo:
# a generated sample of 100,000 readings (made in build/sample on first use) sent through the
# library's sending road and received back, checked reading by reading, with a summary.
# Arguments go to `vextil demo` (see `build/tools/vextil demo --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vextil >/dev/null
exec build/tools/vextil demo "$@"
