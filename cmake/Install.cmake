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
