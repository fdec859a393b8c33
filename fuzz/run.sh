#!/usr/bin/env bash
# Builds the fuzz targets, runs each over its seed corpus, then fuzzes each for SECONDS.
#
# The targets live in the sanitizer tree (build-asan/, see scripts/trees.sh); SECONDS
# defaults to 30; as many targets fuzz at a time as there are cores, or JOBS.
#
#   fuzz/run.sh            # the short run: 30 s per target
#   fuzz/run.sh 600        # a longer run: 10 minutes per target
#   fuzz/run.sh --no-seeds --jobs 1 15
#                          # what scripts/test.sh runs beside its tests (CTest runs the seeds)
#
# New inputs go to build-asan/fuzz-corpus/<target>/ (kept between runs, so a later run
# starts from what earlier ones found), never into fuzz/corpus/. Logs are in
# build-asan/fuzz-logs/, crashing inputs in build-asan/fuzz-artifacts/<target>/; the script
# prints their paths and exits non-zero when a target fails. Reproduce one with
#   build-asan/fuzz/<target> build-asan/fuzz-artifacts/<target>/crash-...
# On Debian, run as root, it installs what is missing (clang, the fuzzer runtime,
# OpenSSL's headers, cmake, ninja).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh

usage() {
  echo "usage: fuzz/run.sh [--no-seeds] [--jobs JOBS] [SECONDS per target, default 30]" >&2
  exit 2
}
run_seeds=1
jobs=$(nproc)
seconds=30
while [ $# -gt 0 ]; do
  case $1 in
    --no-seeds) run_seeds=0 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift ;;
    *) seconds=$1 ;;
  esac
  shift
done
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ] || ! [[ $jobs =~ ^[0-9]+$ ]] ||
  [ "$jobs" -lt 1 ]; then
  usage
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
  [fuzz_block_splitter]=4096
)
targets=(fuzz_header_scan fuzz_utf8_to_utf16le fuzz_md5 fuzz_url_encoders fuzz_session_text
  fuzz_tls_text fuzz_reply_reader fuzz_pcap_reader fuzz_merge fuzz_relay fuzz_block_splitter)

packages=(clang libclang-rt-14-dev llvm-14 libssl-dev cmake ninja-build)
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

build=$(tree_dir sanitizers)
echo "== building the fuzz targets in $build"
build_tree sanitizers fuzz_targets

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export UBSAN_OPTIONS=print_stacktrace=1
mkdir -p "$build/fuzz-logs"

# Prints why a target failed and the inputs it left.
report_failure() {  # report_failure TARGET LOG
  local target=$1 log=$2
  echo "FAILED: $target (log: $log)"
  grep -m 3 -E "check failed|ERROR: [A-Za-z]+Sanitizer|runtime error|SUMMARY|ERROR: libFuzzer" \
    "$log" | sed 's/^/  /' || true
  grep -E "^Running: " "$log" | tail -n 1 | sed 's/^Running: /  input: /' || true
  grep -o "Test unit written to .*" "$log" | sed 's/^Test unit written to /  input: /' || true
}

failed=0
[ "$run_seeds" = 1 ] && echo "== seed corpus: every input once"
for t in "${targets[@]}"; do
  [ "$run_seeds" = 1 ] || break
  seeds=(fuzz/corpus/"$t"/*)
  mkdir -p "$build/fuzz-artifacts/$t"
  log=$build/fuzz-logs/$t.seeds.log
  if "$build/fuzz/$t" -artifact_prefix="$build/fuzz-artifacts/$t/" "${seeds[@]}" >"$log" 2>&1; then
    echo "ok      $t (${#seeds[@]} inputs)"
  else
    report_failure "$t" "$log"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1

fuzz_one() {  # fuzz_one TARGET: fuzzes for $seconds, leaves the exit status in fuzz-logs/
  local t=$1
  mkdir -p "$build/fuzz-corpus/$t" "$build/fuzz-artifacts/$t"
  local status=0
  "$build/fuzz/$t" -max_len="${max_len[$t]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t/" \
    "$build/fuzz-corpus/$t" "fuzz/corpus/$t" >"$build/fuzz-logs/$t.log" 2>&1 || status=$?
  echo "$status" >"$build/fuzz-logs/$t.status"
}

echo "== fuzzing: ${seconds}s per target, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$build/fuzz-logs/$t.status"
  fuzz_one "$t" &
  running=$((running + 1))
done
wait || true

total=0
for t in "${targets[@]}"; do
  log=$build/fuzz-logs/$t.log
  status=$(cat "$build/fuzz-logs/$t.status" 2>/dev/null || echo "?")
  execs=$(grep -o "stat::number_of_executed_units: [0-9]*" "$log" | grep -o "[0-9]*$" || echo 0)
  total=$((total + execs))
  if [ "$status" = 0 ]; then
    printf "ok      %-22s %12s execs, corpus %s inputs\n" "$t" "$execs" \
      "$(find "$build/fuzz-corpus/$t" -type f | wc -l)"
  else
    report_failure "$t" "$log"
    failed=1
  fi
done
echo "total: $total executions"
exit "$failed"
