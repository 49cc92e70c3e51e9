# The 32-bit Windows program. Its tests run under Wine's 32-bit loader, which
# needs a machine that can execute 32-bit code.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(SURFEX_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

find_program(SURFEX_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SURFEX_WINE})
