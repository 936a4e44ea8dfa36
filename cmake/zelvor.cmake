# Helpers that declare one library per folder of src/ and its test executable.

# zelvor_library(NAME <name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Builds every .cpp below the calling folder except *_test.cpp files into the library <name>.
function(zelvor_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/testing/")
  # A program's entry (`*_main.cpp`) is built into its executable, not into the library.
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  if(NOT sources)
    # A library with headers only so far.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/src")
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/src")
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZELVOR_LIBRARIES ${ARG_NAME})
endfunction()

# zelvor_tests(NAME <library> [DEPS <targets...>])
# Builds every *_test.cpp (and every .cpp under a testing/ folder) below the calling folder into
# the GoogleTest executable <library>_test and registers its tests with CTest.
function(zelvor_tests)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB_RECURSE helpers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${ARG_NAME}_test ${tests} ${helpers})
  target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_NAME} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME}_test TEST_PREFIX "${ARG_NAME}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
