# The installed tree, used from outside: installs the build into a
# temporary prefix, builds an application against the installed package in
# a project of its own (CMakeLists.txt next to this file), and runs jobs
# from the prefix alone.
#
#   cmake -DQUERN_BUILD_DIR=... -DQUERN_SOURCE_DIR=... [-DQUERN_CONFIG=...]
#         -DQUERN_GENERATOR=... -DQUERN_MAKE_PROGRAM=... -DQUERN_CXX_COMPILER=...
#         -DQUERN_BINDIR=bin -DQUERN_LIBEXECDIR=libexec -DQUERN_LIBDIR=lib
#         -P install_test.cmake
#
# Every step runs under a deadline. A failure keeps the folder and names it.
cmake_minimum_required(VERSION 3.16)

foreach(var QUERN_BUILD_DIR QUERN_SOURCE_DIR QUERN_GENERATOR QUERN_CXX_COMPILER
            QUERN_BINDIR QUERN_LIBEXECDIR QUERN_LIBDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(tmp /tmp)
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(tmp "$ENV{TMPDIR}")
endif()
string(RANDOM LENGTH 8 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 suffix)
set(work ${tmp}/quern_install_test_${suffix})
set(prefix ${work}/prefix)
set(bindir ${prefix}/${QUERN_BINDIR})
set(stand_in_dir ${prefix}/${QUERN_LIBEXECDIR}/quern)
file(MAKE_DIRECTORY ${work})

# Stops the test: the stand-in's machines that still run are powered off,
# the folder is kept for a look.
function(fail message)
  if(vbox_home)
    execute_process(COMMAND ${stand_in_dir}/VBoxManage list runningvms
      OUTPUT_VARIABLE running ERROR_QUIET TIMEOUT 30)
    string(REGEX MATCHALL "\"[^\"]+\"" names "${running}")
    foreach(name ${names})
      string(REPLACE "\"" "" name ${name})
      execute_process(COMMAND ${stand_in_dir}/VBoxManage controlvm ${name} poweroff
        OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
    endforeach()
  endif()
  message(FATAL_ERROR "${message}\n(everything is left in ${work})")
endfunction()

# Runs the command (the arguments after `seconds`) with a deadline of
# `seconds`; fails unless it exits with status 0. Its output is left in
# step_output.
function(run_step what seconds)
  execute_process(COMMAND ${ARGN}
    WORKING_DIRECTORY ${work}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT ${seconds})
  if(NOT "${rc}" STREQUAL "0")
    fail("${what}: ${rc} (expected exit status 0)\n--- output:\n${out}\n--- errors:\n${err}")
  endif()
  set(step_output "${out}${err}" PARENT_SCOPE)
endfunction()

# `text` with the characters a regular expression gives a meaning escaped.
function(regex_quote out text)
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" quoted "${text}")
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

# Fails unless the events file has an event `kind` that matches `regex`.
function(expect_event what events kind regex)
  file(STRINGS ${events} lines REGEX "\"event\":\"${kind}\"")
  foreach(line ${lines})
    if(line MATCHES "${regex}")
      return()
    endif()
  endforeach()
  file(READ ${events} all)
  fail("${what}: no ${kind} event matching ${regex} in ${events}:\n${all}")
endfunction()

# 1. The install: the tools in bin/, nothing else there (the VirtualBox
# stand-in would shadow a real VBoxManage on PATH), the stand-in in
# libexec/quern/.
set(config_args)
if(QUERN_CONFIG)
  set(config_args --config ${QUERN_CONFIG})
endif()
run_step("cmake --install" 60
  ${CMAKE_COMMAND} --install ${QUERN_BUILD_DIR} --prefix ${prefix} ${config_args})
file(GLOB installed_tools RELATIVE ${bindir} ${bindir}/*)
list(SORT installed_tools)
if(NOT installed_tools STREQUAL "guestrun;quern-client;quern-example-app")
  fail("${bindir} holds '${installed_tools}', not guestrun, quern-client and quern-example-app")
endif()
if(NOT EXISTS ${stand_in_dir}/VBoxManage)
  fail("no VirtualBox stand-in in ${stand_in_dir}")
endif()
# The documentation the help texts point at, and the man pages.
foreach(doc job-file.md quern-client.md vboxmanage-standin.md guestrun.1 quern-client.1)
  file(GLOB_RECURSE found ${prefix}/share/${doc})
  if(NOT found)
    fail("no ${doc} under ${prefix}/share")
  endif()
endforeach()

# 2. An application's own project on the installed package, found through
# the prefix only.
set(app_build ${work}/app)
run_step("configuring the application's project" 60
  ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${app_build}
    -G ${QUERN_GENERATOR} -DCMAKE_MAKE_PROGRAM=${QUERN_MAKE_PROGRAM}
    -DCMAKE_CXX_COMPILER=${QUERN_CXX_COMPILER} -DCMAKE_BUILD_TYPE=${QUERN_CONFIG}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DQUERN_APP_SOURCE=${QUERN_SOURCE_DIR}/standins/client/example_app.cpp)
file(STRINGS ${app_build}/CMakeCache.txt quern_dir REGEX "^Quern_DIR:")
if(NOT quern_dir STREQUAL "Quern_DIR:PATH=${prefix}/${QUERN_LIBDIR}/cmake/Quern")
  fail("the package was not found in the prefix: ${quern_dir}")
endif()
run_step("building the application and the header checks" 180
  ${CMAKE_COMMAND} --build ${app_build} --parallel 4 ${config_args})
set(app ${app_build}/example-app)
if(NOT EXISTS ${app})
  fail("the build made no ${app}")
endif()

# 3. The installed client runs the freshly built application: the runtime
# reports its progress, checkpoints at the client's request, sends its
# trickle-up and finishes.
set(events ${work}/app_events.jsonl)
run_step("quern-client running the application" 60
  ${bindir}/quern-client --slot-dir ${work}/app_slot --events ${events} --timeout 30
    --checkpoint-period 1 -- ${app} --duration 2 --step 0.2)
regex_quote(app_quoted ${app})
expect_event("the application run" ${events} app_started "\"argv\":\\[\"${app_quoted}\"")
expect_event("the application run" ${events} summary
  "\"exit_code\":0,.*\"trickles\":1,.*\"checkpoints\":[1-9].*\"fraction_done\":1[,}]")

# 4. A short VM job from the prefix: the installed guestrun, with the
# stand-in from libexec/quern first on a PATH that holds nothing of the
# build, keeping its machines in the test's folder.
set(job ${work}/job)
file(WRITE ${job}/vbox_job.xml
  "<vbox_job>\n"
  "  <os_name>Linux26</os_name>\n"
  "  <memory_size_mb>256</memory_size_mb>\n"
  "  <enable_shared_directory/>\n"
  "  <fraction_done_filename>shared/progress</fraction_done_filename>\n"
  "</vbox_job>\n")
# The guest works two seconds of guest time and powers itself off three
# seconds later, so that the once-a-second progress reading sees its last
# line even on a loaded machine.
file(WRITE ${job}/vm_image.vdi
  "#guestscript\n"
  "at 0 cpu 10\n"
  "at 1 append progress 0.5\n"
  "at 2 append progress 1.0\n"
  "at 5 poweroff\n")
set(ENV{PATH} "${stand_in_dir}:${bindir}:/usr/bin:/bin")
set(vbox_home ${work}/vbox)
set(ENV{VBOX_USER_HOME} ${vbox_home})
file(MAKE_DIRECTORY ${vbox_home})
set(events ${work}/vm_events.jsonl)
run_step("quern-client running guestrun" 120
  ${bindir}/quern-client --slot-dir ${work}/vm_slot --project-dir ${job}
    --file vbox_job.xml --file vm_image.vdi --checkpoint-period 600
    --events ${events} --timeout 90 -- ${bindir}/guestrun)
regex_quote(guestrun_quoted ${bindir}/guestrun)
expect_event("the VM job" ${events} app_started "\"argv\":\\[\"${guestrun_quoted}\"")
expect_event("the VM job" ${events} summary "\"exit_code\":0,.*\"fraction_done\":1[,}]")
if(NOT EXISTS ${vbox_home}/VBoxManage.calls)
  fail("the installed VirtualBox stand-in kept no calls log: was it the one guestrun ran?")
endif()
run_step("listing the stand-in's machines" 30 ${stand_in_dir}/VBoxManage list vms)
if(NOT step_output STREQUAL "")
  fail("the VM job left machines registered:\n${step_output}")
endif()

file(REMOVE_RECURSE ${work})
