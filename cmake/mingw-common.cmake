# Cross build of the Windows program with Debian's mingw-w64, shared by both
# widths; the toolchain file of each sets SURFEX_MINGW_TRIPLE and the Wine
# loader that runs its tests. The -posix compilers give std::thread.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${SURFEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SURFEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SURFEX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SURFEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The static zlib, so that the program runs without any DLL beside it.
set(ZLIB_USE_STATIC_LIBS ON)
set(ZLIB_LIBRARY /usr/${SURFEX_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR /usr/${SURFEX_MINGW_TRIPLE}/include CACHE PATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
