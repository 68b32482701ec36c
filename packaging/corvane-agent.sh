#!/bin/sh
# Starts the agent with the C library and the shared libraries bundled in
# lib/ beside this script, whatever the host's own are: the bundled dynamic
# loader runs lib/corvane-agent.bin with lib/ as its library path. The path
# is the loader's option, not LD_LIBRARY_PATH, so the programs the agent
# starts (ssh, rsync, lsblk, bash) run with the host's libraries and an
# unchanged environment. Arguments go to the agent as they are; the agent's
# status is this script's.
self=$(readlink -f "$0") || exit 1
lib=${self%/*}/lib
exec "$lib/ld-linux-x86-64.so.2" --library-path "$lib" --argv0 "$0" "$lib/corvane-agent.bin" "$@"
