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
#   tsa-ec.*     the same with an ECDSA key (P-256)
#   tsa-chained.* a timestamp authority under ts-root.*, a root that exists
#                twice: self-signed, and cross-signed (ts-root-cross.crt) by
#                an older root (ts-old-root.*) with the same subject and key
#   revoked.*    issued by root.*, whose revocation list (root.crl, served by
#                the tests at http://127.0.0.1:47390/root.crl) revokes it
#   unfetched.*  issued by root.*, its revocation list at a loopback address
#                where nothing answers (pinned by its certificate, as revoked)
#   ecdsa.*      a code-signing certificate with an ECDSA key
#   tls-ca.*     a root for TLS servers, which the tests put in the prefix's
#                Root store, and tls-*.crt/.key the servers' certificates under
#                it: localhost (trusted), mirror (cdn.stoneleaf.test, the
#                suites' second name for loopback), wrong-name (names another host),
#                expired (valid in 2020 only); tls-other-ca.* a root nobody
#                trusts, and tls-untrusted.* localhost under it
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
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -days 3650 -nodes \
  -subj "/CN=Stoneleaf Test ECDSA timestamps/O=Stoneleaf Test" \
  -addext "extendedKeyUsage=critical,timeStamping" -addext "keyUsage=critical,digitalSignature" \
  -keyout tsa-ec.key -out tsa-ec.crt 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -days 3650 -nodes \
  -subj "/CN=Stoneleaf Test ECDSA/O=Stoneleaf Test" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout ecdsa.key -out ecdsa.crt 2>/dev/null

# A timestamp root in two versions: self-signed, and cross-signed by an
# older root, as authorities carry both while their new root spreads.
printf 'basicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n' > ca.ext
openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes -subj "/CN=Stoneleaf Test old timestamp root" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=keyCertSign,cRLSign" \
  -keyout ts-old-root.key -out ts-old-root.crt 2>/dev/null
openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes -subj "/CN=Stoneleaf Test timestamp root" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=keyCertSign,cRLSign" \
  -keyout ts-root.key -out ts-root.crt 2>/dev/null
openssl x509 -x509toreq -in ts-root.crt -signkey ts-root.key -out ts-root.csr 2>/dev/null
openssl x509 -req -sha256 -days 3650 -in ts-root.csr -CA ts-old-root.crt -CAkey ts-old-root.key -set_serial 7 \
  -extfile ca.ext -out ts-root-cross.crt 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Stoneleaf Test chained timestamps/O=Stoneleaf Test" \
  -keyout tsa-chained.key -out tsa-chained.csr 2>/dev/null
printf 'extendedKeyUsage=critical,timeStamping\nkeyUsage=critical,digitalSignature\n' > tsa.ext
openssl x509 -req -sha256 -days 3650 -in tsa-chained.csr -CA ts-root.crt -CAkey ts-root.key -set_serial 8 \
  -extfile tsa.ext -out tsa-chained.crt 2>/dev/null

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
openssl x509 -req -sha256 -days 3650 -in intermediate.csr -CA root.crt -CAkey root.key -set_serial 2 \
  -extfile ca.ext -out intermediate.crt 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Stoneleaf Test chained/O=Stoneleaf Test" \
  -keyout chained.key -out chained.csr 2>/dev/null
printf '%s\n' "$ext" > leaf.ext
openssl x509 -req -sha256 -days 3650 -in chained.csr -CA intermediate.crt -CAkey intermediate.key -set_serial 3 \
  -extfile leaf.ext -out chained.crt 2>/dev/null

# Two signers under the root whose revocation lists are named in them: one
# revoked, one whose list cannot be had.
for name in revoked:4:47390/root.crl unfetched:5:47391/none.crl; do
  cn=${name%%:*}; rest=${name#*:}; serial=${rest%%:*}; url=${rest#*:}
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Stoneleaf Test ${cn}/O=Stoneleaf Test" \
    -keyout "$cn.key" -out "$cn.csr" 2>/dev/null
  printf '%s\ncrlDistributionPoints=URI:http://127.0.0.1:%s\n' "$ext" "$url" > "$cn.ext"
  openssl x509 -req -sha256 -days 3650 -in "$cn.csr" -CA root.crt -CAkey root.key -set_serial "$serial" \
    -extfile "$cn.ext" -out "$cn.crt" 2>/dev/null
done
mkdir -p crl && : > crl/index.txt && echo 01 > crl/crlnumber
cat > crl.cnf <<CNF
[ca]
default_ca = root
[root]
database = crl/index.txt
crlnumber = crl/crlnumber
certificate = root.crt
private_key = root.key
default_md = sha256
default_crl_days = 3650
CNF
openssl ca -config crl.cnf -revoke revoked.crt -crl_reason keyCompromise 2>/dev/null
openssl ca -config crl.cnf -gencrl -out root.crl.pem 2>/dev/null
openssl crl -in root.crl.pem -outform DER -out root.crl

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
# TLS servers' certificates.
for ca in tls-ca tls-other-ca; do
  openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes -subj "/CN=Stoneleaf Test ${ca}" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=keyCertSign,cRLSign" \
    -keyout "$ca.key" -out "$ca.crt" 2>/dev/null
done
for server in localhost:localhost:tls-ca mirror:cdn.stoneleaf.test:tls-ca wrong-name:other.example:tls-ca untrusted:localhost:tls-other-ca; do
  name=${server%%:*}; rest=${server#*:}; dns=${rest%%:*}; ca=${rest#*:}
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$dns" -keyout "tls-$name.key" -out "tls-$name.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n' "$dns" \
    > "tls-$name.ext"
  openssl x509 -req -sha256 -days 3650 -in "tls-$name.csr" -CA "$ca.crt" -CAkey "$ca.key" -set_serial "0x$(openssl rand -hex 8)" \
    -extfile "tls-$name.ext" -out "tls-$name.crt" 2>/dev/null
done
mkdir -p tls-ca.d && : > tls-ca.d/index.txt && echo 01 > tls-ca.d/serial
cat > tls-ca.cnf <<CNF
[ca]
default_ca = tls
[tls]
database = tls-ca.d/index.txt
serial = tls-ca.d/serial
new_certs_dir = tls-ca.d
certificate = tls-ca.crt
private_key = tls-ca.key
default_md = sha256
policy = anything
x509_extensions = server
[anything]
commonName = supplied
[server]
subjectAltName = DNS:localhost
extendedKeyUsage = serverAuth
CNF
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout tls-expired.key -out tls-expired.csr 2>/dev/null
openssl ca -batch -config tls-ca.cnf -in tls-expired.csr -startdate 20200101000000Z -enddate 20201231000000Z \
  -out tls-expired.crt 2>/dev/null
rm -f ./*.csr ./*.ext

for name in publisher other successor chained expired root intermediate revoked unfetched; do
  openssl x509 -in "$name.crt" -outform DER -out "$name.der"
done
cert_sha256() { openssl dgst -sha256 -r "$1.der" | cut -d' ' -f1; }
key_sha256() { openssl x509 -in "$1.crt" -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1; }
cert_sha256 publisher > publisher.sha256
key_sha256 publisher > publisher.key.sha256
key_sha256 successor > successor.key.sha256
# The pins of a test build: the publisher's certificate, the successor's key,
# the chained, the expired, the revoked and the unfetched signers'
# certificates.
echo "$(cert_sha256 publisher);$(key_sha256 successor);$(cert_sha256 chained);$(cert_sha256 expired);$(cert_sha256 revoked);$(cert_sha256 unfetched)" > pins
