# Robustness: faults injected end to end, the decimal conversion against the C library, and
# memcheck runs of the built program.
add_gridblend_test(robustness_faults_test SOURCES robustness_faults_test.cpp LIBS gridblend_testsupport
  NEEDS_PROGRAM gridblend)

add_gridblend_test(decimal_differential_test SOURCES decimal_differential_test.cpp LIBS gridblend_freeform)

# memcheck cannot run a sanitized program, and is optional on a developer's machine.
find_program(GRIDBLEND_VALGRIND valgrind)
if(GRIDBLEND_VALGRIND AND NOT GRIDBLEND_SANITIZE)
  add_gridblend_test(robustness_valgrind_test SOURCES robustness_valgrind_test.cpp LIBS gridblend_testsupport
    NEEDS_PROGRAM gridblend)
  if(TARGET robustness_valgrind_test)
    target_compile_definitions(robustness_valgrind_test PRIVATE GRIDBLEND_VALGRIND="${GRIDBLEND_VALGRIND}")
  endif()
endif()
