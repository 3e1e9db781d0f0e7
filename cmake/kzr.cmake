# Helpers that keep each component's CMakeLists.txt to a few lines.
#
#   kzr_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   kzr_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [PROPERTIES ...])
#                                  default label unless `slow` is given; PROPERTIES are further
#                                  CTest properties of every discovered test (name value ...)
#   kzr_bench(<target> SOURCES ... [DEPS ...] [SMOKE_ARGS ...])
#
# Every benchmark binary is also registered once as a quick CTest smoke run labelled `bench`
# with KZR_BENCH_SMOKE=1 in its environment, so a benchmark can shrink its data set there.
# Every test also gets KZR_TEST_ENVIRONMENT (one NAME=value) when the build sets one.

set(KZR_WARNINGS -Wall -Wextra -Wshadow -Werror)
# GCC 12's flow-based checks misfire inside libstdc++ at -O2/-O3 (string and vector copies that
# cannot overlap or overrun). They stay warnings so that a release build does not depend on the
# optimiser's mood.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KZR_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overread
    -Wno-error=stringop-overflow -Wno-error=restrict -Wno-error=maybe-uninitialized)
  # It also pairs the class-specific allocation of Asio's coroutine frames with the wrong delete
  # and reports a mismatch that does not exist.
  list(APPEND KZR_WARNINGS -Wno-mismatched-new-delete)
endif()

function(kzr_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${KZR_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(kzr_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${KZR_WARNINGS})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE KZR_TESTVECTORS_DIR="${KZR_TESTVECTORS_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Test bodies need no optimisation (the code under test keeps its own flags); unoptimised
  # GoogleTest expansions compile several times faster under the sanitizers.
  if(KZR_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels default)
  endif()
  if(KZR_TEST_ENVIRONMENT)
    list(APPEND ARG_PROPERTIES ENVIRONMENT "${KZR_TEST_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" ${ARG_PROPERTIES})
endfunction()

function(kzr_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SMOKE_ARGS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${KZR_WARNINGS})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE KZR_TESTVECTORS_DIR="${KZR_TESTVECTORS_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY KZR_BENCH_TARGETS ${target})
  add_test(NAME ${target}.smoke
    COMMAND ${target} --benchmark_min_time=0.001 ${ARG_SMOKE_ARGS})
  set(environment KZR_BENCH_SMOKE=1 ${KZR_TEST_ENVIRONMENT})
  set_tests_properties(${target}.smoke PROPERTIES
    LABELS bench
    ENVIRONMENT "${environment}")
endfunction()
