# `cmake --install` lays out a working directory from which the agent is
# started (component "workdir"): the self-contained agent (the launcher
# `corvane-agent` and lib/, see cmake/Bundle.cmake) beside VERSION,
# get_diskstruct.sh, the destination scripts, excludes/ and the grub
# archives. The systemd unit (component "service") goes only where it is
# asked for by name: the packages put it in the system's unit directory, the
# archive beside the agent (cmake/Package.cmake).
include(cmake/Bundle.cmake)
install(PROGRAMS ${CORVANE_BUNDLE_DIR}/corvane-agent DESTINATION . COMPONENT workdir)
install(DIRECTORY ${CORVANE_BUNDLE_DIR}/lib DESTINATION . USE_SOURCE_PERMISSIONS COMPONENT workdir)
install(DIRECTORY scripts/ DESTINATION . USE_SOURCE_PERMISSIONS COMPONENT workdir)
install(FILES packaging/corvane-agent.service DESTINATION . COMPONENT service EXCLUDE_FROM_ALL)

# The eight grub archives the boot repair copies to the destination, built
# from Debian's grub packages (fetched with apt-get download, kept in the
# build tree). All eight hold the same grub.
option(CORVANE_GRUB_ARCHIVES "Build and install the grub archives (needs apt and Debian's mirrors)" ON)
if(CORVANE_GRUB_ARCHIVES)
  set(grub_archive_dir ${CMAKE_BINARY_DIR}/grub-archives)
  set(grub_archives)
  foreach(tag IN ITEMS c7 c8 c9 u16 u18 u20 u22 u24)
    list(APPEND grub_archives ${grub_archive_dir}/grub_i386-pc_${tag}.tgz)
  endforeach()
  add_custom_command(OUTPUT ${grub_archives}
    COMMAND ${PROJECT_SOURCE_DIR}/tools/build-grub-archives.sh ${grub_archive_dir}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/build-grub-archives.sh ${PROJECT_SOURCE_DIR}/tools/copy-shared-libs.sh
    COMMENT "Building the grub archives"
    VERBATIM)
  add_custom_target(grub_archives ALL DEPENDS ${grub_archives})
  # An install from a tree built target by target still gets them.
  install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${CMAKE_BINARY_DIR}\" --target grub_archives
                                COMMAND_ERROR_IS_FATAL ANY)" COMPONENT workdir)
  install(FILES ${grub_archives} DESTINATION . COMPONENT workdir)
endif()

# The documentation the packages install (component "doc"): the manual page
# and the changelog, compressed as Debian's policy asks, and the copyright
# file. The packages put it under /usr/share, the archive under
# corvane-agent/share.
set(CORVANE_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
add_custom_command(OUTPUT ${CORVANE_DOC_DIR}/corvane-agent.8.gz ${CORVANE_DOC_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVANE_DOC_DIR}
  COMMAND sh -c "gzip -9n -c \"$0\" >\"$1\"" ${PROJECT_SOURCE_DIR}/docs/corvane-agent.8
          ${CORVANE_DOC_DIR}/corvane-agent.8.gz
  COMMAND sh -c "gzip -9n -c \"$0\" >\"$1\"" ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CORVANE_DOC_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/corvane-agent.8 ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  COMMENT "Compressing the manual page and the changelog"
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${CORVANE_DOC_DIR}/corvane-agent.8.gz ${CORVANE_DOC_DIR}/changelog.gz)
install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${CMAKE_BINARY_DIR}\" --target package_docs
                              COMMAND_ERROR_IS_FATAL ANY)" COMPONENT doc EXCLUDE_FROM_ALL)
install(FILES ${CORVANE_DOC_DIR}/corvane-agent.8.gz DESTINATION share/man/man8 COMPONENT doc EXCLUDE_FROM_ALL)
install(FILES ${CORVANE_DOC_DIR}/changelog.gz packaging/copyright DESTINATION share/doc/corvane-agent
        COMPONENT doc EXCLUDE_FROM_ALL)
