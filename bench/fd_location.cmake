# A full site of foreign devices reporting a new location every second: the
# location machines with their presence notices, against the rate a site needs.
add_executable(fd_location_bench ${CMAKE_CURRENT_SOURCE_DIR}/fd_location_bench.cc)
target_link_libraries(fd_location_bench PRIVATE ward_machines ward_state ward_database ward_platform)
target_compile_options(fd_location_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(fd_location_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
