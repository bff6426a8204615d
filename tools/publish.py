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

The signature must be one the updater accepts: the certificate table at the
very end of the file, holding one signature and nothing behind it; one
signer; beside it only its timestamp (an RFC 3161 token or a
countersignature, at most 16 KiB each) and the certificates that its chains
use, at most 8. A nested second signature, an unauthenticated blob, an
unrelated certificate or a revocation list is refused here, as each client
would refuse it (code 101).

The program is written first and the version information last, each into
a new file of its own in the target folder and renamed over the name, so a
client never sees a version whose program is not there yet. A publish holds
the site's folder locked from its checks to its last write: two at once
follow one another. A link for a site folder is refused.
A version is never published twice with other bytes, nor below the one the
site offers unless --allow-older says so.

    tools/publish.py ... --field old/RELEASE.txt --field new/RELEASE.txt

refuses an update that any updater still in use (the RELEASE.txt of each
release) would refuse for its signer, naming it: during a certificate
renewal, publish with the new key only once every updater out there pins it.

    tools/publish.py --pins --cert publisher.crt

prints the two pins of a certificate for the updater's STONELEAF_SIGNER_SHA256:
the SHA-256 of its DER encoding, and of its public key (SubjectPublicKeyInfo),
which stays the same when the certificate is renewed with the same key.

    tools/publish.py --check --program StoneleafPatcher.exe --cert publisher.crt

checks a signed program as publishing would, and publishes nothing.
"""
import argparse
import contextlib
import fcntl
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
            raise PublishError("the signature of %s does not verify (%s); a chain that ends in a root outside the "
                               "system's bundle needs --ca with that root" % (program, "; ".join(detail[:2])))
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


# What a signature may carry, as the updater reads it.
SIGNED_DATA = bytes.fromhex("2a864886f70d010702")          # 1.2.840.113549.1.7.2
COUNTERSIGNATURE = bytes.fromhex("2a864886f70d010906")     # 1.2.840.113549.1.9.6
TIMESTAMP_TOKEN = bytes.fromhex("2b060104018237030301")  # 1.3.6.1.4.1.311.3.3.1
NESTED_SIGNATURE = bytes.fromhex("2b060104018237020401")  # 1.3.6.1.4.1.311.2.4.1
EXTENDED_KEY_USAGE = bytes.fromhex("551d25")                # 2.5.29.37
TIME_STAMPING = bytes.fromhex("2b06010505070308")         # 1.3.6.1.5.5.7.3.8
TST_INFO = bytes.fromhex("2a864886f70d0109100104")      # 1.2.840.113549.1.9.16.1.4
DIGESTS = {bytes.fromhex("2b0e03021a"): "sha1", bytes.fromhex("608648016503040201"): "sha256",
           bytes.fromhex("608648016503040202"): "sha384", bytes.fromhex("608648016503040203"): "sha512"}
MAX_TIMESTAMP_BYTES = 16 * 1024
MAX_CERTIFICATES = 8
# Attribute certificates that a timestamp token may carry beside its
# certificates, as commercial authorities put them there.
MAX_ATTRIBUTE_CERTIFICATES, MAX_ATTRIBUTE_CERTIFICATE_BYTES = 2, 2048


class Der:
    """One DER element: tag, content, and the whole encoding."""

    def __init__(self, tag, content, whole):
        self.tag, self.content, self.whole = tag, content, whole

    def children(self):
        return der_list(self.content)


def der_first(data):
    """The first element of data, and what follows it; PublishError when it
    is not DER (definite lengths in their shortest form, one-byte tags)."""
    if len(data) < 2 or data[0] & 0x1F == 0x1F:
        raise PublishError("the signature is not DER")
    length, header = data[1], 2
    if length & 0x80:
        count = length & 0x7F
        if not 1 <= count <= 4 or len(data) < 2 + count:
            raise PublishError("the signature is not DER")
        length = int.from_bytes(data[2:2 + count], "big")
        if length < 0x80 or (count > 1 and data[2] == 0):
            raise PublishError("the signature is not DER")
        header += count
    if length > len(data) - header:
        raise PublishError("the signature is not DER")
    return Der(data[0], data[header:header + length], data[:header + length]), data[header + length:]


def der_list(data):
    out = []
    while data:
        element, data = der_first(data)
        out.append(element)
    return out


def expect(elements, *tags):
    if len(elements) < len(tags) or any(e.tag != t for e, t in zip(elements, tags)):
        raise PublishError("the signature is not PKCS#7 signed data")
    return elements


def tbs_fields(cert):
    """A certificate's tbsCertificate fields from the serial number on (its
    [0] version left out)."""
    tbs = cert.children()[0].children()
    return tbs[1:] if tbs and tbs[0].tag == 0xA0 else tbs


def certificate_names(cert):
    """(issuer, serial, subject) of a certificate, as DER bytes."""
    tbs = tbs_fields(cert)
    return tbs[2].whole, tbs[0].content, tbs[4].whole


def public_key(cert):
    """A certificate's SubjectPublicKeyInfo, as DER bytes."""
    return tbs_fields(cert)[5].whole


