# Robustness: faults injected end to end, the decimal conversion against the C library, and
# memcheck runs of the built program.
add_gridblend_test(robustness_faults_test SOURCES robustness_faults_test.cpp LIBS gridblend_testsupport)
if(TARGET robustness_faults_test)
  add_dependencies(robustness_faults_test gridblend)
endif()
