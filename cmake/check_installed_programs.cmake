# What the install checks share (included by tools/gridrec/tests/check_install.cmake and
# packaging/check_deb.cmake): their set-up, failing with the scratch data kept, and the checks
# that an installed gridrec runs and finds its installed helpers.

# require_variables(NAME...): stops unless every -DNAME=... was given.
function(require_variables)
  foreach(v IN LISTS ARGN)
    if(NOT ${v})
      message(FATAL_ERROR "${v} is required")
    endif()
  endforeach()
endfunction()

# keep_install_manifest(BUILD_DIR SCRATCH): an install (and cpack, which runs one per
# component) always rewrites install_manifest.txt, or install_manifest_<component>.txt, in the
# build tree. This empties SCRATCH and keeps a copy of every manifest there; restore_build_tree()
# then puts back the ones that were there and removes those the install made. fail() reports,
# restores and keeps SCRATCH for a look.
macro(keep_install_manifest build_dir scratch)
  set(check_build_dir "${build_dir}")
  set(check_scratch "${scratch}")
  file(REMOVE_RECURSE "${check_scratch}")
  file(MAKE_DIRECTORY "${check_scratch}/manifests-saved")
  file(GLOB check_manifests "${check_build_dir}/install_manifest*.txt")
  foreach(check_manifest IN LISTS check_manifests)
    file(COPY "${check_manifest}" DESTINATION "${check_scratch}/manifests-saved")
  endforeach()
endmacro()

function(restore_build_tree)
  file(GLOB now "${check_build_dir}/install_manifest*.txt")
  foreach(manifest IN LISTS now)
    cmake_path(GET manifest FILENAME name)
    if(NOT EXISTS "${check_scratch}/manifests-saved/${name}")
      file(REMOVE "${manifest}")
    endif()
  endforeach()
  file(GLOB saved "${check_scratch}/manifests-saved/install_manifest*.txt")
  foreach(manifest IN LISTS saved)
    cmake_path(GET manifest FILENAME name)
    file(COPY_FILE "${manifest}" "${check_build_dir}/${name}")
  endforeach()
endfunction()

function(fail text)
  restore_build_tree()
  message(FATAL_ERROR "${text}\nscratch data kept in ${check_scratch}")
endfunction()

# run(<out var> COMMAND...): runs a command, fails on a non-zero status, returns its output.
function(run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    fail("${cmd}: status ${rc}\n${o}${e}")
  endif()
  set(${out} "${o}" PARENT_SCOPE)
endfunction()

# check_installed_gridrec(GRIDREC WORK): the installed gridrec prints its usage, and finds its
# installed helpers (not the build tree's): weights, and export then import giving back the
# file it made in the folder WORK.
function(check_installed_gridrec gridrec work)
  execute_process(COMMAND "${gridrec}" --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: gridrec COMMAND")
    fail("${gridrec} --help: status ${rc}, output: ${out}")
  endif()
  run(weights "${gridrec}" weights "1 2")
  if(NOT weights STREQUAL "WT1 = 1 (0x3F800000)\nWT2 = 2 (0x40000000)\n")
    fail("${gridrec} weights \"1 2\": ${weights}")
  endif()
  file(MAKE_DIRECTORY "${work}")
  run(ignored "${gridrec}" make "${work}/small.dat" --frames 2)
  run(ignored "${gridrec}" export "${work}/small.dat" "${work}/small.nc")
  run(ignored "${gridrec}" import "${work}/small.nc" "${work}/small-back.dat")
  file(SHA256 "${work}/small.dat" made)
  file(SHA256 "${work}/small-back.dat" back)
  if(NOT made STREQUAL back)
    fail("${gridrec}: the import of its export differs from the file exported")
  endif()
endfunction()
