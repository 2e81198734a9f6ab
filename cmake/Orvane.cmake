# orvane_library(<module> [DEPS <targets>...])
# Builds every .cpp below the calling directory into the static library orvane_<module>.
# Headers are included as "<module>/<file>.h" from src/.
function(orvane_library module)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(orvane_${module} STATIC ${sources})
  target_include_directories(orvane_${module} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvane_${module} PUBLIC ${ARG_DEPS})
endfunction()

# orvane_test_suite(<module> [DEPS <targets>...])
# Builds every *_test.cpp below the calling directory into <module>_tests, linked with the shared
# builders of tests/fixtures, and registers each GoogleTest case with CTest.
function(orvane_test_suite module)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${module}_tests ${sources})
  target_include_directories(${module}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${module}_tests PRIVATE orvane_${module} ${ARG_DEPS} orvane_test_fixtures
                        GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${module}_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
endfunction()

# orvane_fuzz_target(<name> <source> DEPS <targets>...)
function(orvane_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  # `make fuzz` builds this umbrella, so only what some fuzz target links gets compiled.
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all fuzz_${name})
endfunction()
