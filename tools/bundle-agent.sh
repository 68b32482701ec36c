#!/usr/bin/env bash
# Makes the self-contained agent in OUT_DIR:
#
#   bundle-agent.sh OUT_DIR AGENT_BINARY LAUNCHER
#
#   OUT_DIR/corvane-agent           the launcher (packaging/corvane-agent.sh)
#   OUT_DIR/lib/corvane-agent.bin   the agent, stripped
#   OUT_DIR/lib/*.so*               every shared library it loads, from this
#                                   machine, and the dynamic loader
#                                   ld-linux-x86-64.so.2
#
# The agent then needs nothing of the host's libraries, only a kernel that
# the bundled C library supports. The C library resolves host names from
# /etc/hosts and DNS on its own (glibc 2.34 and later have those two NSS
# services built in), so no NSS module is bundled. OUT_DIR is replaced whole.
set -euo pipefail

fail() {
  echo "bundle-agent.sh: $*" >&2
  exit 1
}

(($# == 3)) || { echo "usage: bundle-agent.sh OUT_DIR AGENT_BINARY LAUNCHER" >&2; exit 2; }
out=$(realpath -m "$1")
binary=$2
launcher=$3
[[ -x $binary ]] || fail "no agent binary $binary"
[[ -f $launcher ]] || fail "no launcher $launcher"

libc_version=$(getconf GNU_LIBC_VERSION) || fail "cannot tell this machine's C library"
case $libc_version in
  "glibc 2."*) minor=${libc_version#glibc 2.} ;;
  *) fail "the bundle needs glibc, this machine has $libc_version" ;;
esac
((minor >= 34)) || fail "the bundle needs glibc 2.34 or later (built-in files and dns NSS), this machine has 2.$minor"

work=$(mktemp -d "$(dirname "$out")/.bundle.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib"
"$(dirname "$0")/copy-shared-libs.sh" "$work/lib" "$binary"
chmod 0644 "$work"/lib/*
chmod 0755 "$work/lib/ld-linux-x86-64.so.2"
strip --strip-all -o "$work/lib/corvane-agent.bin" "$binary"
chmod 0755 "$work/lib/corvane-agent.bin"
install -m 0755 "$launcher" "$work/corvane-agent"
rm -rf "$out"
mv "$work" "$out"
chmod 0755 "$out"
trap - EXIT
