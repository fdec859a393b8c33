#!/usr/bin/env bash
# Relay throughput and memory: capsiphon carries a large generated capture from the
# router simulator on loopback into a FIFO read by cat. Prints MB/s and peak RSS.
# Usage: bench/relay.sh [packets] [frame size]   (default 100000 frames of 1000 bytes)
set -euo pipefail
cd "$(dirname "$0")/.."
packets=${1:-100000}
size=${2:-1000}

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCAPSIPHON_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target capsiphon router-sim >/dev/null

work=$(mktemp -d)
sim_pid=
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
build-bench/tools/router-sim/router-sim --port 0 --packets "$packets" --size "$size" \
  >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/sim.out" && break; sleep 0.05; done
router=$(sed -n 's/^listening on //p' "$work/sim.out")

fifo="$work/wireshark"
(while [ ! -p "$fifo" ]; do sleep 0.01; done; cat "$fifo" >/dev/null) &
reader_pid=$!
start=$(date +%s.%N)
CAPSIPHON_PIPE="$fifo" /usr/bin/time -f '%M' -o "$work/rss" \
  build-bench/src/capsiphon "$router" gehe1m iface=lan >"$work/console"
end=$(date +%s.%N)
wait "$reader_pid"

bytes=$(sed -n 's/.*total=\([0-9]*\)$/\1/p' "$work/console" | tail -1)
awk -v b="$bytes" -v s="$start" -v e="$end" -v rss="$(cat "$work/rss")" 'BEGIN {
  printf "relayed %d bytes in %.2f s: %.1f MB/s, peak RSS %d KiB\n", b, e - s, b / (e - s) / 1e6, rss }'
