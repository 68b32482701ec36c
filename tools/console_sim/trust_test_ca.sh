#!/usr/bin/env bash
# Adds a test CA made by make_test_ca.sh to the system trust store, or takes it
# out again. The installed file is named after the CA's fingerprint, so several
# test runs can hold their own CAs side by side; "remove" of a CA that is not
# installed does nothing. Needs root.
set -euo pipefail

if [ $# -ne 2 ] || { [ "$1" != install ] && [ "$1" != remove ]; }; then
  echo "usage: $0 install|remove CA.pem" >&2
  exit 2
fi
action=$1
ca=$2
store=/usr/local/share/ca-certificates

fingerprint=$(openssl x509 -in "$ca" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')
installed="$store/corvane-test-ca-${fingerprint:0:16}.crt"

# update-ca-certificates rebuilds one shared bundle: never run two at once.
exec 9>/run/lock/corvane-test-ca.lock
flock 9

case $action in
  install)
    mkdir -p -- "$store"
    openssl x509 -in "$ca" -out "$installed.tmp"
    chmod 644 "$installed.tmp"
    mv -f -- "$installed.tmp" "$installed"
    update-ca-certificates >/dev/null
    ;;
  remove)
    if [ -e "$installed" ]; then
      rm -f -- "$installed"
      update-ca-certificates >/dev/null
    fi
    ;;
esac
