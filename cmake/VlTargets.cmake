# vl_add_library(<name> [DEPS <targets...>])
#   One static library from the .cpp files of the calling folder (not recursive);
#   a folder with headers only becomes an INTERFACE library. Includes are
#   written from the repository root: #include "core/capability.h".
function(vl_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${ARG_SOURCES})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vl_add_test(<name> [DEPS <targets...>] [FIXTURES <fixtures...>] [LABELS <labels...>])
#   One GoogleTest executable from the .cpp files of the calling folder.
function(vl_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;FIXTURES;LABELS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${ARG_SOURCES})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props})
endfunction()

# vl_add_bench(<name> [DEPS <targets...>]): one Google Benchmark executable per file list.
function(vl_add_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# vl_add_fuzz(<name> SOURCES <file> DEPS <targets...> CORPUS <folder>)
#   One fuzz target. CORPUS is its seed folder, relative to the calling folder
#   ("corpus/jws"); the inputs that once crashed or ran slowly are kept under
#   the same path with "regressions" in place of "corpus" ("regressions/jws").
#   With VL_BUILD_FUZZ: a libFuzzer executable. Otherwise (the test build): the
#   same source linked with fuzz/replay_main.cpp, registered as a test that
#   runs the target once over every seed and regression input.
function(vl_add_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_CORPUS MATCHES "^corpus(/|$)")
    message(FATAL_ERROR "vl_add_fuzz(${name}): CORPUS must be a folder under corpus/, got '${ARG_CORPUS}'")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(VL_BUILD_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  target_link_libraries(${name} PRIVATE vl_fuzz_replay)
  string(REGEX REPLACE "^corpus" "regressions" regressions ${ARG_CORPUS})
  add_test(NAME ${name}
    COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS} ${CMAKE_CURRENT_SOURCE_DIR}/${regressions})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# Adds every direct subfolder of the calling folder that has a CMakeLists.txt.
function(vl_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
