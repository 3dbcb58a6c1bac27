# Helpers shared by every CMakeLists of the tree.

# Warnings on our own code (never on third-party headers, which come in as SYSTEM),
# as errors where ZURERA_WERROR is on (the developers' and CI's presets).
# The fuzz and sanitizer builds use clang, whose warning set differs: there
# warnings stay warnings. libstdc++ 12's std::stable_sort calls its own
# get_temporary_buffer, which clang reports as deprecated in C++23 at every
# instantiation in our code.
function(zurera_warnings target)
  if(ZURERA_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-deprecated-declarations)
    return()
  endif()
  # g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames
  # (their operator new/delete pair is matched; the warning sees through inlining wrongly).
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-mismatched-new-delete)
  # In a unity build every source is included into the batch file, so g++ takes
  # internal types used across coroutine frames for types of a header.
  if(ZURERA_UNITY_BUILD)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(ZURERA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Debug information of line tables only (-g1): enough for a backtrace with
# files, lines and functions. The full debug information of template-heavy
# code (Asio/Beast coroutines) doubles its compile time.
function(zurera_line_tables target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

# Test code (test binaries, fakes, test support) is compiled for debugging
# rather than speed: -Og costs about a third less compile time than the
# optimised build, and the code it tests keeps the build type's flags. Its
# debug information is line tables only: a failing test is read from its
# output and its backtrace; the full information stays with the product code.
function(zurera_test_code target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  zurera_line_tables(${target})
endfunction()

# zurera_library(NAME SOURCES ... DEPS ...): a static library of ours with the
# repository root on its include path ("platform/http/server.hpp").
function(zurera_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  zurera_warnings(${name})
  # platform/<area> builds platform_<area>: registered for the layout check.
  if(name MATCHES "^platform_(.+)$" AND CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/platform/${CMAKE_MATCH_1}")
    zurera_layout_folder(${name} "${CMAKE_CURRENT_SOURCE_DIR}" "platform/${CMAKE_MATCH_1}")
  endif()
endfunction()

# zurera_test_label_built(LABEL OUT): whether this build makes the test programs
# of LABEL (ZURERA_TEST_LABELS). The sanitizer build runs only some labels and
# builds only those programs, each several hundred megabytes unoptimised.
function(zurera_test_label_built label out)
  if(label MATCHES "${ZURERA_TEST_LABELS}")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# zurera_test(NAME SOURCES ... DEPS ... [LABEL unit|integration|interop] [TIMEOUT s])
# One GoogleTest binary registered with CTest under a label.
function(zurera_test name)
  if(NOT ZURERA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  zurera_test_label_built(${ARG_LABEL} built)
  if(NOT built)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zurera_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  zurera_warnings(${name})
  zurera_test_code(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ZURERA_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZURERA_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# zurera_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with ZURERA_FUZZ.
function(zurera_fuzzer name)
  if(NOT ZURERA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# zurera_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary (never a test).
function(zurera_bench name)
  if(NOT ZURERA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  zurera_warnings(${name})
  zurera_line_tables(${name})
endfunction()

# Reuse the precompiled Asio/Beast/JSON header (platform/asio) in a target that
# includes those headers heavily. The target must link platform_asio. Measure
# before adding a target: with debug information the header is some 350 MB, and
# loading it costs a file that needs few of those headers more than it saves.
# Targets that a build leaves out (tests in the fuzz build) are skipped.
function(zurera_use_asio_pch target)
  if(NOT TARGET ${target})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM platform_asio_pch)
endfunction()
