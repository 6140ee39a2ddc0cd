# Output on pipes and FIFOs, signals while writing, and records never torn.
add_gridblend_test(streams_output_test SOURCES streams_output_test.cpp LIBS gridblend_testsupport
  NEEDS_PROGRAM gridblend)
# Unit 3 on the process's own descriptors (/dev/stdout with >> and 1<>, closed descriptors).
add_gridblend_test(streams_own_descriptor_test SOURCES streams_own_descriptor_test.cpp
  LIBS gridblend_testsupport NEEDS_PROGRAM gridblend)
