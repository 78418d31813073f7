#!/usr/bin/env bash
# The collector's bench: bench/blaster sends prebuilt datagrams of 16 gateways (20,000 generated
# readings each, 300 devices) to `vextil receive --udp` on loopback, and this prints a row per
# setting: what the blaster sent per second after its warm-up, what the collector took, the
# datagrams the system dropped, and the collector's CPU time (user + system) per frame.
# The blaster runs at the lowest priority (nice 19), so that on a machine of two cores the
# collector's workers are not starved by it.
#   bench/collector.sh [BUILD_DIR] [RATE ...]     (default: build, and the rates 300000 600000 0)
# A rate of 0 sends as fast as the blaster can. Build with -DQV_BUILD_BENCH=ON first.
set -euo pipefail
build=${1:-build}
shift || true
rates=("$@")
((${#rates[@]})) || rates=(300000 600000 0)
vextil=$build/tools/vextil
blaster=$build/bench/blaster
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 32 /dev/urandom > "$work/key"
chmod 600 "$work/key"
limits=(--max-templates 100000 --max-templates-total 1000000)

row() {  # label, blaster options (one word), collector options...
  local label=$1 blast=$2
  shift 2
  /usr/bin/time -f "%U %S" -o "$work/time" "$vextil" receive --udp 127.0.0.1:0 --idle 3 \
    -o /dev/null "${limits[@]}" "$@" 2> "$work/err" &
  local pid=$! port=""
  for _ in $(seq 50); do
    port=$(grep -o '127.0.0.1:[0-9]*' "$work/err" | head -1 | cut -d: -f2) && [[ -n $port ]] && break
    sleep 0.1
  done
  # shellcheck disable=SC2086
  local sent
  sent=$(nice -n 19 "$blaster" --to "$port" --senders 16 --readings 20000 $blast)
  wait "$pid" || true
  local summary frames drops cpu
  summary=$(grep -E '^vextil receive: [0-9]' "$work/err" | tail -1)
  frames=$(sed -E 's/^vextil receive: ([0-9,]+) frames.*/\1/' <<<"$summary" | tr -d ,)
  drops=$(grep -oE '[0-9,]+ lost by the system' <<<"$summary" | cut -d' ' -f1 | tr -d , || true)
  cpu=$(tail -1 "$work/time" | awk -v f="$frames" '{ printf "%.2f", ($1 + $2) * 1e6 / f }')
  printf '| %s | %s | %s | %s | %s |\n' "$label" \
    "$(sed -E 's/.* ([0-9]+) datagrams\/s/\1/' <<<"$sent")" "$frames" "${drops:-0}" "$cpu"
}

echo "| collector | blaster datagrams/s | frames taken | dropped by the system | CPU µs per frame |"
echo "|---|---:|---:|---:|---:|"
for rate in "${rates[@]}"; do
  r="--rate=$rate"
  row "1 worker, objects, rate $rate" "$r"
  row "1 worker, readings, rate $rate" "$r" --readings
  row "2 workers, objects, rate $rate" "$r" --workers 2
  row "2 workers, readings, rate $rate" "$r" --workers 2 --readings
done
row "1 worker, signed, rate ${rates[0]}" "--rate=${rates[0]} --key-file=$work/key" --key-file "$work/key"
row "1 worker, registry on ext4 ($work), rate ${rates[0]}" "--rate=${rates[0]}" --registry "$work/rx"
shm=$(mktemp -d -p /dev/shm)
row "1 worker, registry on tmpfs, rate ${rates[0]}" "--rate=${rates[0]}" --registry "$shm/rx"
rm -rf "$shm"
