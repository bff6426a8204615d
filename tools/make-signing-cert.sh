#!/bin/sh
# Makes a code-signing key and self-signed certificate for tests and the
# demonstration (publisher.*), a second one that is not the pinned publisher
# (other.*), and the publisher's SHA-256 thumbprint over its DER encoding.
# Never use these for a release: sign releases with your own certificate.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
for name in publisher other; do
  openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes \
    -subj "/CN=Stoneleaf Test ${name}/O=Stoneleaf Test" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$name.key" -out "$name.crt" 2>/dev/null
  openssl x509 -in "$name.crt" -outform DER -out "$name.der"
done
openssl dgst -sha256 -r publisher.der | cut -d' ' -f1 > publisher.sha256
