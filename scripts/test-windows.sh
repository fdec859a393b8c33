#!/usr/bin/env bash
# Builds the 32-bit Windows program and tests it under Wine against the router simulator.
#
# Installs what is missing (Debian, as root): the mingw-w64 cross compiler, Wine with
# its 32-bit part, and the native tools for the simulator. Everything it makes lives
# in build-win/: the Windows build, the test helpers (tests-win/), the native
# simulator (sim/), a Wine prefix of its own (wine/) and the checks' files (checks/).
# Ends with "N passed, M failed"; the exit code is non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-win

# --- what the test needs -----------------------------------------------------------
need_install=()
for tool in i686-w64-mingw32-g++ i686-w64-mingw32-objdump wine wineserver wineboot \
  cmake make g++; do
  command -v "$tool" >/dev/null 2>&1 || need_install+=("$tool")
done
dpkg -s wine32:i386 >/dev/null 2>&1 || need_install+=(wine32)
[ -x /usr/bin/python3 ] || need_install+=(python3)
if [ ${#need_install[@]} -gt 0 ]; then
  echo "installing (missing: ${need_install[*]})"
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: install wine, wine32:i386, g++-mingw-w64-i686, cmake, make, g++, python3" >&2
    exit 1
  fi
  dpkg --add-architecture i386
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    wine wine32:i386 g++-mingw-w64-i686 binutils-mingw-w64-i686 cmake make g++ python3 >/dev/null
fi

if [ ! -f tools/router-sim/CMakeLists.txt ]; then
  echo "tools/router-sim is missing: the checks need the router simulator" >&2
  exit 1
fi

# --- build -------------------------------------------------------------------------
echo "== build capsiphon.exe (i686-w64-mingw32)"
cmake --no-warn-unused-cli -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" --target capsiphon -j "$(nproc)"

echo "== build the test reader and pipe holder"
mkdir -p "$out/tests-win"
for helper in pipe_reader pipe_holder; do
  i686-w64-mingw32-g++ -std=c++17 -O2 -Wall -Wextra -Werror \
    -static -static-libgcc -static-libstdc++ \
    -o "$out/tests-win/$helper.exe" "tests/win/$helper.cpp"
done

echo "== build the router simulator (native)"
cmake -S . -B "$out/sim" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAPSIPHON_TESTS=OFF >/dev/null
cmake --build "$out/sim" --target router-sim -j "$(nproc)" >/dev/null

# --- Wine --------------------------------------------------------------------------
export WINEPREFIX=$out/wine
export WINEDEBUG=-all
# No Mono or Gecko install prompts, and no display: a message box returns at once
# instead of waiting for a click.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== create the Wine prefix $WINEPREFIX"
  if ! timeout 300 wineboot -i >"$out/wineboot.log" 2>&1; then
    tail -20 "$out/wineboot.log" >&2
    exit 1
  fi
fi
# The refused-pipe check reads MessageBoxA's arguments from Wine's relay trace; this
# keeps the trace to that one function.
timeout 60 wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
  /d user32.MessageBoxA /f >/dev/null 2>&1

# --- the checks --------------------------------------------------------------------
echo "== checks under $(wine --version)"
status=0
timeout 600 /usr/bin/python3 tests/win/run_checks.py \
  --exe "$out/src/capsiphon.exe" \
  --reader "$out/tests-win/pipe_reader.exe" \
  --holder "$out/tests-win/pipe_holder.exe" \
  --sim "$out/sim/tools/router-sim/router-sim" \
  --objdump i686-w64-mingw32-objdump \
  --workdir "$out/checks" || status=$?
exit $status
