# CPack pre-build script: compresses the staged manual pages as Debian keeps them (gzip -9n:
# best compression, no file name or time stamp, so the package builds the same every time).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(page IN LISTS pages)
  execute_process(COMMAND "${CPACK_GRIDBLEND_GZIP}" -9nf "${page}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${page} failed (${rc}): ${err}")
  endif()
endforeach()
