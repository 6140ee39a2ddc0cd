# Builds the Debian packages into a scratch folder and checks the Python one, PY_PACKAGE: its
# files and control fields, that its stripped module links only the C and C++ run-times, and,
# unpacked into a scratch root and imported from there alone, that it blends as the program of
# the build does and that xarray finds its engine through the installed metadata.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DCPACK=... -DSCRATCH=... -DDEB_PACKAGES=...,...
#         -DDEB_VERSION=... -DPY_PACKAGE=... -DPY_MODULE=... -DPY_SITE=... -DPY_VERSION=X.Y
#         -DPYTHON=... -DGRIDBLEND=... -DGRIDREC=... -P check_python_deb.cmake
# Without PY_PACKAGE (no module built) the check is skipped, saying so.
# The build tree is left as it was; the scratch folder is removed when every check passes.
include(${CMAKE_CURRENT_LIST_DIR}/build_deb.cmake)
if(NOT PY_PACKAGE)
  message("SKIPPED: the Python module is not built (pybind11 was not found: Debian packages "
          "pybind11-dev and python3-dev), so there is no Python package to check")
  return()
endif()
require_variables(BUILD_DIR SOURCE_DIR CPACK SCRATCH DEB_PACKAGES DEB_VERSION PY_MODULE PY_SITE
                  PY_VERSION PYTHON GRIDBLEND GRIDREC)
keep_install_manifest("${BUILD_DIR}" "${SCRATCH}")
build_debs()
set(deb "${deb_${PY_PACKAGE}}")

# Contents: the package and its metadata under dist-packages, the documents Debian asks for,
# and nothing else (no program); the programs' package holds nothing of Python.
string(REGEX REPLACE "-[^-]+$" "" upstream_version "${DEB_VERSION}") # less the Debian revision
set(dist_info "${PY_SITE}/gridblend-${upstream_version}.dist-info")
set(want "${PY_SITE}/gridblend/__init__.py" "${PY_SITE}/gridblend/${PY_MODULE}"
         "${PY_SITE}/gridblend/errors.py" "${PY_SITE}/gridblend/xarray_backend.py"
         "${dist_info}/INSTALLER" "${dist_info}/METADATA" "${dist_info}/entry_points.txt"
         "usr/share/doc/${PY_PACKAGE}/changelog.Debian.gz" "usr/share/doc/${PY_PACKAGE}/copyright"
         "usr/share/lintian/overrides/${PY_PACKAGE}")
list(SORT want)
listing(files "${deb}")
if(NOT files STREQUAL want)
  fail("${PY_PACKAGE} files: ${files}\nwanted exactly: ${want}")
endif()
listing(program_files "${deb_gridblend}")
foreach(f IN LISTS program_files)
  if(f MATCHES "python|\\.py$|dist-info")
    fail("the package gridblend holds ${f}")
  endif()
endforeach()

# Control fields: a Python package of this machine, needing the Python the module was built
# for, numpy and the run-times the module links, and neither libpng nor netCDF.
run(arch dpkg --print-architecture)
string(STRIP "${arch}" arch)
check_control(depends "${deb}" FIELDS Package Version Architecture Section Recommends Suggests
              Description EXPECT
              "Package: ${PY_PACKAGE}" "Version: ${DEB_VERSION}" "Architecture: ${arch}"
              "Section: python" "Recommends: python3-xarray"
              "Suggests: python3-dask, python3-distributed")
string(REPLACE "." ";" py_parts "${PY_VERSION}")
list(GET py_parts 0 py_major)
list(GET py_parts 1 py_minor)
math(EXPR py_next "${py_minor} + 1")
foreach(dep "python3 \\(>= ${py_major}\\.${py_minor}~\\)" "python3 \\(<< ${py_major}\\.${py_next}\\)"
            python3-numpy libc6 libstdc\\+\\+6)
  if(NOT depends MATCHES "(^|, )${dep}( |,|$)")
    fail("Depends lacks ${dep}: ${depends}")
  endif()
