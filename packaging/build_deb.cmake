# What the package tests share (included by check_deb.cmake, lintian_deb.cmake and
# check_python_deb.cmake): building the packages into a scratch folder without leaving anything
# in the build tree.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/check_installed_programs.cmake)

# build_debs(): runs cpack for BUILD_DIR into SCRATCH/out, checks that it made exactly the
# packages DEB_PACKAGES (names separated by commas: the build's components, gridblend and
# python3-gridblend when the module is built), each named as dpkg names it at DEB_VERSION for
# this machine, and sets deb_<name> to each one's path. Needs BUILD_DIR, CPACK, SCRATCH,
# DEB_PACKAGES and DEB_VERSION, and keep_install_manifest() called first.
function(build_debs)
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

  run(arch dpkg --print-architecture)
  string(STRIP "${arch}" arch)
  string(REPLACE "," ";" packages "${DEB_PACKAGES}")
  set(want)
  foreach(package IN LISTS packages)
    set(name "${package}_${DEB_VERSION}_${arch}.deb")
    list(APPEND want "${name}")
    set(deb_${package} "${SCRATCH}/out/${name}" PARENT_SCOPE)
  endforeach()
  file(GLOB made RELATIVE "${SCRATCH}/out" "${SCRATCH}/out/*.deb")
  list(SORT made)
  list(SORT want)
  if(NOT made STREQUAL want)
    fail("cpack made the packages [${made}], not [${want}]")
  endif()
endfunction()

# check_control(DEPENDS_VAR DEB FIELD... EXPECT "Name: value"...): reads the package's control
# FIELDs, fails unless each expected line is among them, and sets DEPENDS_VAR to its Depends.
function(check_control depends_var deb)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FIELDS;EXPECT")
  run(control dpkg-deb -f "${deb}" Depends ${arg_FIELDS})
  foreach(field IN LISTS arg_EXPECT)
    string(FIND "${control}" "${field}\n" at)
    if(at EQUAL -1)
      fail("control fields lack \"${field}\":\n${control}")
    endif()
  endforeach()
  if(NOT control MATCHES "(^|\n)Depends: ([^\n]+)")
    fail("no Depends field:\n${control}")
  endif()
  set(${depends_var} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  set(control "${control}" PARENT_SCOPE)
endfunction()

# listing(<out var> DEB): the regular files of a package, sorted, without the leading "./"; each
# file's permissions (as -rwxr-xr-x without the dash) in mode_<file>.
function(listing out deb)
  run(text dpkg-deb -c "${deb}")
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(files)
  foreach(line IN LISTS lines)
    if(line MATCHES "^-([rwx-]+) [^ ]+ +[0-9]+ [^ ]+ [^ ]+ \\./(.+)$")
      list(APPEND files "${CMAKE_MATCH_2}")
      set(mode_${CMAKE_MATCH_2} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    elseif(NOT line MATCHES "^d")
      fail("${deb} holds something neither a file nor a folder:\n${line}")
    endif()
  endforeach()
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()
