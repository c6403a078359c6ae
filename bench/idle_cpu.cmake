# What an idle server costs: the real server on the demo care home, alone and
# with 200 idle event-interface clients, against a program that only waits.
# Runs itself again inside tests/harness/ns_run.sh: the server may start only
# there.
add_executable(idle_cpu_bench ${CMAKE_CURRENT_SOURCE_DIR}/idle_cpu_bench.cc)
target_include_directories(idle_cpu_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(idle_cpu_bench PRIVATE ${WARD_WARNINGS})
target_compile_definitions(idle_cpu_bench PRIVATE
  WARD_NS_RUN="${CMAKE_SOURCE_DIR}/tests/harness/ns_run.sh"
  WARD_SERVER="$<TARGET_FILE:wardserver>"
  WARD_DEMO_DIR="${CMAKE_SOURCE_DIR}/data/demo")
add_dependencies(idle_cpu_bench wardserver)
set_target_properties(idle_cpu_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