endforeach()
if(depends MATCHES "libpng|libnetcdf|libhdf5")
  fail("Depends names a library the module does not use: ${depends}")
endif()
# The synopsis: short, and not the package's name again.
if(NOT control MATCHES "\nDescription: ([^\n]+)\n( [^\n]+\n)+$")
  fail("no synopsis and long description:\n${control}")
endif()
set(synopsis "${CMAKE_MATCH_1}")
string(LENGTH "${synopsis}" synopsis_length)
if(synopsis_length GREATER 79 OR synopsis MATCHES "^${PY_PACKAGE}")
  fail("synopsis too long or starting with the package's name: ${synopsis}")
endif()

set(root "${SCRATCH}/root")
run(ignored dpkg -x "${deb}" "${root}")
set(site "${root}/${PY_SITE}")

# The packaged module is stripped, and loads only the C and C++ run-times (it is linked with
# --as-needed; gridrec's libraries stay out).
set(module "${site}/gridblend/${PY_MODULE}")
run(sections readelf -S -W "${module}")
if(sections MATCHES " \\.symtab ")
  fail("${PY_MODULE} is not stripped")
endif()
run(dynamic readelf -d -W "${module}")
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]+)\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE ".*\\[(.+)\\]$" "\\1" lib "${entry}")
  if(NOT lib MATCHES "^(libstdc\\+\\+\\.so\\.6|libm\\.so\\.6|libgcc_s\\.so\\.1|libc\\.so\\.6|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
    fail("${PY_MODULE} needs ${lib}:\n${dynamic}")
  endif()
endforeach()

# The inputs made by the build's gridrec, and the build's gridblend's blend of them.
set(work "${SCRATCH}/run")
file(MAKE_DIRECTORY "${work}")
run(ignored "${GRIDREC}" make "${work}/in1.dat" --seed 1)
run(ignored "${GRIDREC}" make "${work}/in2.dat" --seed 2)
file(WRITE "${work}/weights.txt" "0.75 0.25\n")
execute_process(
  COMMAND env -i "FORT1=${work}/in1.dat" "FORT2=${work}/in2.dat" "FORT3=${work}/cli.dat" "${GRIDBLEND}"
  WORKING_DIRECTORY "${work}" INPUT_FILE "${work}/weights.txt" TIMEOUT 60
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL "0")
  fail("gridblend of the build tree: status ${rc}\n${out}${err}")
endif()

# The unpacked package alone on the path (no build tree, no source tree), from the scratch
# folder: the probe blends and opens the inputs with it.
execute_process(
  COMMAND env -i PATH=/usr/bin:/bin "HOME=${work}" "PYTHONPATH=${site}"
          "${PYTHON}" -s -B "${CMAKE_CURRENT_LIST_DIR}/installed_python_probe.py"
          "${site}" "${BUILD_DIR}" "${SOURCE_DIR}" "${work}/in1.dat" "${work}/in2.dat"
          "${work}/cli.dat" "${work}/py.dat"
  WORKING_DIRECTORY "${work}" TIMEOUT 120
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL "0" OR NOT out STREQUAL "installed package: ok\n")
  fail("the package unpacked in ${root}: status ${rc}\n${out}${err}")
endif()

# Its documents are the ones the programs' package carries, made from the same sources.
set(program_root "${SCRATCH}/program-root")
run(ignored dpkg -x "${deb_gridblend}" "${program_root}")
foreach(doc share/doc/@/copyright share/doc/@/changelog.Debian.gz share/lintian/overrides/@)
  string(REPLACE "@" "${PY_PACKAGE}" python_doc "${doc}")
  string(REPLACE "@" "gridblend" program_doc "${doc}")
  file(SHA256 "${root}/usr/${python_doc}" python_sum)
  file(SHA256 "${program_root}/usr/${program_doc}" program_sum)
  if(NOT python_sum STREQUAL program_sum)
    fail("usr/${python_doc} differs from gridblend's usr/${program_doc}")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
