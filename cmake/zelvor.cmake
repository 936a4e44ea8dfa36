# Helpers that declare one library per folder of src/ (or layered libraries in one folder tree) and
# its test executable.

# zelvor_files(<out> <target> [FOLDERS <paths...>] [EXCLUDE <paths...>])
# The .cpp and .hpp files of a library: every one below the calling folder, or with FOLDERS only those
# below the given paths (relative to the calling folder: a folder, a file, or a pattern such as
# `tile_code*`) and not below an EXCLUDE path (given alike). <target> names the library in errors.
function(zelvor_files out target)
  cmake_parse_arguments(ARG "" "" "FOLDERS;EXCLUDE" ${ARGN})
  if(NOT ARG_FOLDERS)
    set(ARG_FOLDERS .)
  endif()
  set(files "")
  foreach(path IN LISTS ARG_FOLDERS)
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE absolute)
    string(REGEX REPLACE "(.)/$" "\\1" absolute "${absolute}")
    if(IS_DIRECTORY "${absolute}")
      file(GLOB_RECURSE found CONFIGURE_DEPENDS "${absolute}/*.cpp" "${absolute}/*.hpp")
    else()
      file(GLOB found CONFIGURE_DEPENDS "${absolute}")
      list(FILTER found INCLUDE REGEX "\\.(cpp|hpp)$")
    endif()
    if(NOT found)
      message(FATAL_ERROR "${target}: no sources at ${path}")
    endif()
    list(APPEND files ${found})
  endforeach()
  foreach(path IN LISTS ARG_EXCLUDE)
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE absolute)
    file(GLOB excluded LIST_DIRECTORIES true "${absolute}")
    foreach(exclude IN LISTS excluded)
      string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" escaped "${exclude}")
      list(FILTER files EXCLUDE REGEX "^${escaped}(/|$)")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# zelvor_library(NAME <name> [FOLDERS <paths...>] [EXCLUDE <paths...>] [DEPS <targets...>]
#                [PRIVATE_DEPS <targets...>])
# Builds every .cpp below the calling folder except *_test.cpp files into the library <name>; with
# FOLDERS and EXCLUDE, only those of the given paths (zelvor_files), so that one folder tree can hold
# several libraries, each a layer over the ones it depends on.
function(zelvor_library)
  cmake_parse_arguments(ARG "" "NAME" "FOLDERS;EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  zelvor_files(files ${ARG_NAME} FOLDERS ${ARG_FOLDERS} EXCLUDE ${ARG_EXCLUDE})
  set(sources "")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${file}")
    # Tests, test helpers (testing/) and a program's entry (`*_main.cpp`, built into its executable)
    # stay out of the library.
    if(relative MATCHES "\\.cpp$" AND NOT relative MATCHES "(_test|_main)\\.cpp$|(^|/)testing/")
      list(APPEND sources "${file}")
    endif()
  endforeach()
  if(NOT sources)
    # A library with headers only so far.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/src")
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  else()
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/src")
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set_property(GLOBAL APPEND PROPERTY ZELVOR_LIBRARIES ${ARG_NAME})
  endif()
  set_property(TARGET ${ARG_NAME} PROPERTY ZELVOR_FILES "${files}")
endfunction()

# zelvor_test_files(<tests-out> <helpers-out> <library>)
# The *_test.cpp files of <library> (zelvor_library's files, or every one below the calling folder),
# and the .cpp files under its testing/ folders.
function(zelvor_test_files tests_out helpers_out library)
  set(files "")
  if(TARGET ${library})
    get_target_property(files ${library} ZELVOR_FILES)
  endif()
  if(NOT files)
    zelvor_files(files ${library})
  endif()
  set(tests "")
  set(helpers "")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${file}")
    if(relative MATCHES "(^|/)testing/.*\\.cpp$")
      list(APPEND helpers "${file}")
    elseif(relative MATCHES "_test\\.cpp$")
      list(APPEND tests "${file}")
    endif()
  endforeach()
  set(${tests_out} "${tests}" PARENT_SCOPE)
  set(${helpers_out} "${helpers}" PARENT_SCOPE)
endfunction()

# zelvor_tests(NAME <library> [DEPS <targets...>])
# Builds every *_test.cpp of the library (and every .cpp under a testing/ folder of it) into the
# GoogleTest executable <library>_test and registers its tests with CTest, named after the library,
# each limited to ZELVOR_TEST_TIMEOUT seconds.
function(zelvor_tests)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  zelvor_test_files(tests helpers ${ARG_NAME})
  # Runs at the device's full size (`*_full_test.cpp`) form an executable of their own (zelvor_full_tests).
  list(FILTER tests EXCLUDE REGEX "_full_test\\.cpp$")
  if(NOT tests)
    return()
  endif()
  add_executable(${ARG_NAME}_test ${tests} ${helpers})
  target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_NAME} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        zelvor_allocator)
  gtest_discover_tests(${ARG_NAME}_test TEST_PREFIX "${ARG_NAME}." DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ZELVOR_TEST_TIMEOUT})
