# 64-bit Windows programs built with Debian's mingw-w64 (the -posix compilers: their libstdc++
# has std::thread). The runtime libraries are linked statically so that a program runs under
# Wine without looking for DLLs; tests run through wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VIRELDA_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

find_program(VIRELDA_WINE64 NAMES wine64 HINTS /usr/lib/wine)
if(VIRELDA_WINE64)
  # Through a script that tries a start again when Wine itself could not start the program.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine_run.sh ${VIRELDA_WINE64})
endif()
