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

# What every unit test shares (tests/support/test_support.h).
add_library(test_support STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_support.cpp)
target_include_directories(test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(test_support PUBLIC platform GTest::gtest)
ostrel_set_warnings(test_support)

# ostrel_add_gtest(name SOURCES ... LIBS ...): one test program, its cases registered with
# CTest. It lands with the other test programs, apart from the tools.
function(ostrel_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OSTREL_TEST_BIN_DIR})
  if(OSTREL_TEST_WRAPPER)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${OSTREL_TEST_WRAPPER};${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  ostrel_set_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "OSTREL_TEST_BIN=${OSTREL_TEST_BIN_DIR}")
endfunction()
