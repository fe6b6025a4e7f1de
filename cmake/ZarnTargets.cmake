# Helpers that give every project target the same warnings and test wiring.

function(zarn_project_warnings target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZARN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zarn_library(NAME DIR DEPS...): a library of the flat sources in DIR and its subfolders
# (tests/ excluded, and paths matching EXCLUDE). A library without sources yet is an interface
# target, so that the dependency graph exists from the start.
function(zarn_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  list(FILTER sources EXCLUDE REGEX "/tests/")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    zarn_project_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zarn_library_tests(LIB [FOLDER <dir>] [NAME <prefix>] [LABEL <label>] [DEPS ...]): one unit-test binary
# from <dir>/*_test.cpp (label "unit") and one integration-test binary from <dir>/*_itest.cpp (label
# "integration", real peers). <dir> defaults to tests/, the binaries' names to LIB_tests and LIB_itests
# (NAME_tests, NAME_itests with a prefix); LABEL adds a label to every case of both, so that a
# subsystem's tests can be run on their own.
function(zarn_library_tests lib)
  if(NOT ZARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "FOLDER;NAME;LABEL" "DEPS" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER tests)
  endif()
  if(NOT ARG_NAME)
    set(ARG_NAME ${lib})
  endif()
  set(folder "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_FOLDER}")
  file(GLOB_RECURSE support CONFIGURE_DEPENDS "${folder}/*_support.cpp")
  foreach(kind IN ITEMS test itest)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*_${kind}.cpp")
    if(NOT sources)
      continue()
    endif()
    if(kind STREQUAL "test")
      set(exe ${ARG_NAME}_tests)
      set(label unit)
    else()
      set(exe ${ARG_NAME}_itests)
      set(label integration)
    endif()
    add_executable(${exe} ${sources} ${support})
    target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE ZARN_TEST_DATA_DIR="${folder}/data")
    if(NOT ARG_FOLDER STREQUAL "tests")
      # Test headers of a subsystem's own folder are included by their bare names.
      target_include_directories(${exe} PRIVATE "${folder}")
    endif()
    zarn_project_warnings(${exe})
    gtest_discover_tests(${exe}
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
    if(ARG_LABEL)
      zarn_add_test_labels(${exe} LABELS "${label};${ARG_LABEL}")
    endif()
  endforeach()
endfunction()

# zarn_add_test_labels(<test executable> LABELS <label;...> [NAME_PREFIX <prefix>]): after ctest has
# defined the discovered tests of <test executable> (gtest_discover_tests gives every case of a binary
# the same labels), gives those whose names start with <prefix> (all, without one) these labels instead.
function(zarn_add_test_labels executable)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME_PREFIX" "LABELS")
  # One file per prefix, so that several calls for one executable each keep theirs.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${executable}${arg_NAME_PREFIX}_labels_include.cmake")
  file(WRITE "${include_file}"
    "set(ZARN_LABELS_TESTS_FILE \"${CMAKE_CURRENT_BINARY_DIR}/${executable}[1]_tests.cmake\")\n"
    "set(ZARN_LABELS_NAME_PREFIX \"${arg_NAME_PREFIX}\")\n"
    "set(ZARN_LABELS \"${arg_LABELS}\")\n"
    "include(\"${PROJECT_SOURCE_DIR}/cmake/zarn_test_labels.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
