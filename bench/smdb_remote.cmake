# A statement to module 12's database and back through the module bus, against
# a plain TCP ping-pong of the same bytes on the same veth pair (run in its own
# network namespace).
add_executable(smdb_remote_bench ${CMAKE_CURRENT_SOURCE_DIR}/smdb_remote_bench.cc
  ${CMAKE_SOURCE_DIR}/tests/harness/modpeer.cc ${CMAKE_SOURCE_DIR}/tests/harness/stationpeer.cc)
target_link_libraries(smdb_remote_bench PRIVATE ward_machines ward_screens ward_interfaces ward_state ward_database ward_platform)
target_compile_options(smdb_remote_bench PRIVATE ${WARD_WARNINGS})
target_compile_definitions(smdb_remote_bench PRIVATE WARD_NETNS_RUN="${CMAKE_SOURCE_DIR}/tests/harness/netns_run.sh")
set_target_properties(smdb_remote_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
