# Frames from module 1 to module 80 through the module bus, against a plain
# TCP relay on the same veth pair (run in its own network namespace).
add_executable(modbus_relay_bench ${CMAKE_CURRENT_SOURCE_DIR}/modbus_relay_bench.cc
  ${CMAKE_SOURCE_DIR}/tests/harness/modpeer.cc)
target_link_libraries(modbus_relay_bench PRIVATE ward_interfaces ward_state ward_database ward_platform)
target_compile_options(modbus_relay_bench PRIVATE ${WARD_WARNINGS})
target_compile_definitions(modbus_relay_bench PRIVATE WARD_NETNS_RUN="${CMAKE_SOURCE_DIR}/tests/harness/netns_run.sh")
set_target_properties(modbus_relay_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
