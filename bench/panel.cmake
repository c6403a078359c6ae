# The display client: parsing screen lines against glibc's sscanf on the same
# lines, and drawing a full screen at 1920 x 1080 against one 60 Hz frame.
add_executable(panel_bench ${CMAKE_CURRENT_SOURCE_DIR}/panel_bench.cc)
target_link_libraries(panel_bench PRIVATE ward_panel ward_platform)
target_compile_options(panel_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(panel_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(panel_bench panel_data)
