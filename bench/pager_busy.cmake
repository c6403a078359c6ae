# Alarm to the event writer's call record and to the first page on the real
# server while a console net statement waits, while the image is saved and
# while 2,000 calls are re-paged, against the same alarm on the idle server.
# Runs itself again inside tests/harness/ns_run.sh.
if(TARGET ward_testsupport)
  add_executable(pager_busy_bench ${CMAKE_CURRENT_SOURCE_DIR}/pager_busy_bench.cc)
  target_link_libraries(pager_busy_bench PRIVATE ward_testsupport)
  target_compile_options(pager_busy_bench PRIVATE ${WARD_WARNINGS})
  target_compile_definitions(pager_busy_bench PRIVATE WARD_NS_RUN="${CMAKE_SOURCE_DIR}/tests/harness/ns_run.sh")
  set_target_properties(pager_busy_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(pager_busy_bench wardserver)
endif()
