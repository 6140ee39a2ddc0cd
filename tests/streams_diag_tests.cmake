# Diagnostic destinations (FORT0, the log file) that cannot be opened or that block.
add_gridblend_test(streams_diag_test SOURCES streams_diag_test.cpp LIBS gridblend_testsupport
  NEEDS_PROGRAM gridblend)
