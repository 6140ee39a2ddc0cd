add_gridblend_test(recio_flush_resume_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/flush_resume_test.cpp
  LIBS gridblend_recio)
add_gridblend_test(recio_unit_table_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit_table_test.cpp
  LIBS gridblend_recio)
