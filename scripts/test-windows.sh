#!/usr/bin/env bash
# The Windows side: builds both Windows programs and their packages, and checks them under
# Wine against the router simulator.
#
#   scripts/test-windows.sh               packages, build and check
#   scripts/test-windows.sh packages      installs what is missing (Debian, as root): the
#                                         mingw-w64 cross compilers, Wine, nsis, 7-Zip
#   scripts/test-windows.sh build         the 64-bit and the 32-bit tree (scripts/trees.sh:
#                                         build-win64/, build-win/) with their ZIPs and
#                                         setup programs, and the simulator (build/)
#   scripts/test-windows.sh check         the checks: tests/win/run_checks.py in parallel
#                                         workers and tests/win/installer_checks.py beside them
#
# We ship both builds: the 64-bit one for today's Windows, the 32-bit one for 32-bit
# Windows. The checks that run a program need a machine that executes 32-bit code for the
# 32-bit build; where the kernel cannot (some virtual machines), they run the 64-bit build
# under 64-bit Wine, which exercises the same Win32 code, and the 32-bit build is checked
# for its imports, its ZIP and its setup program's contents. Everything lives in the two
# trees: the Wine prefix that the checks start from (build-win64/wine, or build-win/wine),
# their copies and the checks' files. Ends with "N passed, M failed" for each script; the
# exit code is non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/trees.sh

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
if [ "$bits" = 32 ]; then
  wine_loader=/usr/lib/wine/wine
  checked=win32
  listed=win64
else
  wine_loader=/usr/lib/wine/wine64
  checked=win64
  listed=win32
fi

install_packages() {
  local missing=()
  local tool
  for tool in i686-w64-mingw32-g++ i686-w64-mingw32-objdump x86_64-w64-mingw32-g++ cmake ninja \
    g++ makensis 7z; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  [ -x /usr/bin/python3 ] || missing+=(python3)
  [ -x "$wine_loader" ] || missing+=("$wine_loader")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing (missing: ${missing[*]})"
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: install wine, g++-mingw-w64-i686, g++-mingw-w64-x86-64, cmake, ninja-build," \
      "g++, python3, nsis, p7zip-full" >&2
    return 1
  fi
  local packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 cmake ninja-build
    g++ python3 nsis p7zip-full)
  if [ "$bits" = 32 ]; then
    dpkg --add-architecture i386
    packages+=(wine wine32:i386)
  else
    packages+=(wine64)
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}" >/dev/null
}

build_all() {
  local tree dir
  for tree in win64 win32; do
    build_tree "$tree"
    dir=$(tree_dir "$tree")
    rm -f "$dir"/capsiphon-*-win*
    if ! (cd "$dir" && cpack -G "ZIP;NSIS" >cpack.log 2>&1); then
      tail -n 30 "$dir/cpack.log" >&2
      return 1
    fi
  done
  build_tree plain router-sim
}

# The prefix that every check's own copy starts from: made once, kept between runs.
make_template() {
  local prefix=$1
  export WINEPREFIX=$prefix
  if [ ! -f "$prefix/system.reg" ]; then
    echo "== create the Wine prefix $prefix"
    if ! timeout 300 "$wine_loader" wineboot -i >"$prefix.log" 2>&1; then
      tail -20 "$prefix.log" >&2
      return 1
    fi
    # The refused-pipe check reads MessageBoxA's arguments from Wine's relay trace; this
    # keeps the trace to that one function.
    timeout 60 "$wine_loader" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
      /d user32.MessageBoxA /f >/dev/null 2>&1
  fi
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  unset WINEPREFIX
}

check_all() {
  local run list
  run=$root/$(tree_dir "$checked")
  list=$root/$(tree_dir "$listed")
  local shipped=$root/$(tree_dir win32)
  export WINEDEBUG=-all
  export WINELOADER=$wine_loader
  # No Mono or Gecko install prompts, and no display: a message box returns at once
  # instead of waiting for a click.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # Wine turns the Unix arguments into the Windows command line through the locale.
  export LANG=C.UTF-8
  unset DISPLAY WAYLAND_DISPLAY
  make_template "$run/wine"

  echo "== checks under $("$wine_loader" --version) ($bits-bit build)"
  local zip_file
  zip_file=$(ls "$shipped"/capsiphon-*-win32.zip)
  local status=0
  # The installer checks run beside the others: they wait for Wine most of the time.
  timeout 600 /usr/bin/python3 tests/win/installer_checks.py --wine "$wine_loader" \
    --run "$run" --list "$list" --packaged --template "$run/wine" >"$run/installer-checks.log" 2>&1 &
  local installer=$!
  timeout 900 /usr/bin/python3 tests/win/run_checks.py \
    --wine "$wine_loader" \
    --prefix "$run/wine" \
    --exe "$run/src/capsiphon.exe" \
    --extcap "$run/src/capsiphon-extcap.exe" \
    --shipped "$shipped/src/capsiphon.exe" \
    --reader "$run/tests/win/pipe_reader.exe" \
    --holder "$run/tests/win/pipe_holder.exe" \
    --server "$run/tests/win/pipe_server.exe" \
    --unit "$run/tests/win/win_unit_checks.exe" \
    --tls-client "$run/tests/win/tls_client.exe" \
    --shipped-tls-client "$shipped/tests/win/tls_client.exe" \
    --sim "$root/$(tree_dir plain)/tools/router-sim/router-sim" \
    --objdump i686-w64-mingw32-objdump \
    --zip "$zip_file" \
    --workdir "$run/checks" || status=$?
  wait "$installer" || status=$?
  echo "== installer checks"
  cat "$run/installer-checks.log"
  return $status
}

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(packages build check)
for step in "${steps[@]}"; do
  case $step in
    packages) install_packages ;;
    build) build_all ;;
    check) check_all ;;
    *) echo "usage: scripts/test-windows.sh [packages|build|check]..." >&2; exit 2 ;;
  esac
done
