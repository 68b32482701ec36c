# What differs between the CPack generators (read by CPack for each one).
if(CPACK_GENERATOR STREQUAL "TGZ")
  # corvane-agent/ at the top, so that `tar -xzf FILE -C /opt` makes
  # /opt/corvane-agent.
  set(CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_ARCHIVE_INSTALL_CMAKE_PROJECTS})
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
