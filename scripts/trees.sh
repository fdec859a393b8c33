# The build trees of the project's own scripts, configured one way for all of them.
# Sourced by scripts/test.sh, scripts/test-windows.sh and fuzz/run.sh:
#
#   build/        plain: g++, Release, the unit tests, the simulator, the benchmarks
#   build-asan/   sanitizers: clang, AddressSanitizer and UndefinedBehaviorSanitizer at -O1,
#                 the unit tests and the fuzz targets (the simulator is build/'s)
#   build-win64/  Windows 64-bit (x86_64-w64-mingw32, Release): both programs, the Windows
#                 test programs, the ZIP and the setup program
#   build-win/    Windows 32-bit (i686-w64-mingw32, Release): the same
#
# Every tree builds with -Werror and with Ninja. A tree configured otherwise before (by an
# older script, or by hand) is made anew.

tree_dir() {  # tree_dir NAME: the folder of a tree
  case $1 in
    plain) echo build ;;
    sanitizers) echo build-asan ;;
    win64) echo build-win64 ;;
    win32) echo build-win ;;
    *) echo "no tree named $1" >&2; return 1 ;;
  esac
}

tree_options() {  # tree_options NAME: its compilers and cmake options, one per line
  local common=(-G Ninja -DCAPSIPHON_WERROR=ON --no-warn-unused-cli)
  case $1 in
    plain)
      printf '%s\n' "${common[@]}" -DCMAKE_BUILD_TYPE=Release -DCAPSIPHON_TESTS=ON \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ ;;
    sanitizers)
      # -O1 and line tables only: what the sanitizers' reports need, at half the compile
      # time of -O2 -g; the fuzz targets live here too, built with the same clang. The
      # tests run against the plain tree's simulator (build_tree sanitizers builds it).
      printf '%s\n' "${common[@]}" -DCMAKE_BUILD_TYPE=Sanitize -DCAPSIPHON_TESTS=ON \
        -DCAPSIPHON_SANITIZE=ON -DCAPSIPHON_FUZZ=ON \
        "-DCAPSIPHON_ROUTER_SIM=$PWD/$(tree_dir plain)/tools/router-sim/router-sim" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        "-DCMAKE_C_FLAGS_SANITIZE=-O1 -gline-tables-only" \
        "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -gline-tables-only" ;;
    win64)
      printf '%s\n' "${common[@]}" -DCMAKE_BUILD_TYPE=Release -DCAPSIPHON_TESTS=ON \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake ;;
    win32)
      printf '%s\n' "${common[@]}" -DCMAKE_BUILD_TYPE=Release -DCAPSIPHON_TESTS=ON \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake ;;
    *) echo "no tree named $1" >&2; return 1 ;;
  esac
}

configure_tree() {  # configure_tree NAME: configures the tree unless it is configured so
  local dir options stamp
  dir=$(tree_dir "$1")
  options=$(tree_options "$1")
  stamp=$dir/.capsiphon-tree-options
  if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$options" ]; then
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  local args=()
  mapfile -t args <<<"$options"
  if ! cmake -S . -B "$dir" "${args[@]}" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    return 1
  fi
  printf '%s' "$options" >"$stamp"
}

build_tree() {  # build_tree NAME [TARGET...]: configures and builds, quietly unless it fails
  local name=$1 dir
  shift
  dir=$(tree_dir "$name")
  if [ "$name" = sanitizers ]; then build_tree plain router-sim || return 1; fi
  configure_tree "$name" || return 1
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  if ! cmake --build "$dir" -j "$(nproc)" "${targets[@]}" >"$dir/build.log" 2>&1; then
    grep -E "error|Error|FAILED" -A5 "$dir/build.log" | head -n 60 >&2
    echo "the build of $dir failed: $dir/build.log" >&2
    return 1
  fi
}
