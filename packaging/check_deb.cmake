# Builds the Debian packages into a scratch folder and checks the programs' one, DEB_PACKAGE:
# its contents, its control fields, its checksums, its changelog and copyright, that the
# programs unpacked from it are hardened and that they run. DEB_PACKAGES names every package
# the build makes (check_python_deb.cmake checks the Python one).
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DCPACK=... -DSCRATCH=... -DDEB_PACKAGE=...
#         -DDEB_PACKAGES=...,... -DDEB_VERSION=... [-DHARDENED=ON [-DFORTIFIED=1]]
#         -P check_deb.cmake
# With HARDENED, the packaged programs must be hardened as the build makes them.
# The build tree is left as it was; the scratch folder is removed when every check passes.
include(${CMAKE_CURRENT_LIST_DIR}/build_deb.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/check_hardened.cmake)
require_variables(BUILD_DIR SOURCE_DIR CPACK SCRATCH DEB_PACKAGE DEB_PACKAGES DEB_VERSION)
keep_install_manifest("${BUILD_DIR}" "${SCRATCH}")
build_debs()
set(deb "${deb_${DEB_PACKAGE}}")

# Contents: both programs and gridrec's helpers, executable, both manual pages compressed, and
# the copyright, changelog and lintian overrides; nothing else.
listing(files "${deb}")
set(want usr/bin/gridblend usr/bin/gridrec
         usr/libexec/gridrec/gridrec-netcdf usr/libexec/gridrec/gridrec-weights
         usr/share/doc/gridblend/changelog.Debian.gz usr/share/doc/gridblend/copyright
         usr/share/lintian/overrides/gridblend
         usr/share/man/man1/gridblend.1.gz usr/share/man/man1/gridrec.1.gz)
if(NOT files STREQUAL want)
  fail("package files: ${files}\nwanted exactly: ${want}")
endif()
foreach(prog bin/gridblend bin/gridrec libexec/gridrec/gridrec-netcdf
             libexec/gridrec/gridrec-weights)
  if(NOT mode_usr/${prog} STREQUAL "rwxr-xr-x")
    fail("usr/${prog} has mode ${mode_usr/${prog}}")
  endif()
endforeach()

# Control fields: the version, the maintainer, and the shared libraries the programs need.
check_control(depends "${deb}" FIELDS Package Version Maintainer EXPECT
    "Package: gridblend"
    "Version: ${DEB_VERSION}"
    "Maintainer: gridblend maintainers <maintainers@users.noreply.c-seed-9b713cdd.example>")
# libnetcdf comes from the helper gridrec-netcdf alone: dpkg-shlibdeps must see the helpers.
foreach(lib libc6 libstdc\\+\\+6 libgcc-s1 libpng16-16 libnetcdf[0-9a-z.-]*)
  if(NOT depends MATCHES "(^|, )${lib}( |,|$)")
    fail("Depends lacks ${lib}: ${depends}")
  endif()
endforeach()

# Unpacked into a scratch root: the checksums agree and the pages are the project's own.
set(root "${SCRATCH}/root")
run(ignored dpkg -x "${deb}" "${root}")
run(ignored dpkg-deb -e "${deb}" "${SCRATCH}/control")
file(STRINGS "${SCRATCH}/control/md5sums" sums)
list(LENGTH sums count)
if(NOT count EQUAL 9)
  fail("md5sums has ${count} lines")
