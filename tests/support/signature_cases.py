"""The shared set of test signatures for the rules of what a signature may
carry and when a timestamp counts: signed update programs, some edited where
the signature's hash does not reach, each with the verdict that both the
updater (tests/e2e/test_updater.py) and the publishing tool
(tests/e2e/test_publish.py) must reach. Built from the test build's
certificates, so made at test time."""
import os
import time

from support import der, signing

TS = "timestamp not verified: "


def attribute_certificate(size=760, tag=0xA1, well_formed=True):
    """An attribute certificate as a CMS certificate set carries it (the [1]
    or [2] IMPLICIT choice) of about size bytes whole: SEQUENCE acinfo,
    SEQUENCE algorithm, BIT STRING; nothing reads it beyond its shape."""
    algorithm = (der.SEQUENCE, [der.oid("1.2.840.113549.1.1.11"), (0x05, b"")])
    value = (0x03, b"\0" + b"\xA7" * 256)
    filler = max(0, size - 300 - len(der.encode(algorithm)))
    info = (der.SEQUENCE, [(0x02, b"\x01"), (der.OCTET_STRING, b"\xAC" * filler)])
    return (tag, [info, algorithm, value] if well_formed else [info, algorithm])


def shared_cases(signed_update, signing_dir, work_dir):
    """[(name, program bytes, rule)]: rule is the updater's rule in its
    `signature` line, None when the update is accepted.
    signed_update: the harness's signed_update()."""
    def edited(program, edit):
        return signing.edit_signature(program, edit)

    def fake_countersignature(signed_data, signer_info):
        filler = (der.SEQUENCE, [(der.OCTET_STRING, b"\xA5" * 16143)])
        signing.add_unauthenticated(
            signer_info, (der.SEQUENCE, [der.oid("1.2.840.113549.1.9.6"), (der.SET, [filler])]))

    def countersigned(tamper=False, by_key_id=False, signer="tsa", digest="sha256"):
        return lambda signed_data, signer_info: signing.countersignature(
            signed_data, signer_info, signing_dir, work_dir, tamper, by_key_id, signer, digest)

    def signature_changed(countersign):
        # The countersignature's own signature value, its last byte changed.
        def edit(signed_data, signer_info):
            countersign(signed_data, signer_info)
            fields = signer_info[-1][1][-1][1][1][1][0][1]
            tag, value = fields[5]
            fields[5] = (tag, value[:-1] + bytes([value[-1] ^ 1]))
        return edit

    def in_token(*changes):
        def edit(signed_data, signer_info):
            token = signing.timestamp_token(signer_info)
            for change in changes:
                change(token)
        return edit

    def unauthenticated(token):
        signing.add_unauthenticated(
            token[-1][1][0][1], (der.SEQUENCE, [der.oid("1.2.3.4"), (der.SET, [(der.OCTET_STRING, b"x")])]))

    def carried(name):
        return lambda token: signing.add_certificate(token, signing.pem_to_der(os.path.join(signing_dir, name)))

    def beside_certificates(element):
        return lambda token: token[3][1].append(element)

    plain, stamped = signed_update(), signed_update(timestamp_at=time.time() - 3600)
    chained_stamp = signed_update(timestamp_by="tsa-chained:sha256")
    return [
        ("a real RFC 3161 token", stamped, None),
        ("a fake countersignature", edited(plain, fake_countersignature), TS + "malformed"),
        ("a fake countersignature beside a real token", edited(stamped, fake_countersignature), TS + "malformed"),
        ("a countersignature by the tests' authority", edited(plain, countersigned()), None),
        ("a countersignature of another digest", edited(plain, countersigned(tamper=True)), TS + "digest"),
        ("a countersignature naming its authority by key identifier", edited(plain, countersigned(by_key_id=True)),
         None),
        ("a token carrying another certificate", edited(stamped, in_token(carried("other.crt"))),
         TS + "certificate outside its chain"),
        ("a token with an unauthenticated attribute", edited(stamped, in_token(unauthenticated)),
         TS + "unauthenticated attributes"),
        ("a token carrying revocation lists",
         edited(stamped, in_token(lambda t: t.insert(len(t) - 1, (der.CONTEXT_1, [(der.SEQUENCE, [])])))),
         TS + "revocation lists carried"),
        # As a commercial authority's tokens carry one beside its certificates.
        ("a token with an attribute certificate", edited(stamped, in_token(beside_certificates(attribute_certificate()))),
         None),
        ("a token with a v2 attribute certificate",
         edited(stamped, in_token(beside_certificates(attribute_certificate(tag=0xA2)))), None),
        ("a token with a malformed attribute certificate",
         edited(stamped, in_token(beside_certificates(attribute_certificate(well_formed=False)))),
         TS + "attribute certificate"),
        ("a token with an attribute certificate past 2 KiB",
         edited(stamped, in_token(beside_certificates(attribute_certificate(size=2100)))),
         TS + "attribute certificate"),
        ("a token with three attribute certificates",
         edited(stamped, in_token(*[beside_certificates(attribute_certificate())] * 3)), TS + "attribute certificate"),
        ("a token whose root is carried self-signed and cross-signed", edited(
            chained_stamp, in_token(carried("ts-root-cross.crt"), carried("ts-root.crt"))), None),
        ("a token whose root is carried cross-signed only", edited(chained_stamp, in_token(carried("ts-root-cross.crt"))),
         None),
        ("a countersignature by a certificate without the time-stamping purpose",
         edited(plain, countersigned(signer="other")), TS + "signer not a time-stamping authority"),
        ("a countersignature by the update's own signer", edited(plain, countersigned(signer="publisher")),
         TS + "signed by the update's signer"),
        ("an ECDSA token over SHA-1", signed_update(timestamp_by="tsa-ec:sha1"), None),
        ("an ECDSA countersignature over SHA-1", edited(plain, countersigned(signer="tsa-ec", digest="sha1")), None),
        ("an RSA token over SHA-1", signed_update(timestamp_by="tsa:sha1"), None),
        ("an ECDSA token over SHA-256", signed_update(timestamp_by="tsa-ec:sha256"), None),
        ("an ECDSA countersignature with a changed signature",
         edited(plain, signature_changed(countersigned(signer="tsa-ec", digest="sha1"))), TS + "signature"),
        ("an RSA countersignature with a changed signature", edited(plain, signature_changed(countersigned())),
         TS + "signature"),
        ("a nested signature", signed_update(then="nest:other"), "nested signature"),
    ]
