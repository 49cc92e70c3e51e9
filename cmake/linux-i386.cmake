# The i386 Linux program and its suite: the host's g++ with -m32 (the
# multilib packages) and the i386 zlib of Debian's multiarch archive. The
# i386 baseline has no SSE2, as for the 32-bit Windows program, so both run
# the same plain paths. Where this machine cannot execute 32-bit code the
# tests run under qemu-i386 in user mode, called by name: a qemu registered
# with the kernel would make every 32-bit probe here and in the Windows
# stages answer yes.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(ZLIB_LIBRARY /usr/lib/i386-linux-gnu/libz.so CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR /usr/include CACHE PATH "")

# The i386 dynamic loader answers only where 32-bit code executes.
if(NOT DEFINED SURFEX_I386_NATIVE)
  execute_process(COMMAND /lib/ld-linux.so.2 --version
                  RESULT_VARIABLE surfex_i386_loader OUTPUT_QUIET ERROR_QUIET)
  if(surfex_i386_loader EQUAL 0)
    set(SURFEX_I386_NATIVE ON CACHE BOOL "This machine executes 32-bit x86 code")
  else()
    set(SURFEX_I386_NATIVE OFF CACHE BOOL "This machine executes 32-bit x86 code")
  endif()
endif()
if(NOT SURFEX_I386_NATIVE)
  find_program(SURFEX_QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SURFEX_QEMU_I386})
endif()