def signer_identity(signer_info):
    """(issuer, serial) that a SignerInfo names its certificate by, or
    ("key", identifier) when it names it by subject key identifier."""
    sid = signer_info.children()[1]
    if sid.tag == 0x80:
        return "key", sid.content
    issuer_and_serial = sid.children()
    return issuer_and_serial[0].whole, issuer_and_serial[1].content


SUBJECT_KEY_IDENTIFIER = bytes.fromhex("551d0e")  # 2.5.29.14


def extension(cert, oid):
    """The value of a certificate's extension (what its extnValue holds), or
    None."""
    tbs = cert.children()[0].children()
    for field in tbs:
        if field.tag == 0xA3:
            for item in field.children()[0].children():
                parts = item.children()
                if parts[0].content == oid:
                    return der_first(parts[-1].content)[0]
    return None


def key_identifier(cert):
    """A certificate's subject key identifier, or None."""
    value = extension(cert, SUBJECT_KEY_IDENTIFIER)
    return value.content if value is not None else None


def timestamp_signer_refusal(cert, code_signer):
    """Why a timestamp's signer certificate cannot be a timestamp's signer:
    the update's own signer (its certificate or key) could claim any time,
    and the signer must be a time-stamping authority."""
    if code_signer is not None and (cert.whole == code_signer.whole or public_key(cert) == public_key(code_signer)):
        return "its timestamp is signed by the update's own signer"
    usages = extension(cert, EXTENDED_KEY_USAGE)
    if usages is None or TIME_STAMPING not in [u.content for u in usages.children() if u.tag == 0x06]:
        return "its timestamp's signer is not a time-stamping authority (no timeStamping extended key usage)"
    return None


def chain_by_name(start, certificates):
    """The encodings of the certificates that the chain from start uses,
    going up by issuer name; where several carry the issuer's name (a root
    self-signed and cross-signed), through each."""
    used, wanted = {start.whole}, [start]
    while wanted:
        issuer, _, subject = certificate_names(wanted.pop())
        if issuer == subject:
            continue
        for c in certificates:
            if c.whole not in used and certificate_names(c)[2] == issuer:
                used.add(c.whole)
                wanted.append(c)
    return used


def identity_of(cert):
    """The two ways a SignerInfo may name the certificate."""
    issuer, serial, _ = certificate_names(cert)
    return {(issuer, serial), ("key", key_identifier(cert))}


def signed_data_of(content_info):
    fields = expect(content_info.children(), 0x06, 0xA0)
    if len(fields) != 2 or fields[0].content != SIGNED_DATA:
        raise PublishError("the signature is not PKCS#7 signed data")
    inner = fields[1].children()
    if len(inner) != 1 or inner[0].tag != 0x30:
        raise PublishError("the signature is not PKCS#7 signed data")
    return expect(inner[0].children(), 0x02, 0x31, 0x30)


def certificates_and_rest(fields):
    """The certificates a SignedData carries ([0], maybe absent) and the
    fields behind them."""
    rest = fields[3:]
    if rest and rest[0].tag == 0xA0:
        return rest[0].children(), rest[1:]
    return [], rest


