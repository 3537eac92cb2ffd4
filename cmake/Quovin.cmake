# Build helpers shared by every directory.

set(QUOVIN_WARNINGS -Wall -Wextra -Wno-unused-parameter)
set(QUOVIN_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

if(QUOVIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUOVIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${QUOVIN_WARNINGS}>")
# A fuzzing build instruments every library for coverage, so a fuzz target sees the code of the
# libraries it links, not only its own file.
if(QUOVIN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds every directory below <base> that holds a CMakeLists.txt and whose parent
# directory (below base) does not: a parent with its own CMakeLists adds its children.
function(quovin_add_tree base)
  set(root ${QUOVIN_ROOT}/${base})
  if(NOT EXISTS ${root})
    return()
  endif()
  if(EXISTS ${root}/CMakeLists.txt)
    add_subdirectory(${root} ${CMAKE_BINARY_DIR}/${base})
    return()
  endif()
  file(GLOB_RECURSE lists RELATIVE ${root} CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    set(skip FALSE)
    set(p ${dir})
    while(TRUE)
      get_filename_component(p ${p} DIRECTORY)
      if(p STREQUAL "")
        break()
      endif()
      if(EXISTS ${root}/${p}/CMakeLists.txt)
        set(skip TRUE)
        break()
      endif()
    endwhile()
    if(NOT skip)
      add_subdirectory(${root}/${dir} ${CMAKE_BINARY_DIR}/${base}/${dir})
    endif()
  endforeach()
endfunction()

# A shared library delivered to users: only the names listed in EXPORTS (one per line,
# '#' comments allowed) are visible. Adds a test that compares `nm -D` with the list.
function(quovin_deliverable_library name)
  cmake_parse_arguments(A "" "EXPORTS;OUTPUT_NAME" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  file(STRINGS ${A_EXPORTS} lines)
  set(syms "")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE "#.*" "" l "${l}")
    string(STRIP "${l}" l)
    if(NOT l STREQUAL "")
      string(APPEND syms "    ${l};\n")
    endif()
  endforeach()
  set(vs ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(WRITE ${vs} "{\n  global:\n${syms}  local: *;\n};\n")
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON LINK_DEPENDS ${vs})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${vs}")
  # Coverage-instrumented libraries of a fuzzing build refer to counters that the fuzzer's
  # runtime in the program defines; every other build links them with nothing left open.
  if(NOT (QUOVIN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  endif()
  target_include_directories(${name} PUBLIC ${QUOVIN_ROOT}/include ${A_INCLUDES})
  if(A_DEPS)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  endif()
  if(QUOVIN_TESTS)
    add_test(NAME ${name}.exports
      COMMAND ${QUOVIN_ROOT}/scripts/check-exports $<TARGET_FILE:${name}> ${A_EXPORTS})
  endif()
endfunction()

# A GoogleTest executable registered with CTest.
function(quovin_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main pthread)
  target_include_directories(${name} PRIVATE ${QUOVIN_ROOT}/include ${QUOVIN_ROOT}/tests)
  # The environment is set by running the tests through `cmake -E env`: a list given as the
  # ENVIRONMENT property does not survive the discovery script whole.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;QUOVIN_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp;${A_ENV}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()

# A libFuzzer target. Always built as a corpus-replay test (every file of CORPUS is run
# through the target); with QUOVIN_FUZZ and clang also as a real fuzzer <name>_fuzz.
function(quovin_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_replay ${A_SOURCES} ${QUOVIN_ROOT}/tests/support/fuzz_replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${A_DEPS})
  target_include_directories(${name}_replay PRIVATE ${QUOVIN_ROOT}/include ${QUOVIN_ROOT}/tests)
  if(QUOVIN_TESTS AND A_CORPUS)
    add_test(NAME ${name}.corpus COMMAND ${name}_replay ${A_CORPUS})
  endif()
  if(QUOVIN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name}_fuzz ${A_SOURCES})
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                           -fno-sanitize-recover=undefined)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name}_fuzz PRIVATE ${A_DEPS})
    target_include_directories(${name}_fuzz PRIVATE ${QUOVIN_ROOT}/include ${QUOVIN_ROOT}/tests)
  endif()
endfunction()

# A delivered program: built into <build>/bin.
function(quovin_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_include_directories(${name} PRIVATE ${QUOVIN_ROOT}/include)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()
