# Install rules, the Windows version resource, and packages. `cmake --install`
# gives exactly the program and its documentation; tests, benchmarks and
# fuzzers stay in the build tree.
include(GNUInstallDirs)

if(WIN32)
  enable_language(RC)
  configure_file("${PROJECT_SOURCE_DIR}/Surfex/Surfex.exe.manifest.in" "${PROJECT_BINARY_DIR}/Surfex.exe.manifest" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/Surfex/version.rc.in" "${PROJECT_BINARY_DIR}/version.rc" @ONLY)
  target_sources(surfex PRIVATE "${PROJECT_BINARY_DIR}/version.rc")

  # One folder, named as the zip: the program with a README for Windows users
  # and the licence beside it, both with the CR LF line ends Notepad expects.
  # The README names the folder of its own zip.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(SURFEX_ZIP_WIDTH 64)
  else()
    set(SURFEX_ZIP_WIDTH 32)
  endif()
  set(SURFEX_ZIP_FOLDER "surfex-${PROJECT_VERSION}-win${SURFEX_ZIP_WIDTH}")
  configure_file("${PROJECT_SOURCE_DIR}/doc/README-windows.txt.in" "${PROJECT_BINARY_DIR}/packaging/README.txt"
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file("${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_BINARY_DIR}/packaging/LICENSE.txt"
                 @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS surfex RUNTIME DESTINATION .)
  install(FILES "${PROJECT_BINARY_DIR}/packaging/README.txt" "${PROJECT_BINARY_DIR}/packaging/LICENSE.txt"
          DESTINATION .)
else()
  set(SURFEX_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/surfex")
  install(TARGETS surfex RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${PROJECT_SOURCE_DIR}/doc/surfex.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
          DESTINATION "${SURFEX_DOC_DIR}")
endif()

set(CPACK_PACKAGE_NAME surfex)
set(CPACK_PACKAGE_VENDOR "the Surfex developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert DXT textures and BMP images into exact RGB PNG files")
set(CPACK_PACKAGE_DESCRIPTION
  "Surfex converts one image file into an 8-bit RGB PNG written into the
current directory and named after the input. It reads DDS textures whose
top-level image is DXT1 or DXT5 compressed, decoded bit-exactly with integer
arithmetic, and Windows bitmap files of every common layout. The output is
byte-identical from run to run: every row Sub-filtered and compressed by zlib
at level 7. A file that cannot be read as an image gives a PNG that holds only
the signature.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "${SURFEX_ZIP_FOLDER}")
else()
  set(CPACK_GENERATOR DEB)
  set(SURFEX_MAINTAINER "Surfex developers <surfex-dev@example.org>"
      CACHE STRING "Maintainer named in the Debian package")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SURFEX_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  # Debian wants the licence as a copyright file, a changelog and compressed
  # manual pages in the package; the plain install keeps the files as they are.
  string(TIMESTAMP SURFEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.in" "${PROJECT_BINARY_DIR}/packaging/changelog" @ONLY)
  set(CPACK_SURFEX_DEB_CHANGELOG "${PROJECT_BINARY_DIR}/packaging/changelog")
  set(CPACK_SURFEX_DEB_DOC_DIR "${SURFEX_DOC_DIR}")
  set(CPACK_SURFEX_DEB_MAN_DIR "${CMAKE_INSTALL_MANDIR}")
  set(CPACK_SURFEX_DEB_BIN_DIR "${CMAKE_INSTALL_BINDIR}")
  set(CPACK_SURFEX_STRIP "${CMAKE_STRIP}")
  set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/DebianLayout.cmake")
endif()

include(CPack)
