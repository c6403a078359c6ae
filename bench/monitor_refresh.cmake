# One 2121 pass on 255 standard monitors on their Call list with 500 calls,
# against the literal form (a walk from the list head and a statement per button).
add_executable(monitor_refresh_bench ${CMAKE_CURRENT_SOURCE_DIR}/monitor_refresh_bench.cc)
target_link_libraries(monitor_refresh_bench PRIVATE ward_machines ward_screens ward_state ward_database ward_platform)
target_compile_options(monitor_refresh_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(monitor_refresh_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
