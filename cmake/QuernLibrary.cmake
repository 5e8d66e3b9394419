# quern_add_library(<target> ALIAS Quern::<name> [INSTALLED]
#                   LINKS <libraries...> SOURCES <files...>)
#
# One static library of the tree, <target>, with the alias the tree links it
# by. Its headers are named from the tree's root ("lib/clock.h"), which it
# puts on the include path of everything that links it; it links LINKS
# publicly. An INSTALLED library goes into the package under the same name
# as its alias (Quern::<name> there too), with include/quern as its include
# root once installed.
function(quern_add_library target)
  cmake_parse_arguments(L "INSTALLED" "ALIAS" "LINKS;SOURCES" ${ARGN})
  if(L_UNPARSED_ARGUMENTS OR NOT L_ALIAS MATCHES "^Quern::(.+)$" OR NOT L_SOURCES)
    message(FATAL_ERROR "quern_add_library(${target}): ALIAS Quern::<name> [INSTALLED] "
      "LINKS <libraries...> SOURCES <files...>, not '${ARGN}'")
  endif()
  set(export_name ${CMAKE_MATCH_1})
  add_library(${target} STATIC ${L_SOURCES})
  add_library(${L_ALIAS} ALIAS ${target})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  if(L_INSTALLED)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
    target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${QUERN_INSTALL_INCLUDEDIR}>)
  endif()
  target_link_libraries(${target} PUBLIC ${L_LINKS})
endfunction()