def certificate_table(data):
    """The signature in the certificate table of the program data; a
    PublishError says why the updater would find none there."""
    at = int.from_bytes(data[0x3C:0x40], "little") if len(data) >= 0x40 else 0
    optional = at + 24
    magic = int.from_bytes(data[optional:optional + 2], "little")
    if data[:2] != b"MZ" or data[at:at + 4] != b"PE\0\0" or magic not in (0x10B, 0x20B):
        raise PublishError("it is not a Windows program")
    entry = optional + (96 if magic == 0x10B else 112) + 4 * 8
    offset = int.from_bytes(data[entry:entry + 4], "little")
    size = int.from_bytes(data[entry + 4:entry + 8], "little")
    if size == 0:
        raise PublishError("it is not signed")
    if offset + size != len(data):
        raise PublishError("bytes lie behind its certificate table")
    table = data[offset:]
    if int.from_bytes(table[0:4], "little") != size or int.from_bytes(table[6:8], "little") != 2:
        raise PublishError("its certificate table is not one PKCS#7 signature")
    signature, padding = der_first(table[8:])
    if signature.tag != 0x30 or len(padding) > 7 or padding.strip(b"\0"):
        raise PublishError("its certificate table holds more than its signature")
    return signature


def timestamp_signers(unauthenticated):
    """The (issuer, serial) of each timestamp's signer; a PublishError for
    any attribute but one timestamp of each kind, each within its size."""
    signers, seen = [], set()
    for attribute in unauthenticated:
        kind, values = expect(attribute.children(), 0x06, 0x31)[:2]
        if kind.content == NESTED_SIGNATURE:
            raise PublishError("its signer carries a nested signature (signtool /as, osslsigncode -nest): sign "
                               "once, with SHA-256")
        if kind.content not in (COUNTERSIGNATURE, TIMESTAMP_TOKEN):
            raise PublishError("its signer carries an unauthenticated attribute %s, which is no timestamp (a nested "
                               "signature, or a blob added after signing?)" % oid_text(kind.content))
        if len(attribute.whole) > MAX_TIMESTAMP_BYTES:
            raise PublishError("its timestamp is larger than %d bytes" % MAX_TIMESTAMP_BYTES)
        value = values.children()
        if kind.content in seen or len(value) != 1 or value[0].tag != 0x30:
            raise PublishError("its signer carries more than one timestamp of a kind")
        seen.add(kind.content)
        if kind.content == COUNTERSIGNATURE:
            signers.append(signer_identity(value[0]))
        else:
            signers += [signer_identity(s) for s in signed_data_of(value[0])[-1].children()]
    return signers


def der_encode(tag, content):
    n = len(content)
    size = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8,
                                                                                              "big")
    return bytes([tag]) + size + content


def cms_verifies(content_info, content=None):
    """Whether openssl verifies the signature of a CMS SignedData (DER), with
    the certificates it carries and no chain (the authority's trust is not
    asked here, as the updater does not ask it to take a timestamp): its
    signed attributes' digest of the content, and the signature over them.
    content: the detached content, if any."""
    with tempfile.TemporaryDirectory() as tmp:
        msg = os.path.join(tmp, "msg.der")
        with open(msg, "wb") as f:
            f.write(content_info)
        cmd = ["openssl", "cms", "-verify", "-inform", "DER", "-in", msg, "-noverify", "-binary",
               "-out", os.path.join(tmp, "content")]
        if content is not None:
            with open(os.path.join(tmp, "detached"), "wb") as f:
                f.write(content)
            cmd += ["-content", os.path.join(tmp, "detached")]
        return run(cmd).returncode == 0


def timestamp_signer_fields(signer_info):
    """The fields of a timestamp's SignerInfo: named by issuer and serial or
    by key identifier, with authenticated attributes and no unauthenticated
    ones."""
    fields = signer_info.children()
    if len(fields) < 6 or fields[1].tag not in (0x30, 0x80):
        raise PublishError("its timestamp is not verified: malformed")
    expect(fields[:1] + fields[2:], 0x02, 0x30, 0xA0, 0x30, 0x04)
    if len(fields) != 6:
        raise PublishError("its timestamp is not verified: unauthenticated attributes")
    return fields


