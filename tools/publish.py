#!/usr/bin/env python3
"""Publishes a signed update program into an update site.

    tools/publish.py --program build/slu-signed.exe --version 8 \
        --cert publisher.crt --site /srv/stoneleaf

The program must carry an Authenticode signature whose signer is the
publisher's certificate (given as --cert, or with --sha256 as the SHA-256 of
the certificate or of its public key, and the certificate bundle to verify
against with --ca). The site then holds, for any static web server:

    Updates/slu<version>.exe     the program, byte for byte
    Validate/getversion.php      <slversion>N</slversion> and <slfilesize>SIZE</slfilesize>

The program is written first and the version information last, each by a
rename, so a client never sees a version whose program is not there yet.

    tools/publish.py --pins --cert publisher.crt

prints the two pins of a certificate for the updater's STONELEAF_SIGNER_SHA256:
the SHA-256 of its DER encoding, and of its public key (SubjectPublicKeyInfo),
which stays the same when the certificate is renewed with the same key.

    tools/publish.py --check --program StoneleafPatcher.exe --cert publisher.crt

checks a signed program as publishing would, and publishes nothing.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile


class PublishError(Exception):
    pass


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def der_of_pem(pem_text):
    out = subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem_text.encode(), capture_output=True)
    if out.returncode != 0:
        raise PublishError("not a certificate")
    return out.stdout


def pins_of_pem(pem_text):
    """(SHA-256 of the certificate's DER, SHA-256 of its SubjectPublicKeyInfo's DER)."""
    key = subprocess.run(["openssl", "x509", "-noout", "-pubkey"], input=pem_text.encode(), capture_output=True)
    spki = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key.stdout, capture_output=True)
    if key.returncode != 0 or spki.returncode != 0:
        raise PublishError("not a certificate")
    return hashlib.sha256(der_of_pem(pem_text)).hexdigest(), hashlib.sha256(spki.stdout).hexdigest()


def normal_pin(text):
    return text.lower().replace(":", "").strip()


def cert_identity(pem_text):
    """(issuer, serial) of a PEM certificate, written as `openssl pkcs7 -print`
    writes a signer's issuer and serial."""
    out = subprocess.run(["openssl", "x509", "-noout", "-issuer", "-serial", "-nameopt", "sep_comma_plus_space"],
                         input=pem_text.encode(), capture_output=True, text=False)
    text = out.stdout.decode()
    issuer = re.search(r"issuer=(.*)", text).group(1).strip()
    serial = re.search(r"serial=([0-9A-Fa-f]+)", text).group(1).upper().lstrip("0")
    return issuer, serial


def signer_pins(program, ca_file):
    """Verifies the signature of program and returns the two pins of its
    signer's certificate (the signer named by the signature itself, not any
    certificate that merely travels in it)."""
    with tempfile.TemporaryDirectory() as tmp:
        sig = os.path.join(tmp, "sig.der")
        if run(["osslsigncode", "extract-signature", "-in", program, "-out", sig]).returncode != 0:
            raise PublishError("%s is not signed" % program)
        verify = run(["osslsigncode", "verify", "-in", program, "-CAfile", ca_file])
        if verify.returncode != 0:
            detail = [line.strip() for line in (verify.stdout + verify.stderr).splitlines() if "rror" in line]
            raise PublishError("the signature of %s does not verify (%s)" % (program, "; ".join(detail[:2])))
        info = run(["openssl", "pkcs7", "-inform", "DER", "-in", sig, "-print"]).stdout
        signers = re.findall(r"signer_info:.*?issuer: (.*?)\n\s*serial: (?:0x)?([0-9A-Fa-f]+)", info, re.S)
        if len(signers) != 1:
            raise PublishError("%s must have exactly one signer, it has %d" % (program, len(signers)))
        # A signer is named by issuer and serial together: a certificate of
        # another issuer with the same serial must not stand in for it.
        wanted = (signers[0][0].strip(), signers[0][1].upper().lstrip("0"))
        certs = run(["openssl", "pkcs7", "-inform", "DER", "-in", sig, "-print_certs"]).stdout
        matches = [pem for pem in re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", certs, re.S)
                   if cert_identity(pem) == wanted]
        if len(matches) != 1:
            raise PublishError("the signer's certificate is not in the signature of %s" % program)
        return pins_of_pem(matches[0])


