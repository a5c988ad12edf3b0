# From the Linux build: cross-build the OpenCV-free subsystems and their
# Windows tests (tests/windows) with mingw-w64 into <build>/windows-cross, as
# part of the ordinary build, and run them under Wine as the CTest test
# windows_under_wine. Sanitizer builds leave it out (the cross-build does not
# change with them). When the tools are missing the test fails and says so.
option(TAVRISK_WINDOWS_TESTS "Cross-build for Windows and run the Windows tests under Wine" ON)
if(NOT TAVRISK_WINDOWS_TESTS OR TAVRISK_SANITIZE OR WIN32)
  return()
endif()

find_program(TAVRISK_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(TAVRISK_WINE NAMES wine64 wine HINTS /usr/lib/wine)

if(NOT TAVRISK_MINGW_CXX OR NOT TAVRISK_WINE)
  set(why "x86_64-w64-mingw32-g++-posix or wine64 not found: run scripts/setup.sh, or configure with -DTAVRISK_WINDOWS_TESTS=OFF")
  message(WARNING "${why}")
  add_test(NAME windows_under_wine COMMAND sh -c "echo '${why}'; exit 1")
  return()
endif()

include(ExternalProject)
set(cross_dir ${CMAKE_BINARY_DIR}/windows-cross)
ExternalProject_Add(tavrisk_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${cross_dir}
  # Inside the build tree, so that removing it makes a fresh cross-build.
  PREFIX ${cross_dir}/external
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DTAVRISK_CORE_ONLY=ON
    -DTAVRISK_BENCH=OFF
    -DTAVRISK_WINE=${TAVRISK_WINE}
  INSTALL_COMMAND ""
  # Its own build decides what is out of date; this only makes it look.
  BUILD_ALWAYS ON)

add_test(NAME windows_under_wine
         COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${cross_dir} --output-on-failure --no-tests=error)
set_tests_properties(windows_under_wine PROPERTIES TIMEOUT 600)