def find_certificate(identity, certificates):
    """The certificate that a SignerInfo's identity names, or None."""
    return next((c for c in certificates if identity in identity_of(c)), None)


def timestamp_refusal(attribute, encrypted_digest, certificates, code_signer):
    """Why the updater would not take a timestamp attribute of the signer
    whose signature value is encrypted_digest and whose certificate is
    code_signer, or None when it verifies."""
    kind, values = attribute.children()[:2]
    value = values.children()[0]
    if kind.content == COUNTERSIGNATURE:
        # Verified as a detached CMS signature of the signer's signature
        # value, by a certificate of the signature's own set.
        fields = timestamp_signer_fields(value)
        signer = find_certificate(signer_identity(value), certificates)
        if signer is None:
            return "its countersignature's signer is not carried"
        refusal = timestamp_signer_refusal(signer, code_signer)
        if refusal:
            return refusal
        signed_data = der_encode(0x30, b"".join([
            der_encode(0x02, b"\x01"), der_encode(0x31, fields[2].whole),
            der_encode(0x30, der_encode(0x06, bytes.fromhex("2a864886f70d010701"))),
            der_encode(0xA0, b"".join(c.whole for c in certificates)), der_encode(0x31, value.whole)]))
        message = der_encode(0x30, der_encode(0x06, SIGNED_DATA) + der_encode(0xA0, signed_data))
        return None if cms_verifies(message, encrypted_digest) else "its countersignature does not verify"
    token = signed_data_of(value)
    carried, rest = certificates_and_rest(token)
    token_certs = [c for c in carried if c.tag not in (0xA1, 0xA2)]
    attribute_certs = [c for c in carried if c.tag in (0xA1, 0xA2)]
    if any(c.tag != 0x30 for c in token_certs):
        raise PublishError("its timestamp is not verified: malformed")
    if len(attribute_certs) > MAX_ATTRIBUTE_CERTIFICATES or any(
            len(c.whole) > MAX_ATTRIBUTE_CERTIFICATE_BYTES or [e.tag for e in c.children()] != [0x30, 0x30, 0x03]
            for c in attribute_certs):
        return "its timestamp token carries an attribute certificate that is malformed, over %d bytes, or one of " \
               "more than %d" % (MAX_ATTRIBUTE_CERTIFICATE_BYTES, MAX_ATTRIBUTE_CERTIFICATES)
    if rest and rest[0].tag == 0xA1:
        return "its timestamp token carries revocation lists"
    if len(rest) != 1 or rest[0].tag != 0x31 or len(rest[0].children()) != 1:
        return "its timestamp token has other than one signer"
    timestamp_signer_fields(rest[0].children()[0])
    encapsulated = token[2].children()
    if encapsulated[0].content != TST_INFO:
        return "its timestamp token holds no TSTInfo"
    tst = der_first(encapsulated[1].children()[0].content)[0].children()
    imprint = tst[2].children()
    algorithm = DIGESTS.get(imprint[0].children()[0].content)
    if algorithm is None or hashlib.new(algorithm, encrypted_digest).digest() != imprint[1].content:
        return "its timestamp token is not of this signature"
    signer = find_certificate(signer_identity(rest[0].children()[0]), token_certs)
    if signer is None:
        return "its timestamp token does not carry its signer's certificate"
    refusal = timestamp_signer_refusal(signer, code_signer)
    if refusal:
        return refusal
    used = chain_by_name(signer, token_certs)
    if any(c.whole not in used for c in token_certs):
        return "its timestamp token carries a certificate outside its chain"
    return None if cms_verifies(value.whole) else "its timestamp token does not verify"


