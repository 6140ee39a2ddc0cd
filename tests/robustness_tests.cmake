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

# fstat() and ftruncate() that fail for a chosen file. Preloaded into a sanitized program too,
# so built without the sanitizers.
add_library(robustness_syscall_shim SHARED robustness_syscall_shim.c)
set_target_properties(robustness_syscall_shim PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "")
target_link_libraries(robustness_syscall_shim PRIVATE ${CMAKE_DL_LIBS})
if(TARGET robustness_faults_test)
  add_dependencies(robustness_faults_test robustness_syscall_shim)
  target_compile_definitions(robustness_faults_test PRIVATE
    GRIDBLEND_SYSCALL_SHIM="$<TARGET_FILE:robustness_syscall_shim>")
endif()
