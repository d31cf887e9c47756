# Unit tests are GoogleTest programs; under a cross build CTest runs them through the
# emulator (Wine), discovered when the tests run so that the build itself never starts Wine.
if(NOT OSTREL_TESTS)
  return()
endif()

if(CMAKE_CROSSCOMPILING)
  # No cross-built GoogleTest package exists: build it from the Debian sources.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# ostrel_add_gtest(name SOURCES ... LIBS ...): one test program, its cases registered with CTest.
function(ostrel_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  ostrel_set_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "OSTREL_TEST_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()
