# A call's way to 255 connected staff apps through the real server, against
# a plain program writing the same line to 255 loopback sockets. Runs itself
# again inside tests/harness/ns_run.sh: the server may start only there.
add_executable(app_fanout_bench ${CMAKE_CURRENT_SOURCE_DIR}/app_fanout_bench.cc)
target_include_directories(app_fanout_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(app_fanout_bench PRIVATE ${WARD_WARNINGS})
target_compile_definitions(app_fanout_bench PRIVATE
  WARD_NS_RUN="${CMAKE_SOURCE_DIR}/tests/harness/ns_run.sh"
  WARD_SERVER="$<TARGET_FILE:wardserver>"
  WARD_DEMO_DIR="${CMAKE_SOURCE_DIR}/data/demo")
add_dependencies(app_fanout_bench wardserver)
set_target_properties(app_fanout_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
