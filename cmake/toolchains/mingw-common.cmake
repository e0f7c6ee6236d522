# What both mingw-w64 toolchain files share; VIRELDA_MINGW_TRIPLE names the target.
set(CMAKE_C_COMPILER ${VIRELDA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VIRELDA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VIRELDA_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VIRELDA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# No DLL hunting under Wine: libgcc, libstdc++ and winpthread go into each program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 7 API level (CreateProcess attribute lists, GetTickCount64 ...); wide-char calls only.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                        NOMINMAX)
# zlib too: a player's Windows has no zlib1.dll (Wine brings one of its own, which hid this).
set(ZLIB_USE_STATIC_LIBS ON)
