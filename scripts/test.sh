#!/usr/bin/env bash
# Runs every test of the project: installs what is missing (Debian, as root), builds,
# runs the unit and end-to-end tests, runs them again under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the fuzz targets over their seeds and for 15 s each,
# then builds the Windows program and tests it under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

# man-db: the man page lint; dpkg-dev, lintian: the Debian package and its check;
# iproute2: the network namespaces of the keepalive test; python3-markdown: the README as
# the Help button's page; wireshark-qt, xvfb, xdotool, x11-utils: the Wireshark GUI test.
packages=(cmake g++ make libgtest-dev libssl-dev tshark wireshark-common python3 man-db dpkg-dev
  lintian iproute2 python3-markdown wireshark-qt xvfb xdotool x11-utils)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

jobs=$(nproc)
build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAPSIPHON_TESTS=ON -DCAPSIPHON_WERROR=ON \
    "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
}

# Most tests wait on sockets, pipes and timers rather than the CPU: twice as many at a time
# as there are cores, and the sanitizer build compiles while the first pass runs.
tests_at_once=$((jobs * 2))

echo "== build and test"
build build
mkdir -p build-asan
set -m  # a process group of its own, so that a failed first pass can end the whole build
build build-asan -DCAPSIPHON_SANITIZE=ON >build-asan/build.log 2>&1 &
asan_build=$!
set +m
trap 'kill -- -$asan_build 2>/dev/null || true' EXIT
(cd build && ctest -j "$tests_at_once" --output-on-failure)

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
wait $asan_build || { cat build-asan/build.log; exit 1; }
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j "$tests_at_once" --output-on-failure)

echo "== fuzz targets: the seed corpus, then 15 s each"
fuzz/run.sh 15

if [ -x scripts/test-windows.sh ]; then
  echo "== Windows build under Wine"
  scripts/test-windows.sh
fi
