# One throttled annunciation pass on 255 TVs showing patients with 500 calls,
# against the refresh period of the boards.
add_executable(tv_refresh_bench ${CMAKE_CURRENT_SOURCE_DIR}/tv_refresh_bench.cc)
target_link_libraries(tv_refresh_bench PRIVATE ward_machines ward_screens ward_state ward_database ward_platform)
target_compile_options(tv_refresh_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(tv_refresh_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
