# quern_add_test(<name> SOURCES <files...> LIBS <libs...> [LABEL unit|process])
#
# One GoogleTest executable, discovered into CTest. Process tests (those that
# run the real binaries) get the "process" label; CI runs "unit" tests again
# under the sanitizers. QUERN_BIN_DIR tells a test where the tools are built.
include(GoogleTest)
find_package(GTest REQUIRED)

set(QUERN_TOOL_TARGETS VBoxManage quern-client quern-example-app guestrun)

function(quern_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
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
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.18)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${T_LABEL} TIMEOUT 300)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 300)
  endif()
endfunction()

# Every <module>_test.cpp directly in <dir> becomes its own test executable
# linked with <libs>. Files named *_ptest.cpp are process tests.
function(quern_add_tests_in dir)
  file(GLOB unit_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB process_tests CONFIGURE_DEPENDS ${dir}/*_ptest.cpp)
  foreach(src ${unit_tests})
    get_filename_component(n ${src} NAME_WE)
    quern_add_test(${n} SOURCES ${src} LIBS ${ARGN} LABEL unit)
  endforeach()
  foreach(src ${process_tests})
    get_filename_component(n ${src} NAME_WE)
    quern_add_test(${n} SOURCES ${src} LIBS ${ARGN} LABEL process)
  endforeach()
endfunction()
