# Builds the Debian packages into a scratch folder and has lintian check each: any error or
# warning fails, and every one is printed. Without lintian the check is skipped, saying so.
#   cmake -DBUILD_DIR=... -DCPACK=... -DSCRATCH=... -DDEB_PACKAGES=...,... -DDEB_VERSION=...
#         [-DLINTIAN=...] -P lintian_deb.cmake
# The build tree is left as it was; the scratch folder is removed when the check passes.
include(${CMAKE_CURRENT_LIST_DIR}/build_deb.cmake)
require_variables(BUILD_DIR CPACK SCRATCH DEB_PACKAGES DEB_VERSION)
if(NOT LINTIAN OR NOT EXISTS "${LINTIAN}")
  message("SKIPPED: lintian is not installed (Debian package lintian); the packages are not checked")
  return()
endif()
keep_install_manifest("${BUILD_DIR}" "${SCRATCH}")
build_debs()

# lintian's own status says only whether it ran; the tags it prints decide. Every package is
# checked before the test fails, so one run shows the tags of all.
string(REPLACE "," ";" packages "${DEB_PACKAGES}")
set(report)
foreach(package IN LISTS packages)
  set(deb "${deb_${package}}")
  execute_process(COMMAND "${LINTIAN}" --fail-on none "${deb}" TIMEOUT 240
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("lintian ${deb}: status ${rc}\n${out}${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(tags)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[EW]: ")
      string(APPEND tags "\n  ${line}")
    endif()
  endforeach()
  if(tags)
    string(APPEND report "lintian finds errors or warnings in ${deb}:${tags}\n")
  endif()
endforeach()
if(report)
  fail("${report}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
