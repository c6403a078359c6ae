# Alarm-to-record latency of the real server while the fan script hangs,
# against the same server with a prompt fan script. Runs itself again inside
# tests/harness/ns_run.sh with the stand-in programs of the end-to-end tests.
if(TARGET ward_testsupport)
  add_executable(fan_stall_bench ${CMAKE_CURRENT_SOURCE_DIR}/fan_stall_bench.cc)
  target_link_libraries(fan_stall_bench PRIVATE ward_testsupport)
  target_compile_options(fan_stall_bench PRIVATE ${WARD_WARNINGS})
  target_compile_definitions(fan_stall_bench PRIVATE WARD_NS_RUN="${CMAKE_SOURCE_DIR}/tests/harness/ns_run.sh")
  set_target_properties(fan_stall_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(fan_stall_bench wardserver ward_standin)
endif()
