# One paging-engine database query through queues 8 and 14, served by the
# running state processor on the demo database, against the same client and a
# bare thread that answers at once.
add_executable(pager_query_bench ${CMAKE_CURRENT_SOURCE_DIR}/pager_query_bench.cc)
target_link_libraries(pager_query_bench PRIVATE ward_pager ward_interfaces ward_state ward_database ward_platform)
target_compile_options(pager_query_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(pager_query_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_compile_definitions(pager_query_bench PRIVATE DEMO_DIR="${CMAKE_SOURCE_DIR}/data/demo")
