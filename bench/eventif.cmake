# Line intake of the event interface: event lines over loopback TCP from
# many clients at once, against the inline protocol of a local key-value
# server when one is installed.
add_executable(eventif_bench ${CMAKE_CURRENT_SOURCE_DIR}/eventif_bench.cc)
target_link_libraries(eventif_bench PRIVATE ward_interfaces ward_state ward_database ward_platform)
target_compile_options(eventif_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(eventif_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
