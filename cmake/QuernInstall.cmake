# What `cmake --install` puts under the prefix:
#
#   bin/                 guestrun, quern-client, quern-example-app
#   libexec/quern/       VBoxManage, the VirtualBox stand-in; kept off PATH so
#                        that it never shadows a real VirtualBox: a try on the
#                        stand-in puts this folder first on PATH
#   lib/                 libquernrt.a (the runtime), libquernlib.a (utilities)
#   lib/cmake/Quern/     the CMake package: find_package(Quern) gives
#                        Quern::runtime, which brings Quern::lib and Threads
#   include/quern/       lib/*.h and runtime/*.h
#   share/doc/guestrun/  job-file.md, quern-client.md, vboxmanage-standin.md
#   share/man/man1/      guestrun.1, quern-client.1
#
# include/quern is the include root the package adds: an application names
# the headers as the tree does, "runtime/quern_api.h", "lib/clock.h", and the
# headers' own includes resolve the same way.
include(CMakePackageConfigHelpers)

set(QUERN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quern)

install(TARGETS guestrun quern-client quern-example-app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS VBoxManage RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quern)

# The libraries an application links, with every header of theirs: an
# application uses the utilities (lib/) next to the runtime. Both are
# quern_add_library's INSTALLED libraries: in the package they bear the
# names the tree links them by, Quern::lib and Quern::runtime, with
# include/quern as their include root.
# The floppy channel (Quern::floppyio) is guestrun's and the stand-in's, not
# an application's: its header is not installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/ DESTINATION ${QUERN_INSTALL_INCLUDEDIR}/lib
  FILES_MATCHING PATTERN "*.h" PATTERN "floppyio.h" EXCLUDE)
# The runtime's own state (runtime_state.h) is shared by its files, never
# by an application: not installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/runtime/ DESTINATION ${QUERN_INSTALL_INCLUDEDIR}/runtime
  FILES_MATCHING PATTERN "*.h" PATTERN "runtime_state.h" EXCLUDE)
# Archives built with the sanitizers need their runtimes wherever they are
# linked.
if(QUERN_SANITIZE)
  target_link_options(quernlib INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()
install(TARGETS quernlib quernrt EXPORT QuernTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT QuernTargets NAMESPACE Quern:: DESTINATION ${QUERN_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuernConfig.cmake.in
  ${CMAKE_BINARY_DIR}/QuernConfig.cmake
  INSTALL_DESTINATION ${QUERN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuernConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuernConfig.cmake ${CMAKE_BINARY_DIR}/QuernConfigVersion.cmake
  DESTINATION ${QUERN_INSTALL_CMAKEDIR})

# The documentation a person needs with the tools, where the help texts
# point: share/doc/guestrun/job-file.md (the job file, guestrun's options,
# how a task ends, the slot files), quern-client.md and vboxmanage-standin.md
# (the stand-ins), and the man pages guestrun(1) and quern-client(1).
install(FILES ${PROJECT_SOURCE_DIR}/docs/job-file.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/standins/client/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
  RENAME quern-client.md)
install(FILES ${PROJECT_SOURCE_DIR}/standins/vboxmanage/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
  RENAME vboxmanage-standin.md)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/guestrun.1 ${PROJECT_SOURCE_DIR}/docs/man/quern-client.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
