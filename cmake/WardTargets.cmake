# Conventions shared by every subsystem folder:
#   <folder>/*.cc              the folder's library (ward_<folder>)
#   <folder>/*_test.cc         its GoogleTest suite (<folder>_tests)
#   <folder>/*_main.cc         program entry points, built by the top level
# New files are picked up on the next build without editing any list.

set(WARD_NETNS_RUN ${CMAKE_SOURCE_DIR}/tests/harness/netns_run.sh)

# Every test requires the fixture InstallFolder (top-level CMakeLists.txt):
# a snapshot of the machine's installation folder before the first test and
# a comparison after the last, so a test that writes there fails the run.
# A folder that registers tests with add_test calls this once; the tests it
# lists are marked when the folder has been read.
function(ward_require_install_fixture)
  get_property(deferred DIRECTORY PROPERTY WARD_INSTALL_FIXTURE_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY WARD_INSTALL_FIXTURE_DEFERRED ON)
    cmake_language(DEFER CALL ward_mark_install_fixture_tests)
  endif()
endfunction()

function(ward_mark_install_fixture_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    if(NOT test MATCHES "^InstallFolder\\.")
      set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED InstallFolder)
    endif()
  endforeach()
endfunction()

function(ward_library folder)
  set(options)
  set(multi DEPS SYSTEM_DEPS)
  cmake_parse_arguments(W "${options}" "" "${multi}" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cc$")
  if(srcs)
    add_library(ward_${folder} STATIC ${srcs})
    set(vis PUBLIC)
  else()
    add_library(ward_${folder} INTERFACE)
    set(vis INTERFACE)
  endif()
  target_include_directories(ward_${folder} ${vis} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(ward_${folder} ${vis} ${W_DEPS} ${W_SYSTEM_DEPS} Threads::Threads)
  if(srcs)
    target_compile_options(ward_${folder} PRIVATE ${WARD_WARNINGS})
  endif()

  if(WARD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    if(tests)
      add_executable(${folder}_tests ${tests})
      target_link_libraries(${folder}_tests PRIVATE ward_${folder} ward_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_options(${folder}_tests PRIVATE ${WARD_WARNINGS} "${WARD_TEST_FLAGS}")
      target_precompile_headers(${folder}_tests PRIVATE <gtest/gtest.h>)
      # Every unit test runs in a private network namespace with only
      # loopback up: nothing a test sends can leave the machine.
      set_target_properties(${folder}_tests PROPERTIES CROSSCOMPILING_EMULATOR ${WARD_NETNS_RUN})
      gtest_discover_tests(${folder}_tests
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT ${WARD_DISCOVERY_TIMEOUT}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS ${folder} TIMEOUT ${WARD_UNIT_TIMEOUT} FIXTURES_REQUIRED InstallFolder)
    endif()
  endif()
endfunction()

function(ward_program name main)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/${main})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE ${WARD_WARNINGS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()
