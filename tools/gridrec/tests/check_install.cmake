# Installs the build into a scratch prefix and checks that both programs and both manual pages
# arrive, that the installed gridrec runs, and that the pages format without a groff warning.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=... -DMANDIR=... [-DGROFF=...] -P check_install.cmake
# The build tree is left as it was; the prefix is removed when every check passes.
foreach(v BUILD_DIR PREFIX BINDIR MANDIR)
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

foreach(f ${BINDIR}/gridblend ${BINDIR}/gridrec ${MANDIR}/man1/gridblend.1 ${MANDIR}/man1/gridrec.1)
  if(NOT EXISTS "${PREFIX}/${f}")
    fail("not installed: ${f}")
  endif()
endforeach()

execute_process(COMMAND "${PREFIX}/${BINDIR}/gridrec" --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: gridrec COMMAND")
  fail("installed gridrec --help: status ${rc}, output: ${out}")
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
