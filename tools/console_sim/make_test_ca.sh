#!/usr/bin/env bash
# Creates a throw-away certificate authority and a server certificate for the
# console simulator: OUTDIR/ca.pem (to trust), OUTDIR/server.pem and
# OUTDIR/server.key (for --tls-cert/--tls-key). The server certificate names
# localhost and 127.0.0.1. The CA may only vouch for loopback names, and its
# private key is deleted once the server certificate is signed, so trusting
# ca.pem lets nobody mint certificates for other hosts.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p -- "$out"
chmod 700 -- "$out"
umask 077

work=$(mktemp -d "$out/.make-ca.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

new_key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

new_key "$work/ca.key"
openssl req -x509 -new -key "$work/ca.key" -sha256 -days 30 \
  -subj "/CN=corvane console simulator test CA" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0" \
  -out "$work/ca.pem"

new_key "$work/server.key"
openssl req -new -key "$work/server.key" -subj "/CN=localhost" -out "$work/server.csr"
cat > "$work/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -set_serial "0x$(openssl rand -hex 16)" -days 30 -sha256 \
  -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

chmod 644 "$work/ca.pem" "$work/server.pem"
mv -f -- "$work/ca.pem" "$work/server.pem" "$work/server.key" "$out/"
