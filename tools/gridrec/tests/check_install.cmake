# Installs the build into a scratch prefix and checks that both programs, gridrec's helpers and
# both manual pages arrive, that the installed gridrec runs and finds its installed helpers,
# and that the pages format without a groff warning.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=... -DLIBEXECDIR=... -DMANDIR=... [-DGROFF=...]
#         -P check_install.cmake
# The build tree is left as it was; the prefix is removed when every check passes.
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/check_installed_programs.cmake)
require_variables(BUILD_DIR PREFIX BINDIR LIBEXECDIR MANDIR)
keep_install_manifest("${BUILD_DIR}" "${PREFIX}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
restore_build_tree()
if(NOT rc EQUAL 0)
  fail("cmake --install failed (${rc}): ${err}")
endif()

foreach(f ${BINDIR}/gridblend ${BINDIR}/gridrec ${LIBEXECDIR}/gridrec/gridrec-netcdf
          ${LIBEXECDIR}/gridrec/gridrec-weights ${MANDIR}/man1/gridblend.1 ${MANDIR}/man1/gridrec.1)
  if(NOT EXISTS "${PREFIX}/${f}")
    fail("not installed: ${f}")
  endif()
endforeach()

# The installed helpers, found from the installed gridrec (the build tree's are not beside it).
check_installed_gridrec("${PREFIX}/${BINDIR}/gridrec" "${PREFIX}/run")

if(GROFF AND EXISTS "${GROFF}")
  foreach(page gridblend.1 gridrec.1)
    execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${PREFIX}/${MANDIR}/man1/${page}"
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      fail("groff warns about ${page} (${rc}): ${err}")
    endif()
  endforeach()
else()
  message(STATUS "groff not found: the manual pages were installed but not formatted")
endif()

file(REMOVE_RECURSE "${PREFIX}")
