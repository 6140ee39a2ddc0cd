# Installs the build into a scratch prefix and checks that both programs, gridrec's helpers and
# both manual pages arrive, that the installed gridrec runs and finds its installed helpers,
# and that the pages format without a groff warning.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=... -DLIBEXECDIR=... -DMANDIR=... [-DGROFF=...]
#         -P check_install.cmake
# The build tree is left as it was; the prefix is removed when every check passes.
foreach(v BUILD_DIR PREFIX BINDIR LIBEXECDIR MANDIR)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is required")
  endif()
endforeach()

# An install always rewrites install_manifest.txt in the build tree: keep the one that was
# there, or remove the one this install made.
set(manifest "${BUILD_DIR}/install_manifest.txt")
set(saved "${PREFIX}.manifest")
file(REMOVE_RECURSE "${PREFIX}" "${saved}")
if(EXISTS "${manifest}")
  file(COPY_FILE "${manifest}" "${saved}")
endif()
function(restore_build_tree)
  if(EXISTS "${saved}")
    file(RENAME "${saved}" "${manifest}")
  else()
    file(REMOVE "${manifest}")
  endif()
endfunction()
function(fail text)
  message(FATAL_ERROR "${text}\nscratch install kept in ${PREFIX}")
endfunction()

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

execute_process(COMMAND "${PREFIX}/${BINDIR}/gridrec" --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: gridrec COMMAND")
  fail("installed gridrec --help: status ${rc}, output: ${out}")
endif()

# The installed helpers, found from the installed gridrec (the build tree's are not beside it).
set(gridrec "${PREFIX}/${BINDIR}/gridrec")
execute_process(COMMAND "${gridrec}" weights "1 2" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "WT1 = 1 (0x3F800000)\nWT2 = 2 (0x40000000)\n")
  fail("installed gridrec weights \"1 2\": status ${rc}, output: ${out}${err}")
endif()
set(work "${PREFIX}/run")
file(MAKE_DIRECTORY "${work}")
execute_process(COMMAND "${gridrec}" make "${work}/small.dat" --frames 2 RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("installed gridrec make: status ${rc}: ${err}")
endif()
execute_process(COMMAND "${gridrec}" export "${work}/small.dat" "${work}/small.nc"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS "${work}/small.nc")
  fail("installed gridrec export: status ${rc}: ${err}")
endif()
execute_process(COMMAND "${gridrec}" import "${work}/small.nc" "${work}/back.dat"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
file(SHA256 "${work}/small.dat" made)
if(EXISTS "${work}/back.dat")
  file(SHA256 "${work}/back.dat" back)
endif()
if(NOT rc EQUAL 0 OR NOT made STREQUAL back)
  fail("installed gridrec import of its own export: status ${rc}: ${err}")
endif()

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
