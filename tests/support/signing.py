"""Signing programs with the certificates that a test build made
(tools/make-signing-cert.sh)."""
import os
import subprocess


def sign(source, target, signing_dir, signer="publisher", extra_cert=None):
    """Signs a copy of source as target with signing_dir/<signer>.crt and
    .key; extra_cert travels in the signature too."""
    cmd = ["osslsigncode", "sign", "-certs", os.path.join(signing_dir, signer + ".crt"),
           "-key", os.path.join(signing_dir, signer + ".key"), "-h", "sha256", "-n", "Stoneleaf Update"]
    if extra_cert:
        cmd += ["-ac", os.path.join(signing_dir, extra_cert + ".crt")]
    cmd += ["-in", source, "-out", target + ".signing"]
    if os.path.exists(target + ".signing"):
        os.remove(target + ".signing")  # osslsigncode does not overwrite
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    os.replace(target + ".signing", target)