endif()
foreach(line IN LISTS sums)
  if(NOT line MATCHES "^([0-9a-f]+)  (.+)$")
    fail("md5sums line: ${line}")
  endif()
  file(MD5 "${root}/${CMAKE_MATCH_2}" actual)
  if(NOT actual STREQUAL CMAKE_MATCH_1)
    fail("md5sums: ${CMAKE_MATCH_2} has ${actual}, listed ${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(page gridblend gridrec)
  run(text gzip -dc "${root}/usr/share/man/man1/${page}.1.gz")
  file(READ "${SOURCE_DIR}/man/${page}.1" source_text)
  if(NOT text STREQUAL source_text)
    fail("usr/share/man/man1/${page}.1.gz does not hold man/${page}.1")
  endif()
endforeach()

# The changelog's latest entry is this version's, signed by the maintainer.
run(changelog gzip -dc "${root}/usr/share/doc/gridblend/changelog.Debian.gz")
if(NOT changelog MATCHES "^gridblend \\(([^)]+)\\) [^\n]+\n\n(  [^\n]*\n)+\n -- ([^\n]+)  ")
  fail("changelog.Debian.gz does not open with an entry:\n${changelog}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL DEB_VERSION)
  fail("the changelog's latest entry is for ${CMAKE_MATCH_1}, the package is ${DEB_VERSION}")
endif()
string(FIND "${control}" "Maintainer: ${CMAKE_MATCH_3}\n" at)
if(at EQUAL -1)
  fail("the changelog's latest entry is signed by ${CMAKE_MATCH_3}, not the maintainer:\n${control}")
endif()

# The copyright file's licence is LICENSE's text past its copyright line, every line indented
# and an empty one written " .".
file(READ "${root}/usr/share/doc/gridblend/copyright" copyright)
if(NOT copyright MATCHES "\nCopyright: ([^\n]+)\nLicense: BSD-3-Clause\n(( [^\n]+\n)+)$")
  fail("copyright file:\n${copyright}")
endif()
set(holder "${CMAKE_MATCH_1}")
set(text "\n${CMAKE_MATCH_2}")
foreach(pass 1 2) # twice: a run of empty lines overlaps
  string(REPLACE "\n .\n" "\n\n" text "${text}")
endforeach()
string(REPLACE "\n " "\n" text "${text}")
string(SUBSTRING "${text}" 1 -1 text)
file(READ "${SOURCE_DIR}/LICENSE" license)
if(NOT license STREQUAL "Copyright (c) ${holder}.\n\n${text}")
  fail("the copyright file does not hold LICENSE:\n${copyright}")
endif()

# The packaged programs are hardened: stripping must keep what check_hardened reads.
if(HARDENED)
  foreach(prog bin/gridblend bin/gridrec libexec/gridrec/gridrec-netcdf
               libexec/gridrec/gridrec-weights)
    hardening_problems(problems "${root}/usr/${prog}" "${FORTIFIED}")
    if(problems)
      fail("usr/${prog} is not hardened:\n${problems}")
    endif()
  endforeach()
endif()

# The unpacked programs run: gridrec makes the inputs, gridblend blends them.
set(bin "${root}/usr/bin")
# The unpacked gridrec finds its unpacked helpers.
set(work "${SCRATCH}/run")
check_installed_gridrec("${bin}/gridrec" "${work}")
run(ignored "${bin}/gridrec" make "${work}/in1.dat" --seed 1)
run(ignored "${bin}/gridrec" make "${work}/in2.dat" --seed 2)
run(ignored "${bin}/gridrec" make "${work}/short.dat" --seed 3 --frames 2)
file(WRITE "${work}/weights.txt" "0.75 0.25\n")

# blend(<prefix> PROGRAM IN2 OUT): one run in an environment of only the three file names; sets
# <prefix>_rc, <prefix>_out and <prefix>_err.
function(blend prefix program in2 out)
  execute_process(
    COMMAND env -i "FORT1=${work}/in1.dat" "FORT2=${in2}" "FORT3=${out}" "${program}"
    WORKING_DIRECTORY "${work}" INPUT_FILE "${work}/weights.txt" TIMEOUT 60
    RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  set(${prefix}_rc "${rc}" PARENT_SCOPE)
  set(${prefix}_out "${o}" PARENT_SCOPE)
  set(${prefix}_err "${e}" PARENT_SCOPE)
endfunction()

# A complete run: status 0, silent, and the same output as the program of the build tree.
blend(packaged "${bin}/gridblend" "${work}/in2.dat" "${work}/out.dat")
if(NOT packaged_rc STREQUAL "0" OR NOT packaged_out STREQUAL "" OR NOT packaged_err STREQUAL "")
  fail("unpacked gridblend: status ${packaged_rc}\nstdout: ${packaged_out}\nstderr: ${packaged_err}")
endif()
file(SIZE "${work}/out.dat" size)
math(EXPR want_size "328 * 57 * 608")
if(NOT size EQUAL want_size)
  fail("unpacked gridblend wrote ${size} bytes, not ${want_size}")
endif()
blend(built "${BUILD_DIR}/gridblend" "${work}/in2.dat" "${work}/out-built.dat")
if(NOT built_rc STREQUAL "0")
  fail("gridblend of the build tree: status ${built_rc}\n${built_err}")
endif()
file(SHA256 "${work}/out.dat" packaged_sum)
file(SHA256 "${work}/out-built.dat" built_sum)
if(NOT packaged_sum STREQUAL built_sum)
  fail("the unpacked gridblend and the built one write different outputs")
endif()
run(info "${bin}/gridrec" info "${work}/out.dat")

# An input that ends after two frames: the run-time diagnostic and its status, 24.
blend(short "${bin}/gridblend" "${work}/short.dat" "${work}/out-short.dat")
if(NOT short_rc STREQUAL "24" OR NOT short_err MATCHES "^forrtl: severe \\(24\\): ")
  fail("unpacked gridblend on a short input: status ${short_rc}\nstderr: ${short_err}")
endif()

file(REMOVE_RECURSE "${SCRATCH}")
