# The package tests, included by the root CMakeLists.txt once CPack is set up: they take the
# packages' names and version from it.

# The packages the build makes, as the package tests expect them (names separated by commas).
set(deb_packages ${CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME})
if(GRIDBLEND_PY_DEB_PACKAGE)
  string(APPEND deb_packages ",${GRIDBLEND_PY_DEB_PACKAGE}")
endif()
# What every package test is given; cpack installs too, and rewrites the build tree's install
# manifests, which each test puts back: they all take the manifest's lock.
set(deb_args -DBUILD_DIR=${CMAKE_BINARY_DIR} -DCPACK=${CMAKE_CPACK_COMMAND}
             -DDEB_PACKAGES=${deb_packages} -DDEB_VERSION=${GRIDBLEND_DEB_VERSION})

# The package end to end: built into a scratch folder, listed, unpacked and run.
add_gridblend_script_test(package_deb
  COMMAND ${CMAKE_COMMAND} ${deb_args} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DSCRATCH=${CMAKE_BINARY_DIR}/test-tmp/package_deb
          -DDEB_PACKAGE=${CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME}
          -DHARDENED=${GRIDBLEND_HARDENED} -DFORTIFIED=${GRIDBLEND_FORTIFIED}
          -P ${CMAKE_CURRENT_LIST_DIR}/check_deb.cmake
  TIMEOUT 300 RESOURCE_LOCK build_install_manifest)

# The packages as Debian wants them: lintian finds no error and no warning in either.
find_program(GRIDBLEND_LINTIAN lintian)
add_gridblend_script_test(package_lintian
  COMMAND ${CMAKE_COMMAND} ${deb_args} -DSCRATCH=${CMAKE_BINARY_DIR}/test-tmp/package_lintian
          -DLINTIAN=${GRIDBLEND_LINTIAN} -P ${CMAKE_CURRENT_LIST_DIR}/lintian_deb.cmake
  TIMEOUT 300 RESOURCE_LOCK build_install_manifest
  SKIP_REGULAR_EXPRESSION "SKIPPED: lintian is not installed")

# The Python package unpacked into a scratch root and used from there. Not in the sanitizer
# build, whose module would need the ASan run-time preloaded into python3 (as python_core).
if(NOT GRIDBLEND_SANITIZE)
  set(py_args)
  if(GRIDBLEND_PY_DEB_PACKAGE)
    set(py_args -DPY_PACKAGE=${GRIDBLEND_PY_DEB_PACKAGE}
                -DPY_MODULE=$<TARGET_FILE_NAME:gridblend_pycore> -DPY_SITE=usr/${GRIDBLEND_PY_INSTALL_DIR}
                -DPY_VERSION=${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}
                -DPYTHON=${Python_EXECUTABLE} -DGRIDBLEND=$<TARGET_FILE:gridblend>
                -DGRIDREC=$<TARGET_FILE:gridrec>)
  endif()
  add_gridblend_script_test(package_python_deb
    COMMAND ${CMAKE_COMMAND} ${deb_args} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DSCRATCH=${CMAKE_BINARY_DIR}/test-tmp/package_python_deb ${py_args}
            -P ${CMAKE_CURRENT_LIST_DIR}/check_python_deb.cmake
    TIMEOUT 300 RESOURCE_LOCK build_install_manifest
    SKIP_REGULAR_EXPRESSION "SKIPPED: the Python module is not built")
endif()