def write_atomically(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".publishing"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def check_signer(program, pins, ca_file):
    """Verifies the signature of program and that its signer is one of pins
    (SHA-256 digests of certificates or of keys); returns the signer's pins."""
    cert_pin, key_pin = signer_pins(program, ca_file)
    wanted = {normal_pin(p) for p in pins}
    if cert_pin not in wanted and key_pin not in wanted:
        raise PublishError("%s is signed by a certificate with SHA-256 %s (key %s), not by the publisher's %s"
                           % (program, cert_pin, key_pin, ", ".join(sorted(wanted))))
    return cert_pin, key_pin


def publish(program, version, site, pins, ca_file):
    """pins: the accepted SHA-256 digests, of certificates or of keys."""
    if not re.fullmatch(r"-?[0-9]+", str(version)) or not -2**31 <= int(version) < 2**31:
        raise PublishError("the version must be a 32-bit whole number: %r" % version)
    check_signer(program, pins, ca_file)
    with open(program, "rb") as f:
        data = f.read()
    if len(data) >= 2**31:
        raise PublishError("the program is too large for the updater's 32-bit size")
    name = "slu%d.exe" % int(version)
    write_atomically(os.path.join(site, "Updates", name), data)
    info = "<slversion>%d</slversion>\r\n<slfilesize>%d</slfilesize>\r\n" % (int(version), len(data))
    write_atomically(os.path.join(site, "Validate", "getversion.php"), info.encode())
    return name, len(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pins", action="store_true", help="print the two pins of --cert and stop")
    parser.add_argument("--check", action="store_true",
                        help="check that --program is signed by the publisher, and publish nothing")
    parser.add_argument("--program", help="the signed update program")
    parser.add_argument("--version", help="the version it installs")
    parser.add_argument("--site", help="the folder that the web server serves")
    who = parser.add_mutually_exclusive_group(required=True)
    who.add_argument("--cert", help="the publisher's code-signing certificate (PEM)")
    who.add_argument("--sha256", help="the SHA-256 of the publisher's certificate or of its public key")
    parser.add_argument("--ca", help="certificates to verify the chain against (PEM; default: --cert, or the "
                                     "system's bundle)")
    args = parser.parse_args()
    if args.pins and not args.cert:
        parser.error("--pins needs --cert")
    if args.check and not args.program:
        parser.error("--check needs --program")
    if not args.pins and not args.check and not (args.program and args.version and args.site):
        parser.error("--program, --version and --site are required")
    try:
        if args.cert:
            with open(args.cert) as f:
                pins = pins_of_pem(f.read())
            if args.pins:
                print("certificate SHA-256: %s\nkey SHA-256:         %s" % pins)
                return
            ca = args.ca or args.cert
        else:
            pins = [args.sha256]
            ca = args.ca or "/etc/ssl/certs/ca-certificates.crt"
        if args.check:
            cert_pin, key_pin = check_signer(args.program, pins, ca)
            print("%s: signed by the publisher (certificate SHA-256 %s, key SHA-256 %s)"
                  % (args.program, cert_pin, key_pin))
            return
        name, size = publish(args.program, args.version, args.site, pins, ca)
    except (PublishError, OSError) as e:
        print("publish: refused: %s" % e, file=sys.stderr)
        sys.exit(1)
    print("published version %s as Updates/%s (%d bytes) in %s" % (args.version, name, size, args.site))


if __name__ == "__main__":
    main()
