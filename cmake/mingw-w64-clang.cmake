# Compiles for 64-bit Windows with clang instead of GCC, against Debian's
# mingw-w64 headers and GCC's C++ library headers for that target, e.g.
#   cmake -S . -B build-clang-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-clang.cmake \
#         -DTAVRISK_CORE_ONLY=ON -DTAVRISK_TESTS=OFF -DTAVRISK_BENCH=OFF
#   cmake --build build-clang-win --target tavrisk_core
# It shows that the Windows sources do not lean on GCC: a second compiler
# with its own warnings and its own reading of the standard builds them.
# Libraries only: linking is left to the GCC build (cmake/mingw-w64.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVRISK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${TAVRISK_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${TAVRISK_MINGW_PREFIX})
set(CMAKE_AR /usr/bin/${TAVRISK_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${TAVRISK_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_RC_COMPILER ${TAVRISK_MINGW_PREFIX}-windres)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The C++ library headers of the -posix GCC (std::thread).
file(GLOB gcc_dirs /usr/lib/gcc/${TAVRISK_MINGW_PREFIX}/*-posix)
list(GET gcc_dirs 0 gcc_dir)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${gcc_dir}/include/c++
    ${gcc_dir}/include/c++/${TAVRISK_MINGW_PREFIX} ${gcc_dir}/include/c++/backward)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVRISK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
