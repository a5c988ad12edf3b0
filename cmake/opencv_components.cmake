# Finds the OpenCV modules the program links and sets OpenCV_LIBS.
#
# Debian ships OpenCV's CMake configuration only in the libopencv-dev meta
# package, which also pulls in VTK, GDAL and the rest of OpenCV. The
# per-module packages (libopencv-core-dev, ...) hold the headers and the
# libraries, so without the configuration the modules are found one by one
# and wrapped in imported targets named like OpenCV's own.
set(TAVRISK_OPENCV_MODULES core imgproc imgcodecs videoio highgui)

find_package(OpenCV QUIET COMPONENTS ${TAVRISK_OPENCV_MODULES})
if(NOT OpenCV_FOUND)
  find_path(TAVRISK_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
  if(NOT TAVRISK_OPENCV_INCLUDE_DIR)
    message(FATAL_ERROR "OpenCV headers not found (Debian: libopencv-core-dev and the other "
                        "module packages, see scripts/setup.sh)")
  endif()
  set(OpenCV_LIBS)
  foreach(module IN LISTS TAVRISK_OPENCV_MODULES)
    find_library(TAVRISK_OPENCV_${module}_LIBRARY opencv_${module})
    if(NOT TAVRISK_OPENCV_${module}_LIBRARY)
      message(FATAL_ERROR "OpenCV library opencv_${module} not found "
                          "(Debian: libopencv-${module}-dev)")
    endif()
    if(NOT TARGET opencv_${module})
      add_library(opencv_${module} UNKNOWN IMPORTED)
      set_target_properties(opencv_${module} PROPERTIES
        IMPORTED_LOCATION "${TAVRISK_OPENCV_${module}_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${TAVRISK_OPENCV_INCLUDE_DIR}")
    endif()
    list(APPEND OpenCV_LIBS opencv_${module})
  endforeach()
  message(STATUS "OpenCV modules found without OpenCVConfig.cmake: ${TAVRISK_OPENCV_MODULES}")
endif()
