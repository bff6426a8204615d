"""Signing programs with the certificates that a test build made
(tools/make-signing-cert.sh)."""
import os
import subprocess


def _run(cmd, target):
    """Runs an osslsigncode command that writes target.signing, then puts it
    in place (osslsigncode does not overwrite)."""
    if os.path.exists(target + ".signing"):
        os.remove(target + ".signing")
    subprocess.run(cmd + ["-out", target + ".signing"], check=True, stdout=subprocess.DEVNULL)
    os.replace(target + ".signing", target)


def _signer(signing_dir, signer):
    return ["-certs", os.path.join(signing_dir, signer + ".crt"), "-key", os.path.join(signing_dir, signer + ".key")]


def sign(source, target, signing_dir, signer="publisher", extra_cert=None, timestamp_at=None, timestamp_url=None,
         timestamp_authority="tsa"):
    """Signs a copy of source as target with signing_dir/<signer>.crt and
    .key; extra_cert travels in the signature too. timestamp_at: a Unix time
    for an RFC 3161 timestamp by signing_dir/<timestamp_authority>.crt;
    timestamp_url: an RFC 3161 timestamp asked of an authority there (a
    TimestampAuthority)."""
    cmd = ["osslsigncode", "sign"] + _signer(signing_dir, signer) + ["-h", "sha256", "-n", "Stoneleaf Update"]
    if extra_cert:
        cmd += ["-ac", os.path.join(signing_dir, extra_cert + ".crt")]
    if timestamp_at is not None:
        cmd += ["-TSA-certs", os.path.join(signing_dir, timestamp_authority + ".crt"),
                "-TSA-key", os.path.join(signing_dir, timestamp_authority + ".key"), "-TSA-time", str(int(timestamp_at))]
    if timestamp_url is not None:
        cmd += ["-ts", timestamp_url]
    _run(cmd + ["-in", source], target)


def nest(source, target, signing_dir, signer):
    """Adds a second signature by signer, nested inside the first."""
    _run(["osslsigncode", "sign", "-nest"] + _signer(signing_dir, signer) + ["-h", "sha256", "-in", source], target)


def add_blob(source, target):
    """Adds an unauthenticated blob to the signer of a signed program."""
    _run(["osslsigncode", "add", "-addUnauthenticatedBlob", "-in", source], target)


class _LoopbackServer:
    """An HTTP server of the tests' own on loopback, serving from a thread
    of its own while it is used as a context manager."""

    def _serve(self, handler, port=0):
        import http.server
        import threading
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()


class TimestampAuthority(_LoopbackServer):
    """An RFC 3161 timestamp authority on loopback HTTP, as a signing tool
    meets one: each POSTed query is answered by `openssl ts -reply` with
    signing_dir/<authority>.crt and .key, signing with digest. Use as a
    context manager; url is its address, queries the number of timestamps
    given."""

    def __init__(self, signing_dir, work_dir, authority="tsa", digest="sha256"):
        import http.server
        import threading
        os.makedirs(work_dir, exist_ok=True)
        config = os.path.join(work_dir, "tsa.cnf")
        with open(os.path.join(work_dir, "tsa.serial"), "w") as f:
            f.write("01\n")
        with open(config, "w") as f:
            f.write("[tsa]\ndefault_tsa = test\n[test]\n"
                    "serial = %s\nsigner_cert = %s\nsigner_key = %s\nsigner_digest = %s\n"
                    "default_policy = 1.3.6.1.4.1.4146.2.3\ndigests = sha256, sha384, sha512, sha1\n"
                    "ess_cert_id_alg = sha256\n"
                    % (os.path.join(work_dir, "tsa.serial"), os.path.join(signing_dir, authority + ".crt"),
                       os.path.join(signing_dir, authority + ".key"), digest))
        self.queries = 0
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                reply = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", "/dev/stdin",
                                        "-out", "/dev/stdout"], input=query, capture_output=True)
                if not query or reply.returncode != 0 or not reply.stdout:
                    self.send_error(400)
                    return
                authority.queries += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply.stdout)))
                self.end_headers()
                self.wfile.write(reply.stdout)

            def log_message(self, *args):
                pass

        self._serve(Handler)
        self.url = "http://127.0.0.1:%d/" % self._server.server_address[1]


# Taking a signed program's signature apart: the tests edit it where its
# hash does not reach, as an attacker or an odd signing tool would.

def _table(data):
    """(offset of the certificate table's directory entry, the table's
    offset, its size) in a PE file."""
    import struct
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    entry = pe + 24 + (96 if magic == 0x10B else 112) + 4 * 8
    offset, size = struct.unpack_from("<II", data, entry)
    return entry, offset, size


