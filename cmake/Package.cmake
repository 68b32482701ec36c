# The packages (target `package`, CPack): a .deb and an .rpm that install the
# working directory into /opt/corvane-agent, the systemd unit into
# /usr/lib/systemd/system and the manual page, copyright and changelog under
# /usr/share, and a .tar.gz of the working directory with the
# unit beside the agent. All three come from the install rules of
# cmake/Install.cmake; packaging/ holds the unit and the maintainer scripts.
# The agent is self-contained: the packages depend only on the programs it
# runs, and the .rpm declares nothing about the libraries it carries.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/VERSION CORVANE_VERSION LIMIT_COUNT 1)

set(CPACK_PACKAGE_NAME corvane-agent)
set(CPACK_PACKAGE_VERSION ${CORVANE_VERSION})
set(CPACK_PACKAGE_VENDOR "corvane")
set(CPACK_PACKAGE_CONTACT "corvane-agent maintainers <maintainers@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Migration agent that moves a running Linux server into the cloud")
set(CPACK_PACKAGE_DESCRIPTION
    "Registers the server with the migration console, copies its file systems to a destination virtual machine
with rsync over ssh and makes the copy bootable. Self-contained: it carries its own C library and needs only
the programs it runs.")
set(CPACK_GENERATOR DEB RPM TGZ)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
# Build dir, project, component, directory in the package.
set(CPACK_INSTALL_CMAKE_PROJECTS
    ${CMAKE_BINARY_DIR} corvane_agent workdir /opt/corvane-agent
    ${CMAKE_BINARY_DIR} corvane_agent service /usr/lib/systemd/system
    ${CMAKE_BINARY_DIR} corvane_agent doc /usr)
# The archive holds the working directory under corvane-agent/, the unit
# beside the agent, the documentation in corvane-agent/share.
set(CPACK_ARCHIVE_INSTALL_CMAKE_PROJECTS
    ${CMAKE_BINARY_DIR} corvane_agent workdir /corvane-agent
    ${CMAKE_BINARY_DIR} corvane_agent service /corvane-agent
    ${CMAKE_BINARY_DIR} corvane_agent doc /corvane-agent)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageGenerators.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bash, rsync, openssh-client, util-linux")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_ARCHITECTURE x86_64)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# By file path, not package name: the rpm distributions split and name these
# packages differently (SLES 12 ships the ssh client in "openssh", RHEL 7 in
# "openssh-clients"), and each resolves a path to whichever package holds it.
set(CPACK_RPM_PACKAGE_REQUIRES
    "/usr/bin/ssh, /usr/bin/scp, /usr/bin/ssh-keygen, /usr/bin/rsync, /usr/bin/lsblk, /bin/bash")
# The bundled libraries are the agent's own: no requirement on the host's,
# and nothing offered to other packages.
set(CPACK_RPM_PACKAGE_AUTOREQPROV "no")
# xz payload and no build id links, which CentOS 7's rpm reads as well.
set(CPACK_RPM_COMPRESSION_TYPE xz)
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/postun)
set(CPACK_RPM_USER_FILELIST "%config(noreplace) /opt/corvane-agent/excludes/custom_exclude.txt")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /opt /usr/lib/systemd /usr/lib/systemd/system /usr/share/man
    /usr/share/man/man8)

set(CPACK_ARCHIVE_FILE_NAME corvane-agent-${CORVANE_VERSION}-x86_64)
set(CPACK_PACKAGE_FILE_NAME corvane-agent-${CORVANE_VERSION}-x86_64)

include(CPack)
