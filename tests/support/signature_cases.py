"""The shared set of test signatures for the timestamp rules: signed update
programs edited where the signature's hash does not reach, each with the
verdict that both the updater (tests/e2e/test_updater.py) and the publishing
tool (tests/e2e/test_publish.py) must reach. Built from the test build's
certificates, so made at test time."""
import os
import time

from support import der, signing


def timestamp_cases(signed_update, signing_dir, work_dir):
    """[(name, program bytes, refusal)]: refusal is the end of the updater's
    rule ("timestamp not verified: <refusal>"), None when it is accepted.
    signed_update: the harness's signed_update()."""
    def edited(program, edit):
        return signing.edit_signature(program, edit)

    def fake_countersignature(signed_data, signer_info):
        filler = (der.SEQUENCE, [(der.OCTET_STRING, b"\xA5" * 16143)])
        signing.add_unauthenticated(
            signer_info, (der.SEQUENCE, [der.oid("1.2.840.113549.1.9.6"), (der.SET, [filler])]))

    def countersigned(tamper, by_key_id=False):
        return lambda signed_data, signer_info: signing.countersignature(
            signed_data, signer_info, signing_dir, work_dir, tamper, by_key_id)

    def in_token(change):
        return lambda signed_data, signer_info: change(signing.timestamp_token(signer_info))

    def unauthenticated(token):
        signing.add_unauthenticated(
            token[-1][1][0][1], (der.SEQUENCE, [der.oid("1.2.3.4"), (der.SET, [(der.OCTET_STRING, b"x")])]))

    other = signing.pem_to_der(os.path.join(signing_dir, "other.crt"))
    plain, stamped = signed_update(), signed_update(timestamp_at=time.time() - 3600)
    return [
        ("a real RFC 3161 token", stamped, None),
        ("a fake countersignature", edited(plain, fake_countersignature), "malformed"),
        ("a fake countersignature beside a real token", edited(stamped, fake_countersignature), "malformed"),
        ("a countersignature by the tests' authority", edited(plain, countersigned(False)), None),
        ("a countersignature of another digest", edited(plain, countersigned(True)), "digest"),
        ("a countersignature naming its authority by key identifier", edited(plain, countersigned(False, True)), None),
        ("a token carrying another certificate",
         edited(stamped, in_token(lambda t: signing.add_certificate(t, other))), "certificate outside its chain"),
        ("a token with an unauthenticated attribute", edited(stamped, in_token(unauthenticated)),
         "unauthenticated attributes"),
        ("a token carrying revocation lists",
         edited(stamped, in_token(lambda t: t.insert(len(t) - 1, (der.CONTEXT_1, [(der.SEQUENCE, [])])))),
         "revocation lists carried"),
    ]
