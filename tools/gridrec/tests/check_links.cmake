# gridrec itself must not load the netCDF library nor carry gridblend's run-time (diag,
# freeform, the unit layer): only its helpers do. The helpers are checked too, so that a
# change in how libraries or symbols show up makes this fail instead of pass unseen.
#   cmake -DGRIDREC=... -DNETCDF_HELPER=... -DWEIGHTS_HELPER=... -P check_links.cmake
foreach(v GRIDREC NETCDF_HELPER WEIGHTS_HELPER)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is required")
  endif()
endforeach()

function(output_of out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd}: status ${rc}\n${e}")
  endif()
  set(${out} "${o}" PARENT_SCOPE)
endfunction()

# recio:: alone is also the record format, which gridrec links; the unit layer is not.
set(runtime_symbol "(diag|freeform)::|recio::(take_unit|read_record|write_record|unit_entry|create_preconnected_units)")

output_of(libs ldd "${GRIDREC}")
if(libs MATCHES "libnetcdf")
  message(FATAL_ERROR "${GRIDREC} loads the netCDF library:\n${libs}")
endif()
output_of(symbols nm -C "${GRIDREC}")
if(symbols MATCHES "[^\n]*${runtime_symbol}[^\n]*")
  message(FATAL_ERROR "${GRIDREC} carries gridblend's run-time: ${CMAKE_MATCH_0}")
endif()
if(NOT symbols MATCHES "gridrec::command_make")
  message(FATAL_ERROR "nm lists no symbols of ${GRIDREC}: the check above proves nothing")
endif()

output_of(libs ldd "${NETCDF_HELPER}")
if(NOT libs MATCHES "libnetcdf")
  message(FATAL_ERROR "${NETCDF_HELPER} does not load the netCDF library:\n${libs}")
endif()
output_of(symbols nm -C "${WEIGHTS_HELPER}")
if(NOT symbols MATCHES "diag::" OR NOT symbols MATCHES "freeform::")
  message(FATAL_ERROR "${WEIGHTS_HELPER} shows no run-time symbols")
endif()
if(NOT symbols MATCHES "blend::blend_wide")
  message(FATAL_ERROR "${WEIGHTS_HELPER} does not count with the blend kernel")
endif()
