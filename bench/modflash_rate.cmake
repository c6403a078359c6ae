# modflash's upload rate per module, twenty modules at once, against the
# 256 bytes per 40 ms its pacing allows. Fake modules on loopback.
add_executable(modflash_rate_bench ${CMAKE_CURRENT_SOURCE_DIR}/modflash_rate_bench.cc)
target_link_libraries(modflash_rate_bench PRIVATE ward_tools)
target_compile_options(modflash_rate_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(modflash_rate_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
