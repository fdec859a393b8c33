#!/usr/bin/env bash
# Runs every test of the project, in phases, and prints each phase's time at the end.
#
#   scripts/test.sh                 every phase, in this order
#   scripts/test.sh PHASE...        those phases only (a phase builds what it needs first)
#
# Phases:
#   packages    installs what is missing (Debian, as root)
#   build       builds the four trees of scripts/trees.sh (plain, sanitizers with the fuzz
#               targets, Windows 64-bit and 32-bit with their ZIPs and setup programs)
#   plain       the plain (release) tree: the unit tests, what needs a release build
#               (cmake --install, the Debian package) and the end-to-end tests driven by
#               tshark, which spend their time in tshark and gain nothing from the sanitizers
#   sanitizers  the sanitizer tree: the unit tests, every other end-to-end test, every fuzz
#               target over its seed corpus
#   windows     the Wine checks and the installer checks (scripts/test-windows.sh check)
#   fuzz        every fuzz target for 15 s, one at a time, at the lowest priority; in a
#               run of several phases it starts with the first test phase and goes on
#               beside the others, using the time they spend waiting
#
# CTest runs as many tests at a time as there are cores; tests that must not overlap take
# turns through locks (tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh

all_phases=(packages build plain sanitizers windows fuzz)
phases=("$@")
[ ${#phases[@]} -gt 0 ] || phases=("${all_phases[@]}")
for phase in "${phases[@]}"; do
  case " ${all_phases[*]} " in
    *" $phase "*) ;;
    *) echo "usage: scripts/test.sh [${all_phases[*]}]..." >&2; exit 2 ;;
  esac
done
wanted() { case " ${phases[*]} " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

# man-db: the man page lint; dpkg-dev, lintian: the Debian package and its check;
# iproute2: the network namespaces of the keepalive test; clang and its fuzzer runtime:
# the sanitizer tree and the fuzz targets; python3-markdown: the README as the Help
# button's page; wireshark-qt, xvfb, xdotool, x11-utils: the Wireshark GUI test; systemd:
# systemd-analyze, which checks the service's unit.
packages=(cmake ninja-build g++ libgtest-dev libssl-dev tshark wireshark-common python3 man-db
  dpkg-dev lintian iproute2 clang libclang-rt-14-dev llvm-14 python3-markdown wireshark-qt xvfb
  xdotool x11-utils systemd)

phase_packages() {
  local missing=() p
  for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    # tshark asks whether non-root users may capture; the answer is no.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  scripts/test-windows.sh packages
}

phase_build() {
  build_tree plain
  build_tree sanitizers
  scripts/test-windows.sh build
}

ctest_in() {  # ctest_in TREE CTEST-OPTIONS...: the tree's tests, as many at a time as cores
  local dir
  dir=$(tree_dir "$1")
  shift
  (cd "$dir" && ctest -j "$(nproc)" --output-on-failure "$@")
}

phase_plain() {
  build_tree plain
  ctest_in plain -L "unit|plain"
}

phase_sanitizers() {
  build_tree sanitizers
  ctest_in sanitizers -LE plain
}

phase_windows() {
  scripts/test-windows.sh build check
}

fuzz_log=$(tree_dir sanitizers)/fuzz.log
fuzz_pid=
start_fuzz() {  # fuzzing in the background, beside the test phases
  build_tree sanitizers fuzz_targets
  nice -n 19 fuzz/run.sh --no-seeds --jobs 1 15 >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
}
finish_fuzz() {
  local status=0
  wait "$fuzz_pid" || status=$?
  fuzz_pid=
  cat "$fuzz_log"
  return $status
}
stop_fuzz() { [ -z "$fuzz_pid" ] || kill "$fuzz_pid" 2>/dev/null || true; }

times=()
run_phase() {  # run_phase NAME: runs it, notes its time
  local began=$SECONDS status=0
  echo "== $1"
  "phase_$1" || status=$?
  times+=("$(printf '%-11s %4d s%s' "$1" $((SECONDS - began)) \
    "$([ $status -eq 0 ] || echo "  FAILED")")")
  return $status
}

began=$SECONDS
report() {  # the phases' times, also when one failed
  local status=$?
  stop_fuzz
  echo "== times"
  printf '%s\n' "${times[@]}"
  printf '%-11s %4d s%s\n' all $((SECONDS - began)) "$([ $status -eq 0 ] || echo "  FAILED")"
}
trap report EXIT

fuzz_began=
for phase in "${phases[@]}"; do
  case $phase in
    fuzz) ;;
    plain | sanitizers | windows)
      if wanted fuzz && [ -z "$fuzz_began" ]; then
        fuzz_began=$SECONDS
        start_fuzz
      fi
      run_phase "$phase" ;;
    *) run_phase "$phase" ;;
  esac
done
if wanted fuzz; then
  echo "== fuzz"
  [ -n "$fuzz_began" ] || { fuzz_began=$SECONDS; start_fuzz; }
  status=0
  finish_fuzz || status=$?
  times+=("$(printf '%-11s %4d s, beside the test phases%s' fuzz $((SECONDS - fuzz_began)) \
    "$([ $status -eq 0 ] || echo "  FAILED")")")
  exit $status
fi
