# Tests of the environment-driven unit settings.
add_gridblend_test(recio_settings_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/settings_test.cpp
  LIBS gridblend_recio)
