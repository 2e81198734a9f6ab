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

# orvane_fuzz_target(<name> <source>... DEPS <targets>...)
# With ORVANE_FUZZ, the libFuzzer program fuzz_<name>. Otherwise the same entry point linked with
# the replay main as fuzz_<name>_replay, registered with CTest to run over the committed seeds
# (fuzz/corpus/<name>/) and findings (fuzz/findings/<name>/), so a target that no longer agrees
# with the code it drives fails the test run instead of rotting unseen.
function(orvane_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(ORVANE_FUZZ)
    add_executable(fuzz_${name} ${ARG_UNPARSED_ARGUMENTS})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    # `make fuzz` builds this umbrella, so only what some fuzz target links gets compiled.
    if(NOT TARGET fuzz_all)
      add_custom_target(fuzz_all)
    endif()
    add_dependencies(fuzz_all fuzz_${name})
  else()
    if(NOT TARGET orvane_fuzz_replay_main)
      add_library(orvane_fuzz_replay_main STATIC ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    endif()
    add_executable(fuzz_${name}_replay ${ARG_UNPARSED_ARGUMENTS})
    target_link_libraries(fuzz_${name}_replay PRIVATE ${ARG_DEPS} orvane_fuzz_replay_main)
    add_test(NAME fuzz_replay.${name}
             COMMAND fuzz_${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name} ${PROJECT_SOURCE_DIR}/fuzz/findings/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    if(NOT TARGET fuzz_replays)
      add_custom_target(fuzz_replays)
    endif()
    add_dependencies(fuzz_replays fuzz_${name}_replay)
  endif()
endfunction()
