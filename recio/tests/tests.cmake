# recio's tests, included by recio/CMakeLists.txt (so the executables sit in its build folder).

add_gridblend_test(recio_flush_resume_test
  SOURCES flush_resume_test.cpp
  LIBS gridblend_recio)

# read_record on crafted files and on FIFOs that deliver in pieces, each row in a forked child.
add_gridblend_test(recio_read_record_table_test
  SOURCES read_record_table_test.cpp
  LIBS gridblend_recio gridblend_testsupport)

# A unit connects at its first statement, and is a fresh entry after the exit sequence.
add_gridblend_test(recio_unit_table_test
  SOURCES unit_table_test.cpp
  LIBS gridblend_recio gridblend_testsupport)

# record_reader: open errors against read_record's in a forked child, seeking, the data's end.
add_gridblend_test(recio_record_reader_test
  SOURCES record_reader_test.cpp
  LIBS gridblend_recio gridblend_testsupport)

# The environment-driven unit settings.
add_gridblend_test(recio_settings_test
  SOURCES settings_test.cpp
  LIBS gridblend_recio)

# Complete runs of the built program under the settings.
add_gridblend_test(recio_settings_e2e_test
  SOURCES settings_e2e_test.cpp
  LIBS gridblend_recio gridblend_testsupport
  NEEDS_PROGRAM gridblend)

# Completing a failed statement: each disposition ends in its own report.
add_gridblend_test(recio_fail_statement_test
  SOURCES fail_statement_test.cpp
  LIBS gridblend_recio)
