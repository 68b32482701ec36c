# `cmake --install` lays out a working directory from which the agent is started:
# the binary beside VERSION, get_diskstruct.sh, the destination scripts and excludes/.
install(TARGETS corvane-agent RUNTIME DESTINATION .)
install(DIRECTORY scripts/ DESTINATION . USE_SOURCE_PERMISSIONS)
