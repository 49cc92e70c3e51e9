# Run by CPack on the staged files before it builds the Debian package:
# the Debian layout wants the licence as `copyright`, a compressed changelog,
# compressed manual pages, and programs stripped as dh_strip strips them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/${CPACK_SURFEX_DEB_DOC_DIR}")

file(RENAME "${doc}/LICENSE" "${doc}/copyright")
file(COPY_FILE "${CPACK_SURFEX_DEB_CHANGELOG}" "${doc}/changelog")

file(GLOB_RECURSE pages "${root}/${CPACK_SURFEX_DEB_MAN_DIR}/*")
foreach(file IN LISTS pages ITEMS "${doc}/changelog")
  # -n leaves out the name and time stamp, so the package is reproducible.
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endforeach()

# CPack's own stripping keeps the compiler's notes and comments.
execute_process(COMMAND "${CPACK_SURFEX_STRIP}" --remove-section=.comment --remove-section=.note
                        --strip-unneeded "${root}/${CPACK_SURFEX_DEB_BIN_DIR}/surfex"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "strip failed on ${root}/${CPACK_SURFEX_DEB_BIN_DIR}/surfex")
endif()