def signature_refusal(data):
    """Why the updater would refuse the signature of the program data, or
    None when it takes it (the digest and the signer aside, which
    osslsigncode checks)."""
    try:
        fields = signed_data_of(certificate_table(data))
        certificates, rest = certificates_and_rest(fields)
        if rest and rest[0].tag == 0xA1:
            return "its signature carries revocation lists"
        if len(rest) != 1 or rest[0].tag != 0x31:
            return "its signature is not PKCS#7 signed data"
        if any(c.tag != 0x30 for c in certificates):
            return "its signature carries something other than certificates"
        if len(certificates) > MAX_CERTIFICATES:
            return "its signature carries %d certificates, more than %d" % (len(certificates), MAX_CERTIFICATES)
        signers = rest[0].children()
        if len(signers) != 1:
            return "its signature has %d signers (a nested or second signature?), not one" % len(signers)
        signer_fields = signers[0].children()
        unauthenticated = signer_fields[-1].children() if signer_fields[-1].tag == 0xA1 else []
        # The chains start at the signer's and each timestamp's certificate
        # and go up by issuer names; every carried certificate lies on one.
        starts = [signer_identity(signers[0])] + timestamp_signers(unauthenticated)
        used = set()
        for c in certificates:
            if identity_of(c) & set(starts):
                used |= chain_by_name(c, certificates)
        if any(c.whole not in used for c in certificates):
            return "its signature carries a certificate that neither the signer's nor the timestamp's chain uses"
        # A timestamp counts only when it verifies, as the updater checks it.
        code_signer = find_certificate(signer_identity(signers[0]), certificates)
        for attribute in unauthenticated:
            refusal = timestamp_refusal(attribute, signer_fields[5].content, certificates, code_signer)
            if refusal:
                return refusal
    except PublishError as e:
        return str(e)
    except (IndexError, ValueError):
        return "its signature is not PKCS#7 signed data as the updater reads it"
    return None


