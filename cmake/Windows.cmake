# The Windows build: the two field tools and their own tests, nothing of the
# server (which runs on the controller). The tools' sources are the same as
# on Linux; tools/field_net_win.cc and tools/dnssd_publisher_win.cc are the
# Windows side of their system layer.
set(WARD_WARNINGS -Wall -Wextra -Werror)
# One file a technician copies: the C and C++ runtimes and the thread
# library linked in.
add_link_options(-static -s)

file(GLOB tool_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.cc)
list(FILTER tool_srcs EXCLUDE REGEX "(_test|_main)\\.cc$")
add_library(ward_tools STATIC ${tool_srcs})
target_include_directories(ward_tools PUBLIC ${CMAKE_SOURCE_DIR})
# Windows 10 headers; the DNS-SD registration is looked up at run time.
target_compile_definitions(ward_tools PUBLIC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_compile_options(ward_tools PRIVATE ${WARD_WARNINGS})
target_link_libraries(ward_tools PUBLIC ws2_32 iphlpapi)

foreach(program echoresponder modflash)
  add_executable(${program} ${CMAKE_SOURCE_DIR}/tools/${program}_main.cc)
  target_link_libraries(${program} PRIVATE ward_tools)
  target_compile_options(${program} PRIVATE ${WARD_WARNINGS})
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endforeach()

if(WARD_TESTS)
  # The test framework from the sources Debian's libgtest-dev ships.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # The echo loop's tests are the Linux ones, written against the portable
  # system layer.
  add_executable(tools_windows_tests ${CMAKE_SOURCE_DIR}/tests/windows/tools_windows_test.cc
                 ${CMAKE_SOURCE_DIR}/tools/echo_loop_test.cc)
  target_link_libraries(tools_windows_tests PRIVATE ward_tools gtest)
  target_compile_options(tools_windows_tests PRIVATE ${WARD_WARNINGS})
  set_target_properties(tools_windows_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
