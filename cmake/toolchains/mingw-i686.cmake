# 32-bit Windows programs built with Debian's mingw-w64 (-posix compilers, static runtime).
# Built and linked only: this machine cannot run 32-bit programs, so no emulator is set.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VIRELDA_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
