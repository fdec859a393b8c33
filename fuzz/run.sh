#!/usr/bin/env bash
# Builds the fuzz targets, runs each over its seed corpus, then fuzzes each for SECONDS.
#
# The build is in build-fuzz/; SECONDS defaults to 30; as many targets fuzz at a time
# as there are cores.
#
#   fuzz/run.sh            # the short run: 30 s per target
#   fuzz/run.sh 600        # a longer run: 10 minutes per target
#
# New inputs go to build-fuzz/corpus/<target>/ (kept between runs, so a later run
# starts from what earlier ones found), never into fuzz/corpus/. Logs are in
# build-fuzz/logs/, crashing inputs in build-fuzz/artifacts/<target>/; the script
# prints their paths and exits non-zero when a target fails. Reproduce one with
#   build-fuzz/fuzz/<target> build-fuzz/artifacts/<target>/crash-...
# On Debian, run as root, it installs what is missing (clang, the fuzzer runtime,
# OpenSSL's headers, cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: fuzz/run.sh [SECONDS per target, default 30]" >&2
  exit 2
fi

# Input size limits: enough for a whole login reply, several MD5 blocks or pcap records,
# small enough that every execution stays quick.
declare -A max_len=(
  [fuzz_header_scan]=2048
  [fuzz_utf8_to_utf16le]=1024
  [fuzz_md5]=4096
  [fuzz_url_encoders]=1024
  [fuzz_session_text]=8192
  [fuzz_tls_text]=512
  [fuzz_reply_reader]=16384
  [fuzz_pcap_reader]=4096
  [fuzz_merge]=2048
  [fuzz_relay]=4096
)
targets=(fuzz_header_scan fuzz_utf8_to_utf16le fuzz_md5 fuzz_url_encoders fuzz_session_text
  fuzz_tls_text fuzz_reply_reader fuzz_pcap_reader fuzz_merge fuzz_relay)

packages=(clang libclang-rt-14-dev llvm-14 libssl-dev cmake make)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

build=build-fuzz
echo "== building the fuzz targets in $build"
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCAPSIPHON_FUZZ=ON -DCAPSIPHON_TESTS=OFF -DCAPSIPHON_WERROR=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" --target fuzz_targets -j "$(nproc)" >"$build/build.log" 2>&1 ||
  { tail -n 50 "$build/build.log" >&2; exit 1; }

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export UBSAN_OPTIONS=print_stacktrace=1
mkdir -p "$build/logs"

# Prints why a target failed and the inputs it left.
report_failure() {  # report_failure TARGET LOG
  local target=$1 log=$2
  echo "FAILED: $target (log: $log)"
  grep -m 3 -E "check failed|ERROR: [A-Za-z]+Sanitizer|runtime error|SUMMARY|ERROR: libFuzzer" \
    "$log" | sed 's/^/  /' || true
  grep -E "^Running: " "$log" | tail -n 1 | sed 's/^Running: /  input: /' || true
  grep -o "Test unit written to .*" "$log" | sed 's/^Test unit written to /  input: /' || true
}

echo "== seed corpus: every input once"
failed=0
for t in "${targets[@]}"; do
  seeds=(fuzz/corpus/"$t"/*)
  mkdir -p "$build/artifacts/$t"
  log=$build/logs/$t.seeds.log
  if "$build/fuzz/$t" -artifact_prefix="$build/artifacts/$t/" "${seeds[@]}" >"$log" 2>&1; then
    echo "ok      $t (${#seeds[@]} inputs)"
  else
    report_failure "$t" "$log"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1

fuzz_one() {  # fuzz_one TARGET: fuzzes for $seconds, leaves the exit status in logs/
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  local status=0
  "$build/fuzz/$t" -max_len="${max_len[$t]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
    "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$t.status"
}

jobs=$(nproc)
[ "$jobs" -ge 1 ] || jobs=1
echo "== fuzzing: ${seconds}s per target, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$build/logs/$t.status"
  fuzz_one "$t" &
  running=$((running + 1))
done
wait || true

total=0
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  status=$(cat "$build/logs/$t.status" 2>/dev/null || echo "?")
  execs=$(grep -o "stat::number_of_executed_units: [0-9]*" "$log" | grep -o "[0-9]*$" || echo 0)
  total=$((total + execs))
  if [ "$status" = 0 ]; then
    printf "ok      %-22s %12s execs, corpus %s inputs\n" "$t" "$execs" \
      "$(find "$build/corpus/$t" -type f | wc -l)"
  else
    report_failure "$t" "$log"
    failed=1
  fi
done
echo "total: $total executions"
exit "$failed"
