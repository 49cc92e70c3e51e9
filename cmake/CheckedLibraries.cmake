# The tests link the converter's libraries as tested::NAME. With
# SURFEX_TEST_ASSERTIONS (and SURFEX_ASSERTIONS off) those are copies with the
# invariants checked: the same sources, definitions and options, compiled
# again with SURFEX_ASSERTIONS and linking each other's copies. The program,
# the package and the benchmarks of the same tree keep the plain libraries,
# so that what is measured and shipped pays for no check. Otherwise
# tested::NAME is the library itself, checked or not as SURFEX_ASSERTIONS
# says for the whole build.

# Made here, at the top, where no directory's source file properties (the
# tests' -msse2 for one test of the block decoder) reach the copies.
function(surfex_checked_copy library)
  set(copy ${library}_checked)
  get_target_property(dir ${library} SOURCE_DIR)
  get_target_property(sources ${library} SOURCES)
  set(absolute)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}")
    list(APPEND absolute "${source}")
  endforeach()
  add_library(${copy} STATIC EXCLUDE_FROM_ALL ${absolute})
  foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES
                   INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(value ${library} ${property})
    if(value)
      set_property(TARGET ${copy} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  # Public: every file of a test sees the same inline functions as the copies.
  target_compile_definitions(${copy} PUBLIC SURFEX_ASSERTIONS)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${library} ${property})
    if(NOT links)
      continue()
    endif()
    set(mapped)
    foreach(link IN LISTS links)
      if(TARGET ${link}_checked)
        set(link ${link}_checked)
      elseif(link MATCHES "^\\$<LINK_ONLY:(.+)>$")
        if(TARGET ${CMAKE_MATCH_1}_checked)
          set(link "$<LINK_ONLY:${CMAKE_MATCH_1}_checked>")
        endif()
      endif()
      list(APPEND mapped "${link}")
    endforeach()
    set_property(TARGET ${copy} PROPERTY ${property} "${mapped}")
  endforeach()
endfunction()

# Each after the libraries it links.
set(surfex_tested_libraries surfex_platform surfex_dds surfex_deflate surfex_png surfex_driver surfex_deflate_model)
foreach(library IN LISTS surfex_tested_libraries)
  string(REGEX REPLACE "^surfex_" "" name ${library})
  if(SURFEX_TEST_ASSERTIONS AND NOT SURFEX_ASSERTIONS)
    surfex_checked_copy(${library})
    add_library(tested::${name} ALIAS ${library}_checked)
  else()
    add_library(tested::${name} ALIAS ${library})
  endif()
endforeach()
