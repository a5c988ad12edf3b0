# Cross-build for 64-bit Windows with Debian's mingw-w64, e.g.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTAVRISK_CORE_ONLY=ON
# The -posix compilers are required: the default -win32 ones have no
# std::thread. Programs and DLLs are linked statically, so nothing of the
# compiler's runtime has to lie beside them. When Wine is found it becomes
# the emulator, and ctest in the build tree runs the Windows programs with it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVRISK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVRISK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRISK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRISK_MINGW_PREFIX}-windres)

# Static libraries cross-built into prefixes of their own
# (scripts/build-windows.sh passes them) are found like the system's.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRISK_MINGW_PREFIX} ${TAVRISK_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Debian's wine64 package installs its loader outside PATH.
find_program(TAVRISK_WINE NAMES wine64 wine HINTS /usr/lib/wine)
if(TAVRISK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRISK_WINE})
endif()
