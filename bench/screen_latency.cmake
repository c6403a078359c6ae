# Alarm-to-screen latency of the real server on the demo care home: p99
# from a pull-cord alarm to its line on the TV, the monitor, the app and the
# LCD panel. Runs itself again inside tests/harness/ns_run.sh.
if(TARGET ward_carehome)
  add_executable(screen_latency_bench ${CMAKE_CURRENT_SOURCE_DIR}/screen_latency_bench.cc)
  target_link_libraries(screen_latency_bench PRIVATE ward_carehome)
  target_compile_options(screen_latency_bench PRIVATE ${WARD_WARNINGS})
  target_compile_definitions(screen_latency_bench PRIVATE WARD_NS_RUN="${CMAKE_SOURCE_DIR}/tests/harness/ns_run.sh")
  set_target_properties(screen_latency_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(screen_latency_bench wardserver)
endif()
