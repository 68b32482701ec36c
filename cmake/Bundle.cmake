# The self-contained agent (target agent_bundle, part of `all`): in
# CORVANE_BUNDLE_DIR the launcher `corvane-agent` and lib/ with the stripped
# agent `corvane-agent.bin`, every shared library it loads and the dynamic
# loader, all from this machine (tools/bundle-agent.sh). It runs on any
# x86_64 Linux whose kernel the bundled C library supports.
set(CORVANE_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle)
add_custom_command(OUTPUT ${CORVANE_BUNDLE_DIR}/corvane-agent ${CORVANE_BUNDLE_DIR}/lib/corvane-agent.bin
  COMMAND ${PROJECT_SOURCE_DIR}/tools/bundle-agent.sh ${CORVANE_BUNDLE_DIR} $<TARGET_FILE:corvane-agent>
          ${PROJECT_SOURCE_DIR}/packaging/corvane-agent.sh
  DEPENDS corvane-agent ${PROJECT_SOURCE_DIR}/tools/bundle-agent.sh ${PROJECT_SOURCE_DIR}/tools/copy-shared-libs.sh
          ${PROJECT_SOURCE_DIR}/packaging/corvane-agent.sh
  COMMENT "Bundling the agent with its libraries"
  VERBATIM)
add_custom_target(agent_bundle ALL DEPENDS ${CORVANE_BUNDLE_DIR}/corvane-agent ${CORVANE_BUNDLE_DIR}/lib/corvane-agent.bin)
# An install from a tree built target by target still gets it.
install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${CMAKE_BINARY_DIR}\" --target agent_bundle
                              COMMAND_ERROR_IS_FATAL ANY)" COMPONENT workdir)
