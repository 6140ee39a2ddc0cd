# What the package tests share (included by check_deb.cmake and lintian_deb.cmake): building
# the package into a scratch folder without leaving anything in the build tree.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/check_installed_programs.cmake)

# build_deb(<out var>): runs cpack for BUILD_DIR into SCRATCH/out and returns the path of the
# one package made, which must be named as dpkg names DEB_PACKAGE at DEB_VERSION for this
# machine. Needs BUILD_DIR, CPACK, SCRATCH, DEB_PACKAGE and DEB_VERSION, and
# keep_install_manifest() called first.
function(build_deb out)
  set(build_had_staging FALSE)
  if(EXISTS "${BUILD_DIR}/_CPack_Packages")
    set(build_had_staging TRUE)
  endif()
  file(GLOB debs_before "${BUILD_DIR}/*.deb")
  run(ignored "${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${SCRATCH}/out")
  restore_build_tree()
  file(GLOB debs_after "${BUILD_DIR}/*.deb")
  if(NOT debs_after STREQUAL debs_before OR (EXISTS "${BUILD_DIR}/_CPack_Packages" AND NOT build_had_staging))
    fail("cpack left files in the build tree ${BUILD_DIR}")
  endif()

  file(GLOB deb "${SCRATCH}/out/*.deb")
  list(LENGTH deb count)
  if(NOT count EQUAL 1)
    fail("expected one package in ${SCRATCH}/out, found ${count}: ${deb}")
  endif()
  run(arch dpkg --print-architecture)
  string(STRIP "${arch}" arch)
  cmake_path(GET deb FILENAME deb_name)
  if(NOT deb_name STREQUAL "${DEB_PACKAGE}_${DEB_VERSION}_${arch}.deb")
    fail("package file name: ${deb_name}, not ${DEB_PACKAGE}_${DEB_VERSION}_${arch}.deb")
  endif()
  set(${out} "${deb}" PARENT_SCOPE)
endfunction()
