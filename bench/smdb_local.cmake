# A statement to this module's own database, from the action that asks to
# the result event at the asking monitor, against running the statement alone.
add_executable(smdb_local_bench ${CMAKE_CURRENT_SOURCE_DIR}/smdb_local_bench.cc)
target_link_libraries(smdb_local_bench PRIVATE ward_machines ward_screens ward_state ward_database ward_platform)
target_compile_options(smdb_local_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(smdb_local_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
