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
