#include "trust/Timestamp.h"

#include <cstring>

#include "trust/Der.h"

namespace {

// Each value is the whole identifier byte, class and constructed bit included. 0xA1 has two names
// because its meaning depends on where it stands: in a SignedData it tags revocation lists, in a
// SignerInfo unauthenticated attributes, and inside a certificate set an attribute certificate.
enum {
    DER_BOOLEAN = 0x01,
    DER_BIT_STRING = 0x03,
    DER_OCTET_STRING = 0x04,
    DER_NULL = 0x05,
    DER_OID = 0x06,
    DER_SET = 0x31,
    DER_CONTEXT_1 = 0xA1,
    DER_IMPLICIT_0 = 0xA0,  // [0] IMPLICIT SET OF, as authenticated attributes are tagged
    DER_KEY_IDENTIFIER = 0x80,  // [0] IMPLICIT SubjectKeyIdentifier, as CMS version 3 names a signer
    // The attribute certificate choices of a CertificateSet: [1] and [2] IMPLICIT.
    DER_V1_ATTRIBUTE_CERTIFICATE = 0xA1,
    DER_V2_ATTRIBUTE_CERTIFICATE = 0xA2,
};

struct Oid {
    const uint8_t* bytes;
    size_t length;
};
// The argument must be an array in scope: with a pointer, sizeof would give the pointer's size
// instead of the OID's length.
#define OID(array) Oid{array, sizeof array}

const uint8_t kTstInfo[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};
const uint8_t kMessageDigest[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};

const uint8_t kSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
const uint8_t kSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const uint8_t kSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
const uint8_t kSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

const uint8_t kRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const uint8_t kRsaSha1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
const uint8_t kRsaSha256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const uint8_t kRsaSha384[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
const uint8_t kRsaSha512[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};
const uint8_t kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const uint8_t kEcdsaSha1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x01};
const uint8_t kEcdsaSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const uint8_t kEcdsaSha384[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};
const uint8_t kEcdsaSha512[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};

// The lengths are compared before the bytes, so memcmp does not run past the end of a shorter
// element.
bool IsOid(const DerElement& e, const Oid& oid) {
    return e.tag == DER_OID && e.contentLength == oid.length && std::memcmp(e.content, oid.bytes, oid.length) == 0;
}

// An element with another tag is consumed all the same, so a caller cannot try it again under a
// second tag. Optional fields are therefore read with Next and told apart by their tag afterwards.
bool NextWithTag(CDerReader& reader, uint8_t tag, DerElement* out) { return reader.Next(out) && out->tag == tag; }

// Compares against the whole element, tag and length included, so the first argument must be a
// whole encoding too, not bare content.
bool Same(const CertificateBytes& a, const DerElement& b) {
    return a.length == b.wholeLength && std::memcmp(a.data, b.whole, a.length) == 0;
}
bool Same(const CertificateBytes& a, const CertificateBytes& b) {
    return a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters NULL OPTIONAL }
bool ReadAlgorithm(const DerElement& identifier, DerElement* oid) {
    if (identifier.tag != DER_SEQUENCE)
        return false;
    CDerReader fields(identifier);
    DerElement parameters;
    if (!NextWithTag(fields, DER_OID, oid))
        return false;
    // Absent parameters and an explicit NULL are both accepted, since both forms occur. Any other
    // parameters return false, which the callers report as malformed rather than as an unknown
    // algorithm.
    if (fields.Remaining() == 0)
        return true;
    return NextWithTag(fields, DER_NULL, &parameters) && parameters.contentLength == 0 && fields.Remaining() == 0;
}

// Leaves out untouched when the digest is not one of the four, so the result must be tested before
// out is used.
bool DigestOf(const DerElement& oid, DigestAlgorithm* out) {
    const struct {
        Oid oid;
        DigestAlgorithm algorithm;
    } known[] = {{OID(kSha1), DIGEST_SHA1},
                 {OID(kSha256), DIGEST_SHA256},
                 {OID(kSha384), DIGEST_SHA384},
                 {OID(kSha512), DIGEST_SHA512}};
    for (const auto& k : known)
        if (IsOid(oid, k.oid)) {
            *out = k.algorithm;
            return true;
        }
    return false;
}

// The signature algorithm as a certificate names it: RSA with the digest
// (its parameters NULL), or ECDSA with the digest (no parameters).
struct SignatureOid {
    Oid oid;
    bool nullParameters;
    bool ecdsa;
};

// A SignerInfo names its signature algorithm by the key's kind alone
// (rsaEncryption, id-ecPublicKey) or together with a digest; either way
// what is signed is the digest of the SignerInfo's own digest algorithm, as
// CMS verifiers take it, so only the key's kind is read from the name.
bool SignatureAlgorithm(DigestAlgorithm digest, const DerElement& encryption, SignatureOid* out) {
    const Oid rsa[] = {OID(kRsa), OID(kRsaSha1), OID(kRsaSha256), OID(kRsaSha384), OID(kRsaSha512)};
    const Oid ecdsa[] = {OID(kEcPublicKey), OID(kEcdsaSha1), OID(kEcdsaSha256), OID(kEcdsaSha384),
                         OID(kEcdsaSha512)};
    // Indexed by the DigestAlgorithm value, so both arrays must keep that enum's order, starting
    // with SHA-1 at zero. The digest in the name read is ignored: kRsaSha1 beside a SHA-256 digest
    // algorithm gives kRsaSha256.
    const Oid rsaByDigest[] = {OID(kRsaSha1), OID(kRsaSha256), OID(kRsaSha384), OID(kRsaSha512)};
    const Oid ecdsaByDigest[] = {OID(kEcdsaSha1), OID(kEcdsaSha256), OID(kEcdsaSha384), OID(kEcdsaSha512)};
    for (const Oid& name : rsa)
        if (IsOid(encryption, name)) {
            *out = {rsaByDigest[digest], true, false};
            return true;
        }
    for (const Oid& name : ecdsa)
        if (IsOid(encryption, name)) {
            *out = {ecdsaByDigest[digest], false, true};
            return true;
        }
    return false;
}

// DER lengths below 0x80 take one byte; longer ones take 0x80 plus the count of length bytes, then
// those bytes, highest first. The loop collects them lowest first, so they are written in reverse:
// 300 is 0x012C, collected as 2C 01 and written as 82 01 2C. No leading zero byte can arise, as
// DER demands.
void AppendLength(std::vector<uint8_t>& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    uint8_t bytes[sizeof(size_t)];
    size_t count = 0;
    for (size_t rest = length; rest != 0; rest >>= 8)
        bytes[count++] = static_cast<uint8_t>(rest);
    out.push_back(static_cast<uint8_t>(0x80 | count));
    while (count > 0)
        out.push_back(bytes[--count]);
}

// The content must not lie inside out itself: growing the vector may move its buffer and leave the
// pointer dangling. SignedContent therefore builds each level in a vector of its own.
void AppendElement(std::vector<uint8_t>& out, uint8_t tag, const uint8_t* content, size_t length) {
    out.push_back(tag);
    AppendLength(out, length);
    out.insert(out.end(), content, content + length);
}

const uint8_t kSubjectKeyIdentifier[] = {0x55, 0x1D, 0x0E};  // 2.5.29.14
const uint8_t kExtendedKeyUsage[] = {0x55, 0x1D, 0x25};      // 2.5.29.37
const uint8_t kTimeStamping[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08};  // 1.3.6.1.5.5.7.3.8

// How a SignerInfo names its signer's certificate: by issuer and serial
// number, or (CMS version 3) by subject key identifier.
struct SignerIdentity {
    // Unset when the signer is named by key identifier. FindSignerCertificate tells the two forms
    // apart by whether keyIdentifier's tag is nonzero, so a new DerElement has to start with tag
    // zero.
    DerElement issuer, serial;
    DerElement keyIdentifier;  // [0] IMPLICIT OCTET STRING, when named so
};

// Writes only the fields of the form it finds, so out must be fresh: a key identifier left from an
// earlier call would still take precedence in FindSignerCertificate.
bool ReadIdentity(const DerElement& identity, SignerIdentity* out) {
    if (identity.tag == DER_KEY_IDENTIFIER) {
        out->keyIdentifier = identity;
        return true;
    }
    CDerReader names(identity);
    return identity.tag == DER_SEQUENCE && NextWithTag(names, DER_SEQUENCE, &out->issuer) &&
           NextWithTag(names, DER_INTEGER, &out->serial) && names.Remaining() == 0;
}

// The fields of a SignerInfo of a timestamp.
struct SignerFields {
    SignerIdentity identity;
    DigestAlgorithm digest;
    DerElement attributes;  // [0] IMPLICIT, whole
    // This is what the attributes claim. The two readers pair it in the proof with the bytes it
    // should be the digest of.
    DerElement messageDigest;  // the OCTET STRING
    DerElement encryption;     // the signature algorithm's OID
    DerElement signature;      // the OCTET STRING
};

// SignerInfo ::= SEQUENCE { version INTEGER, issuerAndSerialNumber,
// digestAlgorithm, [0] IMPLICIT authenticatedAttributes,
// digestEncryptionAlgorithm, encryptedDigest OCTET STRING } with nothing
// after: a timestamp carries no unauthenticated attributes.
TimestampRule ReadSigner(const DerElement& signerInfo, SignerFields* out) {
    if (signerInfo.tag != DER_SEQUENCE)
        return TIMESTAMP_MALFORMED;
    CDerReader fields(signerInfo);
    DerElement version, identity, digestAlgorithm, digestOid, encryptionAlgorithm;
    // The chain of || stops at the first failure, so the reads must stay in the order of the
    // SEQUENCE. The attributes are required here although CMS lets a SignerInfo omit them, because
    // the message digest is taken from them.
    if (!NextWithTag(fields, DER_INTEGER, &version) || !fields.Next(&identity) ||
        !fields.Next(&digestAlgorithm) || !ReadAlgorithm(digestAlgorithm, &digestOid) ||
        !NextWithTag(fields, DER_IMPLICIT_0, &out->attributes) || !fields.Next(&encryptionAlgorithm) ||
        !ReadAlgorithm(encryptionAlgorithm, &out->encryption) ||
        !NextWithTag(fields, DER_OCTET_STRING, &out->signature))
        return TIMESTAMP_MALFORMED;
    // A trailing [1] is told apart from other extra bytes only so that the reported rule names the
    // cause; both refuse the timestamp.
    if (fields.Remaining() != 0) {
        DerElement more;
        return fields.Next(&more) && more.tag == DER_CONTEXT_1 ? TIMESTAMP_UNAUTHENTICATED : TIMESTAMP_MALFORMED;
    }
    if (!ReadIdentity(identity, &out->identity))
        return TIMESTAMP_MALFORMED;
    if (!DigestOf(digestOid, &out->digest))
        return TIMESTAMP_ALGORITHM;
    // Attribute ::= SEQUENCE { type OID, values SET }: the message digest
    // once, with one value.
    CDerReader attributes(out->attributes);
    // Remembers across the loop that the message digest was seen, so that a second one is refused.
    // Otherwise the last would silently win, and another reader of the same bytes might take the
    // first.
    bool found = false;
    while (attributes.Remaining() > 0) {
        DerElement attribute, type, values, value;
        if (!NextWithTag(attributes, DER_SEQUENCE, &attribute))
            return TIMESTAMP_MALFORMED;
        CDerReader parts(attribute);
        if (!NextWithTag(parts, DER_OID, &type) || !NextWithTag(parts, DER_SET, &values) || parts.Remaining() != 0)
            return TIMESTAMP_MALFORMED;
        // Of other attributes only the outer shape is checked. The signature still covers them,
        // because SignedContent takes the attributes as one block.
        if (!IsOid(type, OID(kMessageDigest)))
            continue;
        CDerReader one(values);
        if (found || !NextWithTag(one, DER_OCTET_STRING, &value) || one.Remaining() != 0)
            return TIMESTAMP_MALFORMED;
        out->messageDigest = value;
        found = true;
    }
    // Without a message digest the signature would cover the attributes alone, with nothing to tie
    // them to the content.
    return found ? TIMESTAMP_OK : TIMESTAMP_NO_DIGEST;
}

// The signed part as a certificate lays it out: the attributes as they were
// signed (tagged as a SET), the signature algorithm, the signature; and for
// ECDSA, what its own check takes.
TimestampRule SignedContent(const SignerFields& signer, const CertificateBytes& signerCertificate,
                            TimestampProof* proof) {
    SignatureOid algorithm;
    if (!SignatureAlgorithm(signer.digest, signer.encryption, &algorithm))
        return TIMESTAMP_ALGORITHM;
    std::vector<uint8_t>* out = &proof->signedContent;
    std::vector<uint8_t> body;
    // CMS signs the attributes under the SET tag 0x31, while the SignerInfo carries them under
    // 0xA0. Only the tag is replaced and the content is copied as it came; a digest over the 0xA0
    // form would differ and the signature would not verify.
    AppendElement(body, DER_SET, signer.attributes.content, signer.attributes.contentLength);
    if (algorithm.ecdsa) {
        proof->ecdsa = true;
        proof->signedDigest = signer.digest;
        // Must be copied now, while body holds nothing but the attributes: the algorithm and the
        // signature are appended to it below.
        proof->signedAttributes = body;
        // The certificate's curve sets the width of the two numbers. A certificate with an RSA key
        // or another curve gives width 0, which the conversion refuses, so a mismatch of key and
        // algorithm ends here.
        if (!EcdsaSignatureToRaw({signer.signature.content, signer.signature.contentLength},
                                 EcdsaFieldBytes(signerCertificate), &proof->ecdsaSignature))
            return TIMESTAMP_SIGNATURE;
    }
    std::vector<uint8_t> identifier;
    AppendElement(identifier, DER_OID, algorithm.oid.bytes, algorithm.oid.length);
    if (algorithm.nullParameters)
        identifier.insert(identifier.end(), {DER_NULL, 0x00});
    AppendElement(body, DER_SEQUENCE, identifier.data(), identifier.size());
    // A BIT STRING's first content byte counts the unused bits of its last byte, and a signature
    // is whole bytes. A 256-byte RSA signature thus becomes 257 bytes of content, with the length
    // written as 82 01 01.
    std::vector<uint8_t> bits(1, 0x00);  // no unused bits
    bits.insert(bits.end(), signer.signature.content, signer.signature.content + signer.signature.contentLength);
    AppendElement(body, DER_BIT_STRING, bits.data(), bits.size());
    out->clear();
    AppendElement(*out, DER_SEQUENCE, body.data(), body.size());
    return TIMESTAMP_OK;
}

// The value of a certificate's extension (what its extnValue OCTET STRING
// holds); false when it has none.
bool FindExtension(const CertificateBytes& certificate, const Oid& oid, DerElement* out) {
    CertificateFields cert;
    // An extensions tag of zero marks a certificate without extensions. That and a certificate
    // that cannot be parsed give the same false, so callers treat both as lacking the extension.
    if (!ReadCertificateFields(certificate.data, certificate.length, &cert) || cert.extensions.tag == 0)
        return false;
    CDerReader wrapped(cert.extensions);
    DerElement list, extension;
    if (!NextWithTag(wrapped, DER_SEQUENCE, &list))
        return false;
    CDerReader items(list);
    while (NextWithTag(items, DER_SEQUENCE, &extension)) {
        // Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
        CDerReader extensionFields(extension);
        DerElement id, value;
        // The first extension with the OID decides the result, since every path past this test
        // returns.
        if (!NextWithTag(extensionFields, DER_OID, &id) || !IsOid(id, oid))
            continue;
        if (!extensionFields.Next(&value))
            return false;
        // DER leaves out a critical flag that has its default, FALSE, so the value may come at
        // once or after one BOOLEAN. The flag's own value is not used.
        if (value.tag == DER_BOOLEAN && !extensionFields.Next(&value))
            return false;
        if (value.tag != DER_OCTET_STRING)
            return false;
        // extnValue holds a further DER element inside its OCTET STRING, hence the second reader.
        // It must fill the string exactly; bytes left over count as no extension.
        CDerReader inner(value.content, value.contentLength);
        return inner.Next(out) && inner.Remaining() == 0;
    }
    return false;
}

// A certificate's subject key identifier (the extension's key identifier
// bytes); false when it has none.
bool ReadKeyIdentifier(const CertificateBytes& certificate, CertificateBytes* out) {
    DerElement keyId;
    // Returns the identifier without its OCTET STRING header. A SignerInfo carries the same bytes
    // under tag [0], so only the contents can be compared.
    if (!FindExtension(certificate, OID(kSubjectKeyIdentifier), &keyId) || keyId.tag != DER_OCTET_STRING)
        return false;
    *out = {keyId.content, keyId.contentLength};
    return true;
}

// Whether a certificate's extended key usage names time-stamping.
bool HasTimeStampingPurpose(const CertificateBytes& certificate) {
    DerElement usages, purpose;
    // A certificate without the extension fails here. X.509 leaves such a certificate
    // unrestricted, but a time-stamping authority has to state its purpose.
    if (!FindExtension(certificate, OID(kExtendedKeyUsage), &usages) || usages.tag != DER_SEQUENCE)
        return false;
    CDerReader list(usages);
    while (NextWithTag(list, DER_OID, &purpose))
        if (IsOid(purpose, OID(kTimeStamping)))
            return true;
    return false;
}

// Compares the whole SubjectPublicKeyInfo, algorithm and parameters included. The result is also
// false when either key cannot be found, so false does not prove that the keys differ.
bool SamePublicKey(const CertificateBytes& a, const CertificateBytes& b) {
    CertificateBytes first, second;
    return FindSubjectPublicKeyInfo(a.data, a.length, &first.data, &first.length) &&
           FindSubjectPublicKeyInfo(b.data, b.length, &second.data, &second.length) && Same(first, second);
}

// The certificate among those given that the signer names: by issuer and
// serial number, or by subject key identifier.
bool FindSignerCertificate(const SignerIdentity& signer, const CertificateBytes* certificates, size_t count,
                           CertificateBytes* out) {
    for (size_t i = 0; i < count; ++i) {
        // The two ways of naming are not mixed: a signer named by key identifier is not looked up
        // by issuer and serial number when no identifier matches.
        if (signer.keyIdentifier.tag != 0) {
            CertificateBytes keyId;
            if (ReadKeyIdentifier(certificates[i], &keyId) && keyId.length == signer.keyIdentifier.contentLength &&
                std::memcmp(keyId.data, signer.keyIdentifier.content, keyId.length) == 0) {
                *out = certificates[i];
                return true;
            }
            continue;
        }
        CertificateBytes serial, issuer, subject;
        // A certificate that cannot be parsed is passed over rather than failing the search, since
        // the signer's may come later.
        if (!ReadCertificateNames(certificates[i], &serial, &issuer, &subject))
            continue;
        // Both comparisons are on encoded bytes. The serial is compared as INTEGER content on both
        // sides, leading zero byte included, and an issuer name written in another string type
        // does not match.
        if (Same(issuer, signer.issuer) && serial.length == signer.serial.contentLength &&
            std::memcmp(serial.data, signer.serial.content, serial.length) == 0) {
            *out = certificates[i];
            return true;
        }
    }
    return false;
}

// The signer's certificate and, by name, every issuer above it among those
// given: where several certificates carry the issuer's name (a root in two
// versions), each of them, and the issuers above each.
std::vector<CertificateBytes> ChainByName(const CertificateBytes& signerCertificate,
                                          const CertificateBytes* certificates, size_t count) {
    std::vector<CertificateBytes> chain(1, signerCertificate);
    // The vector grows while it is walked, so it is indexed anew on each pass: push_back may move
    // its elements and would invalidate iterators. With signer S issued by A and A by root R, the
    // passes give S, then S A, then S A R. Only names link them; no certificate's signature is
    // checked here.
    for (size_t next = 0; next < chain.size(); ++next) {
        CertificateBytes serial, issuer, subject;
        if (!ReadCertificateNames(chain[next], &serial, &issuer, &subject) || Same(issuer, subject))
            continue;  // self-issued: a top
        for (size_t i = 0; i < count; ++i) {
            CertificateBytes candidateSerial, candidateIssuer, candidateSubject;
            if (!ReadCertificateNames(certificates[i], &candidateSerial, &candidateIssuer, &candidateSubject) ||
                !Same(candidateSubject, issuer))
                continue;
            // Keeps each certificate in the chain once. This also ends the walk when two
            // certificates name each other as issuer, since the chain cannot grow past count + 1
            // entries.
            bool already = false;
            for (const CertificateBytes& c : chain)
                already = already || Same(c, certificates[i]);
            if (!already)
                chain.push_back(certificates[i]);
        }
    }
    return chain;
}

// The timestamp's signer must be a time-stamping authority, and not the
// certificate (or the key) that signed the update.
TimestampRule CheckSignerCertificate(const SignatureContents& contents, const CertificateBytes& signer) {
    CDerReader identifier(contents.signerIdentifier.data, contents.signerIdentifier.length);
    DerElement element;
    SignerIdentity codeSigner;
    CertificateBytes codeSignerCertificate;
    // The key is compared as well as the certificate, because a second certificate for the same
    // key would still let the update's signer vouch for its own time. This comes before the
    // purpose test, so a code signing certificate that also lists time-stamping is refused as
    // well.
    if (identifier.Next(&element) && ReadIdentity(element, &codeSigner) &&
        FindSignerCertificate(codeSigner, contents.certificates, contents.certificateCount, &codeSignerCertificate) &&
        (Same(codeSignerCertificate, signer) || SamePublicKey(codeSignerCertificate, signer)))
        return TIMESTAMP_SIGNER_IS_CODE_SIGNER;
    return HasTimeStampingPurpose(signer) ? TIMESTAMP_OK : TIMESTAMP_SIGNER_PURPOSE;
}

// AttributeCertificate ::= SEQUENCE { acinfo SEQUENCE, signatureAlgorithm
// SEQUENCE, signatureValue BIT STRING }, under the set's own tag; small.
bool IsAttributeCertificate(const DerElement& element) {
    // The reader opens the element under its [1] or [2] tag, since IMPLICIT tagging replaces the
    // SEQUENCE tag and leaves the fields as they are. Only the shape is checked, and the size
    // limit counts the element's header too.
    CDerReader fields(element);
    DerElement info, algorithm, value;
    return element.wholeLength <= TimestampProof::MAX_ATTRIBUTE_CERTIFICATE_BYTES &&
           NextWithTag(fields, DER_SEQUENCE, &info) && NextWithTag(fields, DER_SEQUENCE, &algorithm) &&
           NextWithTag(fields, DER_BIT_STRING, &value) && fields.Remaining() == 0;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can report a rule left out. A
// value without a case gets the general text at the end.
const char* TimestampRuleName(TimestampRule rule) {
    switch (rule) {
    case TIMESTAMP_OK: return "timestamp verified";
    case TIMESTAMP_MALFORMED: return "timestamp not verified: malformed";
    case TIMESTAMP_SIGNER_COUNT: return "timestamp not verified: not exactly one signer";
    case TIMESTAMP_REVOCATION_LISTS: return "timestamp not verified: revocation lists carried";
    case TIMESTAMP_UNAUTHENTICATED: return "timestamp not verified: unauthenticated attributes";
    case TIMESTAMP_NO_DIGEST: return "timestamp not verified: no message digest";
    case TIMESTAMP_NO_SIGNER_CERTIFICATE: return "timestamp not verified: no signer certificate";
    case TIMESTAMP_UNUSED_CERTIFICATE: return "timestamp not verified: certificate outside its chain";
    case TIMESTAMP_ATTRIBUTE_CERTIFICATE: return "timestamp not verified: attribute certificate";
    case TIMESTAMP_SIGNER_IS_CODE_SIGNER: return "timestamp not verified: signed by the update's signer";
    case TIMESTAMP_SIGNER_PURPOSE: return "timestamp not verified: signer not a time-stamping authority";
    case TIMESTAMP_ALGORITHM: return "timestamp not verified: unknown algorithm";
    case TIMESTAMP_DIGEST: return "timestamp not verified: digest";
    case TIMESTAMP_SIGNATURE: return "timestamp not verified: signature";
    }
    return "timestamp not verified";
}

// Turns the DER SEQUENCE of the integers r and s into r followed by s, each big-endian and padded
// on the left to fieldBytes. When it returns false, raw may be partly filled and must not be used.
bool EcdsaSignatureToRaw(const CertificateBytes& der, size_t fieldBytes, std::vector<uint8_t>* raw) {
    raw->clear();
    CDerReader whole(der.data, der.length);
    DerElement value;
    if (fieldBytes == 0 || !NextWithTag(whole, DER_SEQUENCE, &value) || whole.Remaining() != 0)
        return false;
    CDerReader parts(value);
    raw->assign(2 * fieldBytes, 0);
    for (size_t half = 0; half < 2; ++half) {
        DerElement number;
        if (!NextWithTag(parts, DER_INTEGER, &number) || number.contentLength == 0 || (number.content[0] & 0x80))
            return false;  // missing, or negative
        const uint8_t* digits = number.content;
        size_t length = number.contentLength;
        // DER puts a zero byte before a positive number whose top bit is set, so a 32-byte value
        // can take 33 bytes. The zeros have to go before the width is tested, or valid signatures
        // would be refused. The last byte is kept, so a value of zero is still one byte.
        while (length > 1 && digits[0] == 0) {
            ++digits;
            --length;
        }
        if (length > fieldBytes)
            return false;
        // half picks the slot, 0 for r and 1 for s, and the rest aligns the number to the slot's
        // right end. With 48-byte fields, an s of 47 bytes starts at 48 + 1 = 49; the byte at 48
        // stays zero from assign.
        std::memcpy(raw->data() + half * fieldBytes + (fieldBytes - length), digits, length);
    }
    return parts.Remaining() == 0;
}

// Gives the size in bytes of one of the signature's two numbers, or 0 when the key is not on one
// of the three curves. It is the field size rounded up to whole bytes: 521 bits need 66, since 65
// bytes hold only 520.
size_t EcdsaFieldBytes(const CertificateBytes& certificate) {
    // SubjectPublicKeyInfo ::= SEQUENCE { SEQUENCE { id-ecPublicKey, namedCurve OID }, BIT STRING }
    const uint8_t kP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const uint8_t kP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
    const uint8_t kP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
    CertificateFields fields;
    if (!ReadCertificateFields(certificate.data, certificate.length, &fields) || fields.publicKey.tag != DER_SEQUENCE)
        return 0;
    CDerReader key(fields.publicKey);
    DerElement algorithm, type, curve;
    if (!NextWithTag(key, DER_SEQUENCE, &algorithm))
        return 0;
    CDerReader parts(algorithm);
    if (!NextWithTag(parts, DER_OID, &type) || !IsOid(type, OID(kEcPublicKey)) || !NextWithTag(parts, DER_OID, &curve))
        return 0;
    if (IsOid(curve, OID(kP256)))
        return 32;
    if (IsOid(curve, OID(kP384)))
        return 48;
    return IsOid(curve, OID(kP521)) ? 66 : 0;
}

// The serial number comes back as bare content, the two names as whole elements; comparisons must
// use the same forms. On false the outputs are left as they were. They point into the
// certificate's bytes, so they stay valid when the CertificateBytes they were read through is
// moved, as happens in ChainByName.
bool ReadCertificateNames(const CertificateBytes& certificate, CertificateBytes* serial, CertificateBytes* issuer,
                          CertificateBytes* subject) {
    CertificateFields fields;
    if (!ReadCertificateFields(certificate.data, certificate.length, &fields))
        return false;
    *serial = {fields.serial.content, fields.serial.contentLength};
    *issuer = {fields.issuer.whole, fields.issuer.wholeLength};
    *subject = {fields.subject.whole, fields.subject.wholeLength};
    return true;
}

// A countersignature is a bare SignerInfo with no certificates of its own, so its signer is looked
// up among those of the signature it stamps. The proof is reset first; after any result but
// TIMESTAMP_OK it may be partly filled and is not to be relied on.
TimestampRule ReadCountersignature(const SignatureContents& contents, TimestampProof* out) {
    *out = TimestampProof();
    CDerReader whole(contents.countersignature.data, contents.countersignature.length);
    DerElement signerInfo;
    if (!whole.Next(&signerInfo) || whole.Remaining() != 0)
        return TIMESTAMP_MALFORMED;
    SignerFields signer;
    // A nonzero rule is a failure, so TIMESTAMP_OK has to stay zero for this form of test, here
    // and below.
    if (const TimestampRule rule = ReadSigner(signerInfo, &signer))
        return rule;
    // What it countersigns: the signer's encrypted digest.
    out->digests[out->digestCount++] = {signer.digest, contents.encryptedDigest,
                                        {signer.messageDigest.content, signer.messageDigest.contentLength}};
    // Has to come before SignedContent, which takes the width of an ECDSA signature from this
    // certificate's key.
    if (!FindSignerCertificate(signer.identity, contents.certificates, contents.certificateCount,
                               &out->signerCertificate))
        return TIMESTAMP_NO_SIGNER_CERTIFICATE;
    if (const TimestampRule rule = SignedContent(signer, out->signerCertificate, out))
        return rule;
    if (const TimestampRule rule = CheckSignerCertificate(contents, out->signerCertificate))
        return rule;
    // Records which of the signature's carried certificates the timestamp accounts for. Those
    // outside this chain are not refused here, since the set also serves the update's signer.
    out->usedCertificates = ChainByName(out->signerCertificate, contents.certificates, contents.certificateCount);
    return TIMESTAMP_OK;
}

TimestampRule ReadTimestampToken(const SignatureContents& contents, TimestampProof* out) {
    *out = TimestampProof();
    SignedDataParts parts;
    const SignedDataRead read = ReadSignedData(contents.timestampToken.data, contents.timestampToken.length, &parts);
    CertificateBytes certificates[SignatureContents::MAX_CARRIED_CERTIFICATES];
    size_t certificateCount = 0;
    if (parts.hasCertificates) {
        CDerReader set(parts.certificates);
        DerElement cert;
        while (set.Remaining() > 0) {
            if (!set.Next(&cert))
                return TIMESTAMP_MALFORMED;
            if (cert.tag == DER_V1_ATTRIBUTE_CERTIFICATE || cert.tag == DER_V2_ATTRIBUTE_CERTIFICATE) {
                if (!IsAttributeCertificate(cert) ||
                    out->attributeCertificates == TimestampProof::MAX_ATTRIBUTE_CERTIFICATES)
                    return TIMESTAMP_ATTRIBUTE_CERTIFICATE;
                ++out->attributeCertificates;
                continue;
            }
            if (cert.tag != DER_SEQUENCE || certificateCount == SignatureContents::MAX_CARRIED_CERTIFICATES)
                return TIMESTAMP_MALFORMED;
            certificates[certificateCount++] = {cert.whole, cert.wholeLength};
        }
    }
    switch (read) {
    case SIGNED_DATA_MALFORMED:
        return TIMESTAMP_MALFORMED;
    case SIGNED_DATA_REVOCATION_LISTS:
        return TIMESTAMP_REVOCATION_LISTS;
    case SIGNED_DATA_SIGNER_COUNT:
        return TIMESTAMP_SIGNER_COUNT;
    case SIGNED_DATA_OK:
        break;
    }
    const DerElement& signerInfo = parts.signerInfo;

    CDerReader content(parts.encapsulated);
    DerElement contentType, explicitTst, tstOctets;
    if (!NextWithTag(content, DER_OID, &contentType) || !IsOid(contentType, OID(kTstInfo)) ||
        !NextWithTag(content, DER_CONTEXT_0, &explicitTst) || content.Remaining() != 0)
        return TIMESTAMP_MALFORMED;
    CDerReader octets(explicitTst);
    if (!NextWithTag(octets, DER_OCTET_STRING, &tstOctets) || octets.Remaining() != 0)
        return TIMESTAMP_MALFORMED;
    // TSTInfo ::= SEQUENCE { version INTEGER, policy OID, messageImprint
    // SEQUENCE { hashAlgorithm, hashedMessage OCTET STRING }, ... }
    CDerReader tstReader(tstOctets.content, tstOctets.contentLength);
    DerElement tst, tstVersion, policy, imprint, imprintAlgorithm, imprintOid, hashed;
    if (!NextWithTag(tstReader, DER_SEQUENCE, &tst) || tstReader.Remaining() != 0)
        return TIMESTAMP_MALFORMED;
    CDerReader tstFields(tst);
    if (!NextWithTag(tstFields, DER_INTEGER, &tstVersion) || !NextWithTag(tstFields, DER_OID, &policy) ||
        !NextWithTag(tstFields, DER_SEQUENCE, &imprint))
        return TIMESTAMP_MALFORMED;
    CDerReader imprintFields(imprint);
    if (!imprintFields.Next(&imprintAlgorithm) || !ReadAlgorithm(imprintAlgorithm, &imprintOid) ||
        !NextWithTag(imprintFields, DER_OCTET_STRING, &hashed) || imprintFields.Remaining() != 0)
        return TIMESTAMP_MALFORMED;
    DigestAlgorithm imprintDigest;
    if (!DigestOf(imprintOid, &imprintDigest))
        return TIMESTAMP_ALGORITHM;

    SignerFields signer;
    if (const TimestampRule rule = ReadSigner(signerInfo, &signer))
        return rule;
    // The token's signer signed the TSTInfo, which names the signer's
    // encrypted digest by its digest.
    out->digests[out->digestCount++] = {signer.digest, {tstOctets.content, tstOctets.contentLength},
                                        {signer.messageDigest.content, signer.messageDigest.contentLength}};
    out->digests[out->digestCount++] = {imprintDigest, contents.encryptedDigest,
                                        {hashed.content, hashed.contentLength}};
    if (!FindSignerCertificate(signer.identity, certificates, certificateCount, &out->signerCertificate))
        return TIMESTAMP_NO_SIGNER_CERTIFICATE;
    if (const TimestampRule rule = SignedContent(signer, out->signerCertificate, out))
        return rule;
    if (const TimestampRule rule = CheckSignerCertificate(contents, out->signerCertificate))
        return rule;
    const std::vector<CertificateBytes> chain = ChainByName(out->signerCertificate, certificates, certificateCount);
    for (size_t i = 0; i < certificateCount; ++i) {
        bool used = false;
        for (const CertificateBytes& c : chain)
            used = used || Same(c, certificates[i]);
        if (!used)
            return TIMESTAMP_UNUSED_CERTIFICATE;
    }
    return TIMESTAMP_OK;
}
