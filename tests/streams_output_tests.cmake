# Output on pipes and FIFOs, signals while writing, and records never torn.
add_gridblend_test(streams_output_test SOURCES streams_output_test.cpp LIBS gridblend_testsupport
  NEEDS_PROGRAM gridblend)
