# Cross-compiles the 64-bit Windows build with mingw-w64 (x86_64-w64-mingw32): the one for
# today's Windows, whose setup program the README offers first, and the one that the
# Windows checks run under 64-bit Wine on machines that cannot execute 32-bit code.
#
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-win64 --target capsiphon
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
