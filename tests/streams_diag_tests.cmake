# Diagnostic destinations (FORT0, the log file) that cannot be opened or that block.
add_gridblend_test(streams_diag_test SOURCES streams_diag_test.cpp LIBS gridblend_testsupport)
if(TARGET streams_diag_test)
  add_dependencies(streams_diag_test gridblend)
endif()
