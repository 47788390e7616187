# How the test folders register their tests (included by tests/CMakeLists.txt).

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(GTest REQUIRED)

# What every Python test is told: where the build and the sources are.
set(BOOTVAR_TEST_ENV
  BOOTVAR_BUILD_DIR=${CMAKE_BINARY_DIR}
  BOOTVAR_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  PYTHONDONTWRITEBYTECODE=1)

# One ctest test of a Python unittest module or class, run from the calling
# folder with the tests' environment:
#   bootvar_unittest(NAME UNIT LABEL [PYTHON exe] [TIMEOUT s] [SKIPPABLE]
#                    [SKIP_RETURN_CODE n] [ENV NAME=VALUE...])
# SKIPPABLE: a run whose cases were all skipped (no root) is reported skipped.
function(bootvar_unittest name unit label)
  cmake_parse_arguments(arg "SKIPPABLE" "PYTHON;TIMEOUT;SKIP_RETURN_CODE" "ENV" ${ARGN})
  if(NOT arg_PYTHON)
    set(arg_PYTHON ${Python3_EXECUTABLE})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
    COMMAND ${arg_PYTHON} -m unittest -v ${unit}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${arg_TIMEOUT}
    ENVIRONMENT "${BOOTVAR_TEST_ENV};${arg_ENV}")
  if(arg_SKIPPABLE)
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "OK \\(skipped=")
  endif()
  if(arg_SKIP_RETURN_CODE)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${arg_SKIP_RETURN_CODE})
  endif()
endfunction()

# A GoogleTest program and its one ctest test, run without arguments:
#   bootvar_gtest(TEST PROGRAM LABEL TIMEOUT SOURCES... [LIBS lib...])
# Every such program may use tests/support/temp_dir.h. A test needing more
# adds its definitions, dependencies and further tests to PROGRAM.
function(bootvar_gtest test program label timeout)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${program} ${arg_SOURCES})
  target_link_libraries(${program} PRIVATE ${arg_LIBS} bootvar_test_support)
  add_test(NAME ${test} COMMAND ${program})
  set_tests_properties(${test} PROPERTIES LABELS ${label} TIMEOUT ${timeout})
endfunction()

# The headers below the include directories of targets (not the system's):
# what a fuzz target built by a custom command depends on.
function(bootvar_fuzz_headers out_var)
  bootvar_include_flags(flags ${ARGN})
  set(headers)
  foreach(flag ${flags})
    string(SUBSTRING ${flag} 2 -1 dir)
    if(dir MATCHES "^/usr/")
      continue()
    endif()
    file(GLOB_RECURSE more ${dir}/*.h)
    list(APPEND headers ${more})
  endforeach()
  set(${out_var} ${headers} PARENT_SCOPE)
endfunction()

# A fuzz target, built with every build (ALL) from the custom commands'
# OUTPUTS, and its short run as a ctest test (label fuzz):
#   bootvar_fuzz_target(TARGET TEST OUTPUTS file... COMMAND cmd...)
function(bootvar_fuzz_target target test)
  cmake_parse_arguments(arg "" "" "OUTPUTS;COMMAND" ${ARGN})
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUTS})
  add_test(NAME ${test} COMMAND ${arg_COMMAND})
  set_tests_properties(${test} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# The libFuzzer options of a short run from a corpus folder of the build
# tree, in which each run starts where the last one ended.
set(BOOTVAR_FUZZ_SHORT_RUN -max_total_time=15 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1)

# The cases of a GoogleTest PROGRAM that need root run as a ctest test of
# their own, TEST_root, reported skipped without root; TEST (added already)
# leaves them out, so that without root the rest is still judged:
#   bootvar_root_cases(TEST PROGRAM LABEL TIMEOUT CASES)   (CASES: a:b:c)
function(bootvar_root_cases test program label timeout cases)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT GTEST_FILTER=-${cases})
  add_test(NAME ${test}_root COMMAND ${program} --gtest_filter=${cases})
  set_tests_properties(${test}_root PROPERTIES LABELS ${label} TIMEOUT ${timeout}
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