def signature_of(program):
    """The DER signature in a signed program's certificate table."""
    import struct
    _, offset, _ = _table(program)
    length = struct.unpack_from("<I", program, offset)[0]
    from support import der
    raw = program[offset + 8:offset + length]
    element, end = der._read(raw, 0)
    return raw[:end]


def with_signature(program, signature):
    """The program with its certificate table holding signature instead, in
    an exact layout (aligned to 8, nothing behind it)."""
    import struct
    entry, offset, _ = _table(program)
    padded = signature + b"\0" * (-len(signature) % 8)
    data = bytearray(program[:offset])
    data += struct.pack("<IHH", 8 + len(padded), 0x0200, 0x0002) + padded
    struct.pack_into("<II", data, entry, offset, 8 + len(padded))
    return bytes(data)


def _signer_parts(tree):
    """The SignedData's field list and its one SignerInfo's field list."""
    signed_data = tree[1][1][1][0][1]
    signer_info = signed_data[-1][1][0][1]
    return signed_data, signer_info


def edit_signature(program, edit):
    """Decodes the program's signature, lets edit(signed_data_fields,
    signer_info_fields) change the lists in place, and encodes it again."""
    from support import der
    tree = der.decode(signature_of(program))
    signed_data, signer_info = _signer_parts(tree)
    edit(signed_data, signer_info)
    return with_signature(program, der.encode(tree))


def add_unauthenticated(signer_info, attribute):
    """Appends an attribute to a SignerInfo's unauthenticated attributes."""
    from support import der
    if signer_info[-1][0] != der.CONTEXT_1:
        signer_info.append((der.CONTEXT_1, []))
    signer_info[-1][1].append(attribute)


def add_certificate(signed_data, certificate_der):
    """Appends a certificate to a SignedData's certificate set."""
    from support import der
    if signed_data[3][0] != der.CONTEXT_0:
        signed_data.insert(3, (der.CONTEXT_0, []))
    signed_data[3][1].append(der.decode(certificate_der))


def pem_to_der(path):
    import base64
    with open(path) as f:
        text = f.read()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    return base64.b64decode("".join(body.split()))


def countersignature(signed_data, signer_info, signing_dir, work_dir, tamper=False, by_key_id=False, signer="tsa",
                     digest="sha256"):
    """A PKCS#9 countersignature of the signer by a test timestamp authority
    (signing_dir/<signer>.crt and .key), made with openssl: its SignerInfo
    over the signer's encrypted digest (a changed copy of it when tamper),
    and the authority's certificate in the signature's set unless it is
    there already. by_key_id: the SignerInfo names the authority by its
    subject key identifier, as CMS version 3 does."""
    from support import der
    encrypted = signer_info[5][1]
    content = os.path.join(work_dir, "countersigned.bin")
    with open(content, "wb") as f:
        f.write(bytes([encrypted[0] ^ 1]) + encrypted[1:] if tamper else encrypted)
    out = subprocess.run(["openssl", "cms", "-sign", "-binary", "-in", content, "-signer",
                          os.path.join(signing_dir, signer + ".crt"), "-inkey", os.path.join(signing_dir, signer + ".key"),
                          "-md", digest, "-nosmimecap", "-nocerts", "-outform", "DER"] +
                         (["-keyid"] if by_key_id else []),
                         check=True, capture_output=True).stdout
    counter = der.decode(out)[1][1][1][0][1][-1][1][0]
    add_unauthenticated(signer_info, (der.SEQUENCE, [der.oid("1.2.840.113549.1.9.6"), (der.SET, [counter])]))
    certificate = der.decode(pem_to_der(os.path.join(signing_dir, signer + ".crt")))
    if signed_data[3][0] != der.CONTEXT_0 or certificate not in signed_data[3][1]:
        add_certificate(signed_data, der.encode(certificate))


def timestamp_token(signer_info):
    """The RFC 3161 token's SignedData field list in a SignerInfo's
    unauthenticated attributes."""
    from support import der
    for attribute in signer_info[-1][1]:
        if der.encode(attribute[1][0]) == der.encode(der.oid("1.3.6.1.4.1.311.3.3.1")):
            return attribute[1][1][1][0][1][1][1][0][1]
    raise ValueError("no timestamp token")


class RevocationLists(_LoopbackServer):
    """Serves signing_dir/root.crl on loopback HTTP at the address that the
    test certificates revoked.crt and unfetched.crt name as their revocation
    lists' (port 47390; unfetched's, port 47391, is left without a server).
    Use as a context manager; asked counts the requests."""
    PORT = 47390

    def __init__(self, signing_dir):
        import http.server
        import threading
        with open(os.path.join(signing_dir, "root.crl"), "rb") as f:
            body = f.read()
        self.asked = 0
        lists = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                lists.asked += 1
                if self.path != "/root.crl":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/pkix-crl")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._serve(Handler, self.PORT)
