# cmake --install and the Debian package (scripts/package-deb.sh runs cpack).
# The program only: the recording tool, the tests and the benchmarks stay in
# the build tree.
include(GNUInstallDirs)
# Installing (and cpack) needs only the program built, not the tests,
# benchmarks and Windows cross-build of the same tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS tavrisk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tavrisk.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tavrisk.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  # Man pages are installed compressed; -n keeps the name and time out of the
  # gzip header, so the same page gives the same package.
  set(TAVRISK_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/tavrisk.1.gz)
  add_custom_command(OUTPUT ${TAVRISK_MAN_PAGE}
                     COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tavrisk.1 > ${TAVRISK_MAN_PAGE}
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tavrisk.1 VERBATIM)
  add_custom_target(tavrisk_man_page DEPENDS ${TAVRISK_MAN_PAGE})
  add_dependencies(tavrisk tavrisk_man_page)
  install(FILES ${TAVRISK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tavrisk)
  set(CPACK_PACKAGE_VENDOR "Tavrisk")
  set(CPACK_PACKAGE_CONTACT "Tavrisk developers <tavrisk@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "live acoustic camera: heat map of sound over a 1,000 fps picture")
  set(CPACK_PACKAGE_DESCRIPTION
      "Tavrisk draws where sound comes from (UMA-16 microphone array) over the\n"
      "live picture of a high-speed camera, replays sudden sounds in slow\n"
      "motion, saves clips and analyses recordings offline. --simulate runs it\n"
      "on a virtual scene without hardware.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  # The dependencies come from the libraries the program links
  # (dpkg-shlibdeps), not from a hand-kept list.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # xdg-user-dir's folders: the videos folder for recordings.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-user-dirs")
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()
