# Push relay: PN lines to NS over a kept HTTP/2 TLS connection, against a new
# push client per push and against h2load's request rate, all to a local
# nghttpd (--echo-upload).
add_executable(pushrelay_bench ${CMAKE_CURRENT_SOURCE_DIR}/pushrelay_bench.cc)
target_link_libraries(pushrelay_bench PRIVATE ward_pushrelay ward_platform)
target_compile_options(pushrelay_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(pushrelay_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
