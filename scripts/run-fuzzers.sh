#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from its committed corpus.
# usage: run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built"
  exit 0
fi
for t in "${targets[@]}"; do
  [[ -x $t && ! -d $t ]] || continue
  name=$(basename "$t")
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  # New inputs go to units/, the log beside it: a log inside the corpus folder would be read
  # as an input, at the start (raising the length limit to the log's size) and at each reload.
  work=$(mktemp -d)
  mkdir "$work/units"
  seeds=()
  [[ -d $corpus ]] && seeds=("$corpus")
  echo "-- $name (${seconds}s)"
  (cd "$work" && "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "$work/units" "${seeds[@]}" > "$work/log" 2>&1) || {
    tail -n 60 "$work/log"
    echo "fuzz target $name failed"
    exit 1
  }
  grep -E '^#[0-9]+.*DONE' "$work/log" || tail -n 2 "$work/log"
  rm -rf "$work"
done
