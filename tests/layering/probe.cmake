# Builds the two layering probes: one that includes down (must build) and one that includes
# up (must fail, for want of the higher header).
foreach(var BUILD_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "probe.cmake needs -D${var}=...")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target tb_layer_probe_down
                RESULT_VARIABLE down_rc OUTPUT_VARIABLE down_out ERROR_VARIABLE down_out)
if(NOT down_rc EQUAL 0)
  message(FATAL_ERROR "an include into a lower layer failed to build:\n${down_out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target tb_layer_probe_up
                RESULT_VARIABLE up_rc OUTPUT_VARIABLE up_out ERROR_VARIABLE up_out)
if(up_rc EQUAL 0)
  message(FATAL_ERROR "an include into a higher layer built: the layers are not enforced")
endif()
if(NOT up_out MATCHES "node/node.h")
  message(FATAL_ERROR "the upward include failed for another reason than the missing header:\n${up_out}")
endif()
message(STATUS "down builds, up is refused")
