# Stored pictures: ExportBlobs of a full picture table against plain writes
# of the same decoded bytes.
add_executable(db_procs_bench ${CMAKE_CURRENT_SOURCE_DIR}/db_procs_bench.cc)
target_link_libraries(db_procs_bench PRIVATE ward_database ward_platform)
target_compile_options(db_procs_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(db_procs_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
