# The 64-bit Windows program. Its tests run under Wine's 64-bit loader
# itself: the `wine` script starts every program through the 32-bit loader
# when that is installed, which fails where 32-bit code cannot run.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(SURFEX_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

find_program(SURFEX_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SURFEX_WINE64})
