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
  # Runs at the device's full size (`*_full_test.cpp`) form an executable of their own (zelvor_full_tests).
  list(FILTER tests EXCLUDE REGEX "_full_test\\.cpp$")
  file(GLOB_RECURSE helpers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${ARG_NAME}_test ${tests} ${helpers})
  target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_NAME} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME}_test TEST_PREFIX "${ARG_NAME}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# zelvor_full_tests(NAME <library> [DEPS <targets...>])
# Builds every *_full_test.cpp below the calling folder, with the folder's testing/ helpers, into
# <library>_full_test and registers its tests with CTest under the label `full`: end-to-end runs at
# the device's full size, which take minutes. `ctest -LE full` leaves them out. Each test takes the
# whole machine (its compile already runs on every core), so CTest runs them one at a time.
function(zelvor_full_tests)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_full_test.cpp")
  file(GLOB_RECURSE helpers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${ARG_NAME}_full_test ${tests} ${helpers})
  target_link_libraries(${ARG_NAME}_full_test PRIVATE ${ARG_NAME} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME}_full_test TEST_PREFIX "${ARG_NAME}.full." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS full TIMEOUT 1800 RUN_SERIAL TRUE)
endfunction()

# zelvor_common_folder(<out> <path-a> <path-b>)
# The deepest folder that holds both absolute paths.
function(zelvor_common_folder out a b)
  string(REPLACE "/" ";" a_parts "${a}")
  string(REPLACE "/" ";" b_parts "${b}")
  list(LENGTH a_parts a_count)
  list(LENGTH b_parts b_count)
  set(common "")
  set(i 0)
  while(i LESS a_count AND i LESS b_count)
    list(GET a_parts ${i} a_part)
    list(GET b_parts ${i} b_part)
    if(NOT a_part STREQUAL b_part)
      break()
    endif()
    if(NOT a_part STREQUAL "")
      string(APPEND common "/${a_part}")
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
  if(common STREQUAL "")
    set(common "/")
  endif()
  set(${out} "${common}" PARENT_SCOPE)
endfunction()

# zelvor_path_definitions(TARGET <target> MATCHING <regex> DEFINITIONS <definitions...>)
# Gives definitions that hold absolute paths of the checkout or the build folder (the stand-in
# SDK, the device sources) only to the sources of a target whose text matches <regex> (the
# definitions' names, or a header that uses them). Such paths differ from clone to clone, so every
# source compiled with them misses the shared compiler cache; all other sources keep command lines
# that are the same in every clone and build folder. The sources are read when the build is
# configured (a new source makes the build configure again); a source edited to use a definition
# for the first time needs `cmake` run again.
function(zelvor_path_definitions)
  cmake_parse_arguments(ARG "" "TARGET;MATCHING" "DEFINITIONS" ${ARGN})
  if(NOT TARGET ${ARG_TARGET})
    return()
  endif()
  get_target_property(sources ${ARG_TARGET} SOURCES)
  get_target_property(folder ${ARG_TARGET} SOURCE_DIR)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${folder}" OUTPUT_VARIABLE path)
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(STRINGS "${path}" hits REGEX "${ARG_MATCHING}" LIMIT_COUNT 1)
    if(hits)
      set_property(SOURCE "${path}" TARGET_DIRECTORY ${ARG_TARGET} APPEND PROPERTY COMPILE_DEFINITIONS
                   ${ARG_DEFINITIONS})
    endif()
  endforeach()
endfunction()
