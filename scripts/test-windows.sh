#!/usr/bin/env bash
# Builds the 32-bit Windows program and its ZIP, and tests them under Wine against the router
# simulator.
#
# Installs what is missing (Debian, as root): the mingw-w64 cross compilers, Wine, and
# the native tools for the simulator. The shipped program is the 32-bit build: it is
# always built and its imports checked. The checks that run it need a machine that
# executes 32-bit code; where the kernel cannot (some virtual machines), they run on a
# 64-bit build of the same sources under 64-bit Wine, which exercises the same Win32 code.
# Everything it makes lives in build-win/ (32-bit) and build-win64/: the builds, the
# native simulator (build-win/sim/), a Wine prefix of its own and the checks' files.
# Ends with "N passed, M failed"; the exit code is non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-win

# --- can this machine run 32-bit code? ---------------------------------------------
# A 32-bit ELF of 93 bytes that exits with status 0 tells, before anything is installed.
probe=$(mktemp)
/usr/bin/python3 - "$probe" <<'PY'
import struct, sys
code = bytes.fromhex("b801000000" "31db" "cd80")  # exit(0) through int 0x80
header = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack(
    "<HHIIIIIHHHHHH", 2, 3, 1, 0x08048054, 52, 0, 0, 52, 32, 1, 0, 0, 0)
size = 52 + 32 + len(code)
program = struct.pack("<IIIIIIII", 1, 0, 0x08048000, 0x08048000, size, size, 5, 0x1000)
with open(sys.argv[1], "wb") as f:
    f.write(header + program + code)
PY
chmod +x "$probe"
if "$probe" 2>/dev/null; then bits=32; else bits=64; fi
rm -f "$probe"

# --- what the test needs -----------------------------------------------------------
need_install=()
for tool in i686-w64-mingw32-g++ i686-w64-mingw32-objdump cmake make g++ makensis 7z; do
  command -v "$tool" >/dev/null 2>&1 || need_install+=("$tool")
done
[ -x /usr/bin/python3 ] || need_install+=(python3)
if [ "$bits" = 32 ]; then
  dpkg -s wine32:i386 >/dev/null 2>&1 || need_install+=(wine32)
  wine_loader=/usr/lib/wine/wine
else
  command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 || need_install+=(x86_64-w64-mingw32-g++)
  [ -x /usr/lib/wine/wine64 ] || need_install+=(wine64)
  wine_loader=/usr/lib/wine/wine64
fi
if [ ${#need_install[@]} -gt 0 ]; then
  echo "installing (missing: ${need_install[*]})"
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: install wine, g++-mingw-w64-i686, g++-mingw-w64-x86-64, cmake, make, g++, python3, nsis, p7zip-full" >&2
    exit 1
  fi
  packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 cmake make g++ python3 nsis p7zip-full)
  if [ "$bits" = 32 ]; then
    dpkg --add-architecture i386
    packages+=(wine wine32:i386)
  else
    packages+=(wine64 g++-mingw-w64-x86-64)
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}" >/dev/null
fi

if [ ! -f tools/router-sim/CMakeLists.txt ]; then
  echo "tools/router-sim is missing: the checks need the router simulator" >&2
  exit 1
fi

# --- build -------------------------------------------------------------------------
build_windows() {  # DIR TOOLCHAIN
  cmake --no-warn-unused-cli -S . -B "$1" -DCMAKE_TOOLCHAIN_FILE="cmake/$2" \
    -DCMAKE_BUILD_TYPE=Release -DCAPSIPHON_WERROR=ON >/dev/null
  cmake --build "$1" -j "$(nproc)" >/dev/null
}
echo "== build capsiphon.exe and the Windows test programs (i686-w64-mingw32)"
build_windows "$out" mingw-i686.cmake
echo "== package the 32-bit build (cpack -G ZIP)"
rm -f "$out"/capsiphon-*.zip
(cd "$out" && cpack -G ZIP >/dev/null)
zip_file=$(ls "$out"/capsiphon-*.zip)
checked=$out
if [ "$bits" = 64 ]; then
  echo "== this machine cannot run 32-bit code: the checks run a 64-bit build (x86_64-w64-mingw32)"
  checked=$root/build-win64
  build_windows "$checked" mingw-x86_64.cmake
fi

echo "== build the router simulator (native)"
cmake -S . -B "$out/sim" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAPSIPHON_TESTS=OFF \
  -DCAPSIPHON_WERROR=ON >/dev/null
cmake --build "$out/sim" --target router-sim -j "$(nproc)" >/dev/null

# --- Wine --------------------------------------------------------------------------
export WINEPREFIX=$checked/wine
export WINEDEBUG=-all
export WINELOADER=$wine_loader
# No Mono or Gecko install prompts, and no display: a message box returns at once
# instead of waiting for a click.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine turns the Unix arguments into the Windows command line through the locale.
export LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== create the Wine prefix $WINEPREFIX"
  if ! timeout 300 "$wine_loader" wineboot -i >"$checked/wineboot.log" 2>&1; then
    tail -20 "$checked/wineboot.log" >&2
    exit 1
  fi
fi
# The refused-pipe check reads MessageBoxA's arguments from Wine's relay trace; this
# keeps the trace to that one function.
timeout 60 "$wine_loader" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
  /d user32.MessageBoxA /f >/dev/null 2>&1

# --- the checks --------------------------------------------------------------------
echo "== checks under $("$wine_loader" --version) ($bits-bit build)"
status=0
timeout 900 /usr/bin/python3 tests/win/run_checks.py \
  --wine "$wine_loader" \
  --exe "$checked/src/capsiphon.exe" \
  --extcap "$checked/src/capsiphon-extcap.exe" \
  --shipped "$out/src/capsiphon.exe" \
  --reader "$checked/tests/win/pipe_reader.exe" \
  --holder "$checked/tests/win/pipe_holder.exe" \
  --server "$checked/tests/win/pipe_server.exe" \
  --unit "$checked/tests/win/win_unit_checks.exe" \
  --tls-client "$checked/tests/win/tls_client.exe" \
  --shipped-tls-client "$out/tests/win/tls_client.exe" \
  --sim "$out/sim/tools/router-sim/router-sim" \
  --objdump i686-w64-mingw32-objdump \
  --zip "$zip_file" \
  --workdir "$checked/checks" || status=$?
timeout 600 /usr/bin/python3 tests/win/installer_checks.py --wine "$wine_loader" --run "$checked" --list "$out" || status=$?
exit $status