def oid_text(content):
    first, parts, value = content[0], [], 0
    for byte in content[1:]:
        value = value << 7 | byte & 0x7F
        if not byte & 0x80:
            parts.append(str(value))
            value = 0
    return ".".join([str(min(first // 40, 2)), str(first - 40 * min(first // 40, 2))] + parts)


@contextlib.contextmanager
def site_lock(site):
    """Holds the site for one publisher at a time (an exclusive lock on its
    folder), around the checks and every write: two publishes at once
    follow one another."""
    os.makedirs(site, exist_ok=True)
    if os.path.islink(site):
        raise PublishError("the site %s is a link; give the folder itself" % site)
    fd = os.open(site, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def site_folder(site, name):
    """The site's folder name, made when missing; never one reached through
    a link, which could lead out of the site."""
    path = os.path.join(site, name)
    if os.path.islink(path) or (os.path.exists(path) and not os.path.isdir(path)):
        raise PublishError("%s is not a folder of the site (a link, or a file)" % path)
    os.makedirs(path, exist_ok=True)
    return path


def write_atomically(folder, name, data):
    """Writes folder/name whole or not at all: a new file of a name no one
    else has (made exclusively, so never through a link planted under it),
    then renamed over the name."""
    fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + name + ".", suffix=".publishing")
    try:
        with os.fdopen(fd, "wb") as f:
            os.fchmod(f.fileno(), 0o644)  # the web server reads it
            f.write(data)
        os.replace(tmp, os.path.join(folder, name))
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise


def check_signer(program, data, pins, ca_file):
    """Verifies the signature of program (whose bytes are data) and that its
    signer is one of pins (SHA-256 digests of certificates or of keys);
    returns the signer's pins."""
    cert_pin, key_pin = signer_pins(program, ca_file)
    refusal = signature_refusal(data)
    if refusal:
        raise PublishError("the updater would refuse %s (code 101): %s" % (program, refusal))
    wanted = {normal_pin(p) for p in pins}
    if cert_pin not in wanted and key_pin not in wanted:
        raise PublishError("%s is signed by a certificate with SHA-256 %s (key %s), not by the publisher's %s"
                           % (program, cert_pin, key_pin, ", ".join(sorted(wanted))))
    return cert_pin, key_pin


def field_pins(release_txt):
    """(the updater's version, its pins) from the RELEASE.txt of a release."""
    try:
        with open(release_txt, encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError:
        raise PublishError("%s is not the RELEASE.txt of an updater release (not UTF-8 text)" % release_txt)
    version = re.search(r"^Stoneleaf Patcher (\S+)", text, re.M)
    pins = re.search(r"^\s*STONELEAF_SIGNER_SHA256=(.*)$", text, re.M)
    if not version or not pins:
        raise PublishError("%s is not the RELEASE.txt of an updater release" % release_txt)
    return version.group(1), {normal_pin(p) for p in re.split(r"[;,]", pins.group(1)) if p.strip()}


def check_field(signer, fields):
    """Refuses an update that an updater in use (a RELEASE.txt of fields)
    would refuse for its signer (code 101)."""
    for release_txt in fields:
        version, pins = field_pins(release_txt)
        if not pins & set(signer):
            raise PublishError("the updater %s (%s) pins neither this signer's certificate nor its key: every "
                               "customer with it would refuse the update with code 101" % (version, release_txt))


def current_version(site):
    """The version the site offers now, or None."""
    try:
        with open(os.path.join(site, "Validate", "getversion.php"), "rb") as f:
            found = re.search(rb"<slversion>(-?[0-9]+)</slversion>", f.read())
    except OSError:
        return None
    return int(found.group(1)) if found else None


def publish(program, version, site, pins, ca_file, fields=(), allow_older=False):
    """pins: the accepted SHA-256 digests, of certificates or of keys;
    fields: the RELEASE.txt of each updater release in use."""
    if not re.fullmatch(r"-?[0-9]+", str(version)) or not -2**31 <= int(version) < 2**31:
        raise PublishError("the version must be a 32-bit whole number: %r" % version)
    with open(program, "rb") as f:
        data = f.read()
    signer = check_signer(program, data, pins, ca_file)
    if fields:
        check_field(signer, fields)
    else:
        print("publish: no --field given: not checked against the pins of the updaters in use", file=sys.stderr)
    if len(data) >= 2**31:
        raise PublishError("the program is too large for the updater's 32-bit size")
    name = "slu%d.exe" % int(version)
    with site_lock(site):
        updates, validate = site_folder(site, "Updates"), site_folder(site, "Validate")
        # A version never changes once out: caches and customers may hold it.
        try:
            with open(os.path.join(updates, name), "rb") as f:
                if f.read() != data:
                    raise PublishError("the site already holds version %s with other bytes; versions are immutable: "
                                       "publish a new version number" % version)
        except FileNotFoundError:
            pass
        current = current_version(site)
        if current is not None and int(version) < current and not allow_older:
            raise PublishError("the site offers version %d; %s is older (pass --allow-older to roll back on purpose)"
                               % (current, version))
        write_atomically(updates, name, data)
        info = "<slversion>%d</slversion>\r\n<slfilesize>%d</slfilesize>\r\n" % (int(version), len(data))
        write_atomically(validate, "getversion.php", info.encode())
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
    parser.add_argument("--field", action="append", default=[], metavar="RELEASE.txt",
                        help="the RELEASE.txt of an updater release in use (repeat for each): refuse an update "
                             "that it would refuse for its signer")
    parser.add_argument("--allow-older", action="store_true",
                        help="publish a version below the one the site offers (a roll-back on purpose)")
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
            with open(args.program, "rb") as f:
                cert_pin, key_pin = check_signer(args.program, f.read(), pins, ca)
            check_field((cert_pin, key_pin), args.field)
            print("%s: signed by the publisher (certificate SHA-256 %s, key SHA-256 %s)"
                  % (args.program, cert_pin, key_pin))
            return
        name, size = publish(args.program, args.version, args.site, pins, ca, args.field, args.allow_older)
    except (PublishError, OSError) as e:
        print("publish: refused: %s" % e, file=sys.stderr)
        sys.exit(1)
    print("published version %s as Updates/%s (%d bytes) in %s" % (args.version, name, size, args.site))


if __name__ == "__main__":
    main()
