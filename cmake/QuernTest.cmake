# quern_add_test(<name> [LIB <library>] [SOURCES <files...>] [WHOLE])
#
# One GoogleTest executable, discovered into CTest. <name> is
# <module>_test for a unit test or <module>_ptest for a process test (one
# that runs the real binaries; it gets the "process" label, a unit test the
# "unit" label, and CI runs the "unit" tests again under the sanitizers); any
# other name is a configure error. SOURCES defaults to <name>.cpp in the
# calling folder. LIB is the one project library the test may link, by its
# Quern:: alias; a test that only runs the tools links none. GoogleTest and
# Threads come besides. The tree's root is on the include path for the
# tests' own helpers ("tests/descriptors.h"). QUERN_BIN_DIR tells a test
# where the tools are built, and every test is built after them.
# WHOLE makes the executable one CTest test, which may run for 600 s: for a
# program that runs its cases side by side itself, as they mostly wait.
include(GoogleTest)
find_package(GTest REQUIRED)

set(QUERN_TOOL_TARGETS VBoxManage quern-client quern-example-app guestrun faultfs)

function(quern_add_test name)
  cmake_parse_arguments(T "WHOLE" "LIB" "SOURCES" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quern_add_test(${name}): unexpected '${T_UNPARSED_ARGUMENTS}' "
      "(a test links one project library at most)")
  endif()
  if(name MATCHES "_ptest$")
    set(label process)
  elseif(name MATCHES "_test$")
    set(label unit)
  else()
    message(FATAL_ERROR "quern_add_test(${name}): a test's name ends in _test (unit) or _ptest (process)")
  endif()
  if(T_LIB AND NOT T_LIB MATCHES "^Quern::")
    message(FATAL_ERROR "quern_add_test(${name}): LIB ${T_LIB} is not a Quern:: library")
  endif()
  if(NOT T_SOURCES)
    set(T_SOURCES ${name}.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIB} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUERN_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    QUERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUERN_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  add_dependencies(${name} ${QUERN_TOOL_TARGETS})
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 600)
  elseif(CMAKE_VERSION VERSION_GREATER_EQUAL 3.18)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label} TIMEOUT 300)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${label} TIMEOUT 300)
  endif()
endfunction()

# quern_add_tests(LIB <library> [FOLDER <folder>] TESTS <names...>)
#
# quern_add_test for each name, from <folder>/<name>.cpp (<folder> relative
# to the calling one; the calling one itself by default), all linking the
# one project library LIB: a group of tests of one layer, listed a name a
# line.
function(quern_add_tests)
  cmake_parse_arguments(G "" "LIB;FOLDER" "TESTS" ${ARGN})
  if(G_UNPARSED_ARGUMENTS OR NOT G_LIB OR NOT G_TESTS)
    message(FATAL_ERROR "quern_add_tests: LIB <library> [FOLDER <folder>] TESTS <names...>, "
      "not '${ARGN}'")
  endif()
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  if(G_FOLDER)
    set(folder ${CMAKE_CURRENT_SOURCE_DIR}/${G_FOLDER})
  endif()
  foreach(name ${G_TESTS})
    quern_add_test(${name} LIB ${G_LIB} SOURCES ${folder}/${name}.cpp)
  endforeach()
endfunction()
