# Hardening as Debian builds its packages (dpkg-buildflags with hardening=+all), for every
# target of the build: the programs, the libraries they link and the tests. Included from the
# top CMakeLists.txt after the sanitizer options; GRIDBLEND_HARDEN=OFF leaves all of it out.
#   compile: -fstack-protector-strong, -fstack-clash-protection, -fcf-protection, and
#            -D_FORTIFY_SOURCE=2 in the optimised configurations only (glibc warns without -O)
#   link:    -z relro -z now, and position-independent executables (-pie)
# The sanitizer builds (GRIDBLEND_SANITIZE, and the whole of a GRIDBLEND_FUZZ build, whose fuzz
# targets use ASan) keep all of it except _FORTIFY_SOURCE: glibc's checked copies of memcpy and
# the like would do the bounds checks in place of ASan's interceptors, which then see less.
# GRIDBLEND_HARDENED and GRIDBLEND_FORTIFIED tell the tests what to expect of the programs.
option(GRIDBLEND_HARDEN "Build hardened: stack protector, fortify, stack clash and CET checks, full RELRO, PIE" ON)
set(GRIDBLEND_HARDENED OFF)
set(GRIDBLEND_FORTIFIED 0)
if(NOT GRIDBLEND_HARDEN)
  message(STATUS "Hardening flags are off (GRIDBLEND_HARDEN=OFF)")
  return()
endif()

include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Each compile flag goes in only if both compilers take it: -fcf-protection is x86 only, and
# -fstack-clash-protection needs GCC 8 or clang 11.
set(hardening_compile_flags)
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "GRIDBLEND_HAS${flag}" var)
  check_c_compiler_flag(${flag} ${var}_C)
  check_cxx_compiler_flag(${flag} ${var}_CXX)
  if(${var}_C AND ${var}_CXX)
    list(APPEND hardening_compile_flags ${flag})
  else()
    message(STATUS "Hardening: the compiler does not take ${flag}; left out")
  endif()
endforeach()
add_compile_options(${hardening_compile_flags})

# _FORTIFY_SOURCE only does anything with optimisation; -U first, so that a toolchain that
# defines it by default does not warn of a redefinition. GRIDBLEND_FORTIFIED is a generator
# expression, 1 where it is on.
if(GRIDBLEND_SANITIZE OR GRIDBLEND_FUZZ)
  message(STATUS "Hardening: _FORTIFY_SOURCE left out of the sanitizer build")
else()
  set(GRIDBLEND_FORTIFIED "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${GRIDBLEND_FORTIFIED}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

add_link_options(LINKER:-z,relro,-z,now)

check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES C CXX)
if(NOT CMAKE_C_LINK_PIE_SUPPORTED OR NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "GRIDBLEND_HARDEN: the toolchain cannot link position-independent "
                      "executables (configure with -DGRIDBLEND_HARDEN=OFF):\n${pie_output}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# That compiles the static libraries with -fPIC, whose global functions GCC then will not
# inline, as if a shared library could replace them. No library here is shared, so nothing is
# ever replaced: without this, PIE alone made gridblend's run take 1% more instructions
# (callgrind: the record layer's write_fully was no longer inlined); with it, none more.
check_cxx_compiler_flag(-fno-semantic-interposition GRIDBLEND_HAS_fno_semantic_interposition)
if(GRIDBLEND_HAS_fno_semantic_interposition)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-semantic-interposition>)
endif()

set(GRIDBLEND_HARDENED ON)
