# One 5-second orphan round over every transmitter and foreign device: the
# per-source index against the literal scan of both lists per device.
add_executable(orphan_round_bench ${CMAKE_CURRENT_SOURCE_DIR}/orphan_round_bench.cc)
target_link_libraries(orphan_round_bench PRIVATE ward_state ward_database ward_platform)
target_compile_options(orphan_round_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(orphan_round_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
