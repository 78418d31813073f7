#!/usr/bin/env bash
# Builds and runs the side-by-side benchmarks: bench/compare (the library against MessagePack,
# MessagePack + zstd with a trained dictionary and SenML-CBOR, sending and receiving), then
# bench/compare_python.py (the Python binding against msgpack + zstandard in Python, with
# Debian's python3). Installs the benchmark-only Debian packages when missing (the tests never
# need them). Arguments go to bench/compare (see `build-bench/bench/compare/compare --help`);
# QV_BENCH=compare or QV_BENCH=python runs only one of the two.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2

packages=(libmsgpack-cxx-dev libzstd-dev libcbor-dev python3-msgpack python3-zstandard)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q >&2
  "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}" >&2
fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON \
  -DQV_BUILD_TESTS=OFF >/dev/null
which=${QV_BENCH:-all}
cmake --build build-bench -j "$(nproc)" --target compare vextil quorvantelix_vextil \
  vextil_speedups >/dev/null
if [[ $which != python ]]; then
  build-bench/bench/compare/compare "$@"
fi
if [[ $which != compare ]]; then
  [[ $which == all ]] && echo
  /usr/bin/python3 bench/compare_python.py --build build-bench
fi
