# Whether a built program carries the hardening of cmake/hardening.cmake, read off the ELF file
# with readelf (binutils). Included by packaging/check_deb.cmake for the packaged programs, and
# run on its own as the test `hardening` for the programs of the build tree:
#   cmake -DPROGRAMS="a|b|..." [-DFORTIFIED=ON] -P check_hardened.cmake
# -fstack-clash-protection and -fcf-protection leave no mark that a linked program keeps here
# (Debian's C start files carry no CET note, so the linker drops the program's), so they are
# not checked.

# hardening_problems(<out var> PROGRAM FORTIFIED): sets <out var> to what PROGRAM lacks, one
# line each, or to "" when it is hardened. It must be a position-independent executable (ELF
# type DYN with the PIE flag), bound at start-up (BIND_NOW), with a read-only-after-relocation
# segment (GNU_RELRO), and call __stack_chk_fail (-fstack-protector-strong: every program here
# has functions with local arrays, which the protector guards). With FORTIFIED, it must also
# call one of glibc's checked functions (__memcpy_chk, __snprintf_chk, ...), which only
# _FORTIFY_SOURCE puts in.
function(hardening_problems out program fortified)
  find_program(CHECK_HARDENED_READELF readelf)
  if(NOT CHECK_HARDENED_READELF)
    set(${out} "readelf (binutils) was not found" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND "${CHECK_HARDENED_READELF}" -W --file-header --program-headers
                          --dynamic --dyn-syms "${program}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE elf ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    set(${out} "readelf ${program}: status ${rc}\n${err}" PARENT_SCOPE)
    return()
  endif()
  set(problems "")
  if(NOT elf MATCHES "\n *Type: +DYN " OR NOT elf MATCHES "\\(FLAGS_1\\) +Flags:[^\n]* PIE")
    string(APPEND problems "not a position-independent executable (ELF type DYN, FLAGS_1 PIE)\n")
  endif()
  if(NOT elf MATCHES "\\(FLAGS\\)[^\n]* BIND_NOW" AND NOT elf MATCHES "\\(FLAGS_1\\) +Flags:[^\n]* NOW")
    string(APPEND problems "not bound at start-up (no BIND_NOW: linked without -z now)\n")
  endif()
  if(NOT elf MATCHES "\n *GNU_RELRO ")
    string(APPEND problems "no GNU_RELRO segment (linked without -z relro)\n")
  endif()
  if(NOT elf MATCHES " UND __stack_chk_fail@")
    string(APPEND problems "does not call __stack_chk_fail (built without -fstack-protector-strong)\n")
  endif()
  if(fortified AND NOT elf MATCHES " UND __[a-z0-9_]+_chk@")
    string(APPEND problems "calls no __*_chk function (built without -D_FORTIFY_SOURCE=2)\n")
  endif()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT PROGRAMS)
    message(FATAL_ERROR "PROGRAMS is required")
  endif()
  string(REPLACE "|" ";" programs "${PROGRAMS}")
  set(report "")
  foreach(program IN LISTS programs)
    hardening_problems(problems "${program}" "${FORTIFIED}")
    if(problems)
      string(APPEND report "${program}:\n${problems}")
    endif()
  endforeach()
  if(report)
    message(FATAL_ERROR "not hardened as GRIDBLEND_HARDEN builds it:\n${report}")
  endif()
endif()
