# Alarm to the event writer's call record and to the first page on the real
# server while a console net statement waits, while the image is saved and
# while 2,000 calls are re-paged, against the same alarm on the idle server;
# the server is built with a disk the bench can make slow.
# Runs itself again inside tests/harness/ns_run.sh.
if(TARGET ward_testsupport)
  add_executable(pager_busy_bench ${CMAKE_CURRENT_SOURCE_DIR}/pager_busy_bench.cc)
  target_link_libraries(pager_busy_bench PRIVATE ward_testsupport)
  target_compile_options(pager_busy_bench PRIVATE ${WARD_WARNINGS})
  target_compile_definitions(pager_busy_bench PRIVATE WARD_NS_RUN="${CMAKE_SOURCE_DIR}/tests/harness/ns_run.sh"
                                               WARD_SLOWDISK_SERVER="${CMAKE_BINARY_DIR}/bench/wardserver_slowdisk")
  set_target_properties(pager_busy_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(pager_busy_bench wardserver_slowdisk)
  # The server with a disk that can be made slow (bench/slow_disk_seam.cc).
  add_executable(wardserver_slowdisk ${CMAKE_SOURCE_DIR}/server/wardserver_main.cc
                                     ${CMAKE_CURRENT_SOURCE_DIR}/slow_disk_seam.cc)
  target_link_libraries(wardserver_slowdisk PRIVATE ward_machines ward_pager ward_screens ward_interfaces ward_state
                                                    ward_database ward_wire ward_platform)
  target_compile_options(wardserver_slowdisk PRIVATE ${WARD_WARNINGS})
  set_target_properties(wardserver_slowdisk PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
