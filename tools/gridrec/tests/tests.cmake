# gridrec's tests, included by tools/gridrec/CMakeLists.txt in a build with the tests (so the
# executables sit in its build folder). Most run the built gridrec end to end.

# What the gridrec tests share: the runner, the error-line checks, the PNG reader.
add_library(gridrec_testsupport STATIC ${CMAKE_CURRENT_LIST_DIR}/gridrec_run.cpp)
# The tests find the parts of a picture by the layout in picture.h.
target_include_directories(gridrec_testsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(gridrec_testsupport PUBLIC gridblend_testsupport gridblend_geometry GTest::gtest
                      PRIVATE PNG::PNG)
target_compile_definitions(gridrec_testsupport PRIVATE GRIDREC_BINARY="$<TARGET_FILE:gridrec>")
# The help test walks the registered commands (command_list.h) and finds each in the manual.
target_compile_definitions(gridrec_testsupport PUBLIC GRIDREC_MANUAL="${PROJECT_SOURCE_DIR}/man/gridrec.1")
target_include_directories(gridrec_testsupport PUBLIC ${CMAKE_CURRENT_BINARY_DIR})

add_gridblend_test(gridrec_test SOURCES gridrec_test.cpp
  LIBS gridrec_testsupport PNG::PNG NEEDS_PROGRAM gridrec)

# The install target end to end: programs, manual pages, and the pages' formatting.
find_program(GROFF_PROGRAM groff)
add_gridblend_script_test(gridrec_install
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
          -DPREFIX=${CMAKE_BINARY_DIR}/test-tmp/install -DBINDIR=${CMAKE_INSTALL_BINDIR}
          -DLIBEXECDIR=${CMAKE_INSTALL_LIBEXECDIR}
          -DMANDIR=${CMAKE_INSTALL_MANDIR} -DGROFF=${GROFF_PROGRAM}
          -P ${CMAKE_CURRENT_LIST_DIR}/check_install.cmake
  # Every install rewrites the build tree's install_manifest.txt, which the test puts back.
  RESOURCE_LOCK build_install_manifest)

# gridrec loads neither the netCDF library nor gridblend's run-time; its helpers do.
add_gridblend_script_test(gridrec_links
  COMMAND ${CMAKE_COMMAND} -DGRIDREC=$<TARGET_FILE:gridrec>
          -DNETCDF_HELPER=$<TARGET_FILE:gridrec-netcdf>
          -DWEIGHTS_HELPER=$<TARGET_FILE:gridrec-weights>
          -P ${CMAKE_CURRENT_LIST_DIR}/check_links.cmake)

# export and import, and the files' source attribute.
add_gridblend_test(gridrec_netcdf_test SOURCES netcdf_test.cpp
  LIBS gridrec_testsupport NEEDS_PROGRAM gridrec
  DEFINITIONS GRIDREC_VERSION="${PROJECT_VERSION}")

# stats, series and diff's tolerance and picture, end to end.
add_gridblend_test(gridrec_analysis_test SOURCES analysis_test.cpp
  LIBS gridrec_testsupport PNG::PNG NEEDS_PROGRAM gridrec)

# The pictures of png, diff --png and stats --png: their title, axes, colour bar, marks, maps,
# cell sizes and text entries.
add_gridblend_test(gridrec_picture_test SOURCES picture_test.cpp
  LIBS gridrec_testsupport NEEDS_PROGRAM gridrec)

# The command line: option forms, --version, help CMD, "-" for standard input and output.
add_gridblend_test(gridrec_cli_test SOURCES cli_test.cpp
  LIBS gridrec_testsupport NEEDS_PROGRAM gridrec
  DEFINITIONS GRIDREC_VERSION="${PROJECT_VERSION}")

# Replacing files safely: modes and permissions, temporary files on signals, long names,
# files that report size 0, running out of memory.
add_gridblend_test(gridrec_safety_test SOURCES safety_test.cpp
  LIBS gridrec_testsupport NEEDS_PROGRAM gridrec)

# weights: gridblend's reader in the helper, compared with gridblend itself.
add_gridblend_test(gridrec_weights_test SOURCES weights_test.cpp
  LIBS gridrec_testsupport gridblend_freeform NEEDS_PROGRAM gridrec gridblend
  DEFINITIONS GRIDREC_LIBEXEC_FROM_BIN="${gridrec_libexec_from_bin}")

# What a valid file is: each reading command on odd trailing fields and stray bytes.
add_gridblend_test(gridrec_validity_test SOURCES validity_test.cpp
  LIBS gridrec_testsupport NEEDS_PROGRAM gridrec)

# import and export on crafted files, library faults (a preloaded shim stands in for a crashing
# or looping library), full disks, signals, a helper that cannot load, and mutated files.
add_library(gridrec_netcdf_fault_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/netcdf_fault_shim.c)
# Preloaded into sanitized helpers too, so built without the sanitizers.
set_target_properties(gridrec_netcdf_fault_shim PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;${GRIDBLEND_STRICT_FLAGS}"
                      LINK_OPTIONS "")
target_link_libraries(gridrec_netcdf_fault_shim PRIVATE ${CMAKE_DL_LIBS})
add_gridblend_test(gridrec_netcdf_safety_test SOURCES netcdf_safety_test.cpp
  LIBS gridrec_testsupport NEEDS_PROGRAM gridrec DEPENDS gridrec_netcdf_fault_shim
  DEFINITIONS GRIDREC_NETCDF_FAULT_SHIM="$<TARGET_FILE:gridrec_netcdf_fault_shim>"
              GRIDREC_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The classic netCDF header check, linked alone.
add_gridblend_test(gridrec_classic_header_test SOURCES classic_header_test.cpp
  LIBS gridrec_classic gridblend_testsupport)
