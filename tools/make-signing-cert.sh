#!/bin/sh
# Makes code-signing keys and certificates for tests and the demonstration,
# and the pins of a test build. Never use these for a release: sign releases
# with your own certificate.
#   publisher.*  the pinned publisher (self-signed; pinned by its certificate)
#   other.*      a signer that is not pinned
#   successor.*  a later certificate with a key of its own (pinned by its key,
#                as a publisher pins the next key before a renewal)
#   chained.*    issued by an intermediate (intermediate.*) under a root
#                (root.*), neither of which travels in the signature
#                (pinned by its certificate)
#   expired.*    a certificate that expired long ago (pinned by its certificate)
#   tsa.*        a timestamp authority of no trusted root, for RFC 3161
#                timestamps of any time (osslsigncode -TSA-certs/-TSA-key)
#   pins         the test build's pin list
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
ext="extendedKeyUsage=codeSigning
keyUsage=digitalSignature"
openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes -subj "/CN=Stoneleaf Test timestamps/O=Stoneleaf Test" \
  -addext "extendedKeyUsage=critical,timeStamping" -addext "keyUsage=critical,digitalSignature" \
  -keyout tsa.key -out tsa.crt 2>/dev/null

for name in publisher other successor; do
  openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes \
    -subj "/CN=Stoneleaf Test ${name}/O=Stoneleaf Test" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$name.key" -out "$name.crt" 2>/dev/null
done

# A root, an intermediate under it and a signer under that.
openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes -subj "/CN=Stoneleaf Test root" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=keyCertSign,cRLSign" \
  -keyout root.key -out root.crt 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Stoneleaf Test intermediate" \
  -keyout intermediate.key -out intermediate.csr 2>/dev/null
printf 'basicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n' > ca.ext
openssl x509 -req -sha256 -days 3650 -in intermediate.csr -CA root.crt -CAkey root.key -set_serial 2 \
  -extfile ca.ext -out intermediate.crt 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Stoneleaf Test chained/O=Stoneleaf Test" \
  -keyout chained.key -out chained.csr 2>/dev/null
printf '%s\n' "$ext" > leaf.ext
openssl x509 -req -sha256 -days 3650 -in chained.csr -CA intermediate.crt -CAkey intermediate.key -set_serial 3 \
  -extfile leaf.ext -out chained.crt 2>/dev/null

# Valid in 2020 only: openssl ca can set the dates.
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Stoneleaf Test expired/O=Stoneleaf Test" \
  -keyout expired.key -out expired.csr 2>/dev/null
mkdir -p ca && : > ca/index.txt && echo 01 > ca/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca/index.txt
serial = ca/serial
new_certs_dir = ca
default_md = sha256
policy = anything
x509_extensions = leaf
[anything]
commonName = supplied
organizationName = optional
[leaf]
$ext
CNF
openssl ca -batch -config ca.cnf -selfsign -keyfile expired.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20201231000000Z -out expired.crt 2>/dev/null
rm -f ./*.csr ./*.ext

for name in publisher other successor chained expired root intermediate; do
  openssl x509 -in "$name.crt" -outform DER -out "$name.der"
done
cert_sha256() { openssl dgst -sha256 -r "$1.der" | cut -d' ' -f1; }
key_sha256() { openssl x509 -in "$1.crt" -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1; }
cert_sha256 publisher > publisher.sha256
key_sha256 publisher > publisher.key.sha256
key_sha256 successor > successor.key.sha256
# The pins of a test build: the publisher's certificate, the successor's key,
# the chained and the expired signers' certificates.
echo "$(cert_sha256 publisher);$(key_sha256 successor);$(cert_sha256 chained);$(cert_sha256 expired)" > pins
