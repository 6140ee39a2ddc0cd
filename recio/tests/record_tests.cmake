add_gridblend_test(recio_flush_resume_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/flush_resume_test.cpp
  LIBS gridblend_recio)
