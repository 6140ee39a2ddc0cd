# Input units on pipes and FIFOs, opening, naming and the statuses of short or odd input files.

# A close() that fails for a chosen file. It is preloaded into a sanitized program too, so it
# is built without the sanitizers.
add_library(streams_input_close_shim SHARED streams_input_close_shim.c)
set_target_properties(streams_input_close_shim PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "")
target_link_libraries(streams_input_close_shim PRIVATE ${CMAKE_DL_LIBS})

add_gridblend_test(streams_input_test SOURCES streams_input_test.cpp LIBS gridblend_testsupport
  NEEDS_PROGRAM gridblend)
if(TARGET streams_input_test)
  add_dependencies(streams_input_test streams_input_close_shim)
  target_compile_definitions(streams_input_test PRIVATE
    GRIDBLEND_CLOSE_SHIM="$<TARGET_FILE:streams_input_close_shim>")
endif()

add_gridblend_test(recio_fail_statement_test
  SOURCES ${PROJECT_SOURCE_DIR}/recio/tests/fail_statement_test.cpp LIBS gridblend_recio)
