# Tests of the environment-driven unit settings.
add_gridblend_test(recio_settings_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/settings_test.cpp
  LIBS gridblend_recio)

# Complete runs of the built program under the settings.
add_gridblend_test(recio_settings_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/settings_e2e_test.cpp
  LIBS gridblend_recio gridblend_testsupport
  NEEDS_PROGRAM gridblend)
