add_gridblend_test(recio_flush_resume_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/flush_resume_test.cpp
  LIBS gridblend_recio)

# read_record on crafted files and on FIFOs that deliver in pieces, each row in a forked child.
add_gridblend_test(recio_read_record_table_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/read_record_table_test.cpp
  LIBS gridblend_recio gridblend_testsupport)

# A unit connects at its first statement, and is a fresh entry after the exit sequence.
add_gridblend_test(recio_unit_table_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit_table_test.cpp
  LIBS gridblend_recio gridblend_testsupport)

# record_reader: open errors against read_record's in a forked child, seeking, the data's end.
add_gridblend_test(recio_record_reader_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/record_reader_test.cpp
  LIBS gridblend_recio gridblend_testsupport)
