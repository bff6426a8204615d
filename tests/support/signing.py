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


def sign(source, target, signing_dir, signer="publisher", extra_cert=None, timestamp_at=None):
    """Signs a copy of source as target with signing_dir/<signer>.crt and
    .key; extra_cert travels in the signature too. timestamp_at: a Unix time
    for an RFC 3161 timestamp by the test timestamp authority."""
    cmd = ["osslsigncode", "sign"] + _signer(signing_dir, signer) + ["-h", "sha256", "-n", "Stoneleaf Update"]
    if extra_cert:
        cmd += ["-ac", os.path.join(signing_dir, extra_cert + ".crt")]
    if timestamp_at is not None:
        cmd += ["-TSA-certs", os.path.join(signing_dir, "tsa.crt"), "-TSA-key", os.path.join(signing_dir, "tsa.key"),
                "-TSA-time", str(int(timestamp_at))]
    _run(cmd + ["-in", source], target)


def nest(source, target, signing_dir, signer):
    """Adds a second signature by signer, nested inside the first."""
    _run(["osslsigncode", "sign", "-nest"] + _signer(signing_dir, signer) + ["-h", "sha256", "-in", source], target)


def add_blob(source, target):
    """Adds an unauthenticated blob to the signer of a signed program."""
    _run(["osslsigncode", "add", "-addUnauthenticatedBlob", "-in", source], target)


class TimestampAuthority:
    """An RFC 3161 timestamp authority on loopback HTTP, as a signing tool
    meets one: each POSTed query is answered by `openssl ts -reply` with
    signing_dir/tsa.crt and .key. Use as a context manager; url is its
    address, queries the number of timestamps given."""

    def __init__(self, signing_dir, work_dir):
        import http.server
        import threading
        os.makedirs(work_dir, exist_ok=True)
        config = os.path.join(work_dir, "tsa.cnf")
        with open(os.path.join(work_dir, "tsa.serial"), "w") as f:
            f.write("01\n")
        with open(config, "w") as f:
            f.write("[tsa]\ndefault_tsa = test\n[test]\n"
                    "serial = %s\nsigner_cert = %s\nsigner_key = %s\nsigner_digest = sha256\n"
                    "default_policy = 1.3.6.1.4.1.4146.2.3\ndigests = sha256, sha384, sha512, sha1\n"
                    "ess_cert_id_alg = sha256\n"
                    % (os.path.join(work_dir, "tsa.serial"), os.path.join(signing_dir, "tsa.crt"),
                       os.path.join(signing_dir, "tsa.key")))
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

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
