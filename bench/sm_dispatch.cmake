# Event dispatch of the state-machine engine: indexed delivery against the
# walk of the whole device list, on a fully populated server.
add_executable(sm_dispatch_bench ${CMAKE_CURRENT_SOURCE_DIR}/sm_dispatch_bench.cc)
target_link_libraries(sm_dispatch_bench PRIVATE ward_machines ward_state ward_database ward_platform)
target_compile_options(sm_dispatch_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(sm_dispatch_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
