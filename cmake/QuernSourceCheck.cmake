# quern_check_sources_listed(<folders...>)
#
# Stops the configure when a C or C++ source under one of the folders
# (relative to the tree's root, searched to any depth) is listed by no
# target of this build: a file forgotten in a list, or a test named so that
# no list has it, would otherwise never build and never run. The search is
# redone at each build (CONFIGURE_DEPENDS), so a file added later stops the
# next build's configure in the same way.
#
# A folder that names a source it leaves out of this configuration (a
# benchmark whose peer library is not installed) says so with
# quern_source_not_built(<file> <reason>); such a file is not an error.
#
# Call it once every target is defined: it reads the sources of all targets
# of all folders of the build.

# quern_source_not_built(<file> <reason>): <file>, relative to the calling
# folder, is named but not built in this configuration.
function(quern_source_not_built file reason)
  get_filename_component(path ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QUERN_SOURCES_NOT_BUILT ${path})
  message(STATUS "${file} not built: ${reason}")
endfunction()

# Appends to <out> the absolute path of every source of every target
# defined in <dir> and the folders beneath it.
function(quern_collect_target_sources out dir)
  set(found ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_target_property(target_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${target_dir})
      list(APPEND found ${path})
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    quern_collect_target_sources(found ${subdir})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(quern_check_sources_listed)
  set(listed)
  quern_collect_target_sources(listed ${PROJECT_SOURCE_DIR})
  get_property(not_built GLOBAL PROPERTY QUERN_SOURCES_NOT_BUILT)
  list(APPEND listed ${not_built})
  set(unlisted)
  foreach(folder ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${folder}/*.c
      ${PROJECT_SOURCE_DIR}/${folder}/*.cc
      ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    foreach(source ${sources})
      if(NOT source IN_LIST listed)
        file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${source})
        list(APPEND unlisted ${name})
      endif()
    endforeach()
  endforeach()
  if(unlisted)
    list(JOIN unlisted "\n  " names)
    message(FATAL_ERROR "sources that no target lists (add each to its folder's "
      "CMakeLists.txt; a test to its folder's list with the library it links):\n  ${names}")
  endif()
endfunction()
