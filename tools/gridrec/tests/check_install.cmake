# Installs the build into a scratch prefix and checks that both programs and both manual pages
# arrive, that the installed gridrec runs, and that the pages format without a groff warning.
#   cmake -DBUILD_DIR=... -DPREFIX=... [-DGROFF=...] -P check_install.cmake
if(NOT BUILD_DIR OR NOT PREFIX)
  message(FATAL_ERROR "BUILD_DIR and PREFIX are required")
endif()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}): ${err}")
endif()

foreach(f bin/gridblend bin/gridrec share/man/man1/gridblend.1 share/man/man1/gridrec.1)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

execute_process(COMMAND "${PREFIX}/bin/gridrec" --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: gridrec COMMAND")
  message(FATAL_ERROR "installed gridrec --help: status ${rc}, output: ${out}")
endif()

if(GROFF AND EXISTS "${GROFF}")
  foreach(page gridblend.1 gridrec.1)
    execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${PREFIX}/share/man/man1/${page}"
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      message(FATAL_ERROR "groff warns about ${page} (${rc}): ${err}")
    endif()
  endforeach()
else()
  message(STATUS "groff not found: the manual pages were installed but not formatted")
endif()