endfunction()

# zelvor_full_tests(NAME <library> [DEPS <targets...>])
# Builds every *_full_test.cpp of the library, with its testing/ helpers, into <library>_full_test
# and registers its tests with CTest under the label `full`: end-to-end runs at the device's full
# size, which take minutes. `ctest -LE full` leaves them out. Each test takes the whole machine (its
# compile already runs on every core), so CTest runs them one at a time.
function(zelvor_full_tests)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  zelvor_test_files(tests helpers ${ARG_NAME})
  list(FILTER tests INCLUDE REGEX "_full_test\\.cpp$")
  if(NOT tests)
    return()
  endif()
  add_executable(${ARG_NAME}_full_test ${tests} ${helpers})
  target_link_libraries(${ARG_NAME}_full_test PRIVATE ${ARG_NAME} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        zelvor_allocator)
  gtest_discover_tests(${ARG_NAME}_full_test TEST_PREFIX "${ARG_NAME}.full." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS full TIMEOUT 1800 RUN_SERIAL TRUE)
endfunction()

# zelvor_layer_check(NAME <test> LAYERS <libraries...> [SUPPORT <paths...>])
# Registers two CTest tests over layered libraries (zelvor_library's with FOLDERS, LAYERS lowest
# first). <test>.includes fails when a file of a layer (source, header or test) includes a header of
# a later layer, when a library source includes a test helper (a testing/ folder or SUPPORT), or
# when a test includes a SUPPORT header (shared test helpers, given as paths like FOLDERS) that
# reaches a later layer than the test's own; the includes are read when the test runs.
# <test>.symbols fails when a layer's library uses a symbol that only a later layer defines.
# Every .cpp and .hpp below the calling folder belongs to exactly one layer or to SUPPORT; the build
# does not configure otherwise.
function(zelvor_layer_check)
  cmake_parse_arguments(ARG "" "NAME" "LAYERS;SUPPORT" ${ARGN})
  set(manifest "")
  set(claimed "")
  set(index 0)
  foreach(library IN LISTS ARG_LAYERS)
    get_target_property(files ${library} ZELVOR_FILES)
    foreach(file IN LISTS files)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}/src" "${file}")
      string(APPEND manifest "${index}|${library}|${relative}\n")
    endforeach()
    list(APPEND claimed ${files})
    math(EXPR index "${index} + 1")
  endforeach()
  if(ARG_SUPPORT)
    zelvor_files(files ${ARG_NAME} FOLDERS ${ARG_SUPPORT})
    foreach(file IN LISTS files)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}/src" "${file}")
      string(APPEND manifest "support|test support|${relative}\n")
    endforeach()
    list(APPEND claimed ${files})
  endif()
  zelvor_files(all ${ARG_NAME})
  set(unclaimed ${all})
  list(REMOVE_ITEM unclaimed ${claimed})
  set(seen "")
  foreach(file IN LISTS claimed)
    if(file IN_LIST seen)
      message(FATAL_ERROR "${ARG_NAME}: ${file} belongs to two layers")
    endif()
    list(APPEND seen "${file}")
  endforeach()
  if(unclaimed)
    list(JOIN unclaimed "\n  " listed)
    message(FATAL_ERROR "${ARG_NAME}: files in no layer (add their folder to one):\n  ${listed}")
  endif()
  set(path "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.manifest")
  file(WRITE "${path}" "${manifest}")
  add_test(NAME ${ARG_NAME}.includes COMMAND "${CMAKE_COMMAND}" -D "MANIFEST=${path}"
           -D "SOURCE_ROOT=${PROJECT_SOURCE_DIR}/src" -P "${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake")
  set(archives "")
  foreach(library IN LISTS ARG_LAYERS)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND archives "$<TARGET_FILE:${library}>")
    endif()
  endforeach()
  add_test(NAME ${ARG_NAME}.symbols COMMAND "${PROJECT_SOURCE_DIR}/cmake/check_layer_symbols.sh" ${archives})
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
