#!/usr/bin/env bash
# Demo: builds capsiphon and the router simulator, starts the simulator on loopback,
# runs capsiphon against it, and reads the pipe as Wireshark would: with tshark when
# it is installed (printing the decoded packets), otherwise with a plain reader.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for p in cmake g++ make libssl-dev; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAPSIPHON_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target capsiphon router-sim >/dev/null

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

password=demo-password
build-demo/tools/router-sim/router-sim --listen 127.0.0.1 --port 0 --password "$password" \
  --packets 25 --rate 50 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/sim.out" && break; sleep 0.05; done
router=$(sed -n 's/^listening on //p' "$work/sim.out")
[ -n "$router" ] || { echo "router simulator did not start"; cat "$work/sim.out"; exit 1; }
echo "router simulator listening on $router"
echo

fifo="$work/wireshark"
CAPSIPHON_PIPE="$fifo" build-demo/src/capsiphon "$router" "$password" iface=lan &
capsiphon_pid=$!
while [ ! -p "$fifo" ]; do
  kill -0 "$capsiphon_pid" 2>/dev/null || { wait "$capsiphon_pid"; exit $?; }
  sleep 0.05
done

captured="$work/captured.pcap"
if command -v tshark >/dev/null; then
  tshark -i "$fifo" -w "$captured" -F pcap -q 2>/dev/null
else
  cat "$fifo" >"$captured"
fi
wait "$capsiphon_pid"

echo
if command -v tshark >/dev/null; then
  echo "== decoded by tshark"
  tshark -r "$captured" 2>/dev/null
  packets=$(tshark -r "$captured" 2>/dev/null | wc -l)
else
  echo "(tshark is not installed: read with a plain reader; apt-get install tshark to decode)"
  packets=0
  offset=24
  size=$(stat -c %s "$captured")
  while [ $((offset + 16)) -le "$size" ]; do
    caplen=$(od -An -tu4 -j $((offset + 8)) -N4 "$captured" | tr -d ' ')
    offset=$((offset + 16 + caplen))
    packets=$((packets + 1))
  done
fi
echo
echo "summary: $packets packets, $(stat -c %s "$captured") bytes of capture arrived through the pipe"
