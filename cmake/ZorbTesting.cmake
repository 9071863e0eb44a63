enable_testing()

# zorb_add_gtest(<name> [TSAN] SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK lock])
# One GoogleTest executable per area; every test case becomes a ctest entry.
# RESOURCE_LOCK serialises the cases with other users of a fixed file.
# Unit tests carry the label "unit", which the sanitizer run selects. TSAN
# marks the tests of code with threads of its own: they build with the target
# zorb_tsan_tests, all the thread-sanitizer run builds, so that its "unit"
# tests are these. Every test links zorb_test_support (log capture, scratch
# directories).
add_custom_target(zorb_tsan_tests)
function(zorb_add_gtest name)
  cmake_parse_arguments(T "TSAN" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock zorb_test_support ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZORB_TEST_OUTPUT_DIRECTORY})
  if(T_TSAN)
    add_dependencies(zorb_tsan_tests ${name})
  endif()
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${ZORB_TEST_OUTPUT_DIRECTORY}
    PROPERTIES LABELS "unit;${T_LABELS}" ${lock})
endfunction()

# zorb_add_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS dir ...])
# libFuzzer target, built only in the fuzz configuration (clang). Under ctest it
# runs for ZORB_FUZZ_SECONDS from its seed corpus directories when it has any
# (what it finds goes to a work directory of its own in the build tree).
add_custom_target(zorb_fuzzers)
function(zorb_add_fuzzer name)
  if(NOT ZORB_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(zorb_fuzzers ${name})
  set(corpus_args)
  if(F_CORPUS)
    set(work ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
    set(corpus_args ${work} ${F_CORPUS})
    file(MAKE_DIRECTORY ${work})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${ZORB_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 ${corpus_args})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
