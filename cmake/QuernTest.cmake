# quern_add_test(<name> SOURCES <files...> LIBS <libs...> [LABEL unit|process]
#                [WHOLE])
#
# One GoogleTest executable, discovered into CTest. Process tests (those that
# run the real binaries) get the "process" label; CI runs "unit" tests again
# under the sanitizers. QUERN_BIN_DIR tells a test where the tools are built.
# WHOLE makes the executable one CTest test, which may run for 600 s: for a
# program that runs its cases side by side itself, as they mostly wait.
include(GoogleTest)
find_package(GTest REQUIRED)

set(QUERN_TOOL_TARGETS VBoxManage quern-client quern-example-app guestrun faultfs)

function(quern_add_test name)
  cmake_parse_arguments(T "WHOLE" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUERN_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    QUERN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUERN_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
  foreach(tool ${QUERN_TOOL_TARGETS})
    if(TARGET ${tool})
      add_dependencies(${name} ${tool})
    endif()
  endforeach()
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 600)
  elseif(CMAKE_VERSION VERSION_GREATER_EQUAL 3.18)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${T_LABEL} TIMEOUT 300)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 300)
  endif()
endfunction()

# quern_name_matches(<out> <file name> <globs...>): <out> is TRUE when the
# name matches one of the globs (only "*" is special).
function(quern_name_matches out file_name)
  set(${out} FALSE PARENT_SCOPE)
  foreach(glob ${ARGN})
    string(REPLACE "." "\\." pattern "${glob}")
    string(REPLACE "*" ".*" pattern "${pattern}")
    if(file_name MATCHES "^${pattern}$")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# quern_add_tests_in(<dir> <libs...> [ONLY <globs...>] [EXCEPT <globs...>]
#                    [WHOLE <globs...>])
#
# Every <module>_test.cpp directly in <dir> becomes its own test executable
# linked with <libs>. Files named *_ptest.cpp are process tests. ONLY keeps
# the files whose names match one of its globs, EXCEPT drops them, so that
# the tests of one folder can link different layers. Files matching WHOLE
# become one CTest test each (quern_add_test's WHOLE).
function(quern_add_tests_in dir)
  cmake_parse_arguments(D "" "" "ONLY;EXCEPT;WHOLE" ${ARGN})
  file(GLOB unit_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB process_tests CONFIGURE_DEPENDS ${dir}/*_ptest.cpp)
  foreach(src ${unit_tests} ${process_tests})
    get_filename_component(file_name ${src} NAME)
    quern_name_matches(listed ${file_name} ${D_ONLY})
    quern_name_matches(excluded ${file_name} ${D_EXCEPT})
    if((D_ONLY AND NOT listed) OR excluded)
      continue()
    endif()
    set(label unit)
    if(src IN_LIST process_tests)
      set(label process)
    endif()
    set(whole "")
    quern_name_matches(matched ${file_name} ${D_WHOLE})
    if(D_WHOLE AND matched)
      set(whole WHOLE)
    endif()
    get_filename_component(n ${src} NAME_WE)
    quern_add_test(${n} SOURCES ${src} LIBS ${D_UNPARSED_ARGUMENTS} LABEL ${label} ${whole})
  endforeach()
endfunction()
