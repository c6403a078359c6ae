# The echo loop's round trip across a veth pair against socat in its place.
# Runs itself again inside tests/harness/ns_run.sh: the veth pair and the
# peer namespace exist only there.
add_executable(echo_rtt_bench ${CMAKE_CURRENT_SOURCE_DIR}/echo_rtt_bench.cc)
target_link_libraries(echo_rtt_bench PRIVATE ward_tools)
target_compile_options(echo_rtt_bench PRIVATE ${WARD_WARNINGS})
target_compile_definitions(echo_rtt_bench PRIVATE WARD_NS_RUN="${CMAKE_SOURCE_DIR}/tests/harness/ns_run.sh")
set_target_properties(echo_rtt_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
