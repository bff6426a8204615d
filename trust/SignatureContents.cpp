#include "trust/SignatureContents.h"

#include <cstring>

#include "trust/Der.h"

namespace {

enum {
    DER_OCTET_STRING = 0x04,
    DER_OID = 0x06,
    DER_SET = 0x31,
    // Its meaning depends on where it stands: revocation lists in a SignedData, unauthenticated
    // attributes in a SignerInfo.
    DER_CONTEXT_1 = 0xA1,  // [1] IMPLICIT, constructed
};

// The object identifiers, as their DER content bytes.
const uint8_t kSignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};        // 1.2.840.113549.1.7.2
const uint8_t kCountersignature[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06};  // 1.2.840.113549.1.9.6
const uint8_t kTimestampToken[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x03, 0x01};  // 1.3.6.1.4.1.311.3.3.1
const uint8_t kNestedSignature[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};  // 1.3.6.1.4.1.311.2.4.1

// The lengths are compared before the bytes, so memcmp stays within both. All bytes count:
// kTimestampToken and kNestedSignature share their first seven.
bool IsOid(const DerElement& e, const uint8_t* oid, size_t length) {
    return e.tag == DER_OID && e.contentLength == length && std::memcmp(e.content, oid, length) == 0;
}

// The next element, which must have the given tag.
bool NextWithTag(CDerReader& reader, uint8_t tag, DerElement* out) { return reader.Next(out) && out->tag == tag; }

SignatureRule ReadCertificates(const DerElement& set, SignatureContents* out) {
    CDerReader reader(set);
    DerElement cert;
    // The loop runs on Remaining, not on the result of Next, which is also false for a malformed
    // element; that would then pass for the end of the set.
    while (reader.Remaining() > 0) {
        // Only plain X.509 certificates; the other choices of the set
        // (extended and attribute certificates) have no use here.
        if (!NextWithTag(reader, DER_SEQUENCE, &cert))
            return SIGNATURE_BAD_CERTIFICATES;
        // Tested before storing, so a set of exactly MAX_CARRIED_CERTIFICATES passes and one more
        // is refused before anything is written for it. Duplicates count separately.
        if (out->certificateCount == SignatureContents::MAX_CARRIED_CERTIFICATES)
            return SIGNATURE_TOO_MANY_CERTIFICATES;
        out->certificates[out->certificateCount++] = {cert.whole, cert.wholeLength};
    }
    return SIGNATURE_CONTENTS_OK;
}

SignatureRule ReadUnauthenticatedAttributes(const DerElement& attributes, SignatureContents* out) {
    CDerReader reader(attributes);
    DerElement attribute;
    while (reader.Remaining() > 0) {
        if (!NextWithTag(reader, DER_SEQUENCE, &attribute))
            return SIGNATURE_BAD_SIGNER_INFO;
        // Attribute ::= SEQUENCE { type OID, values SET OF ANY }
        CDerReader fields(attribute);
        DerElement type, values;
        if (!NextWithTag(fields, DER_OID, &type) || !NextWithTag(fields, DER_SET, &values) || fields.Remaining() != 0)
            return SIGNATURE_BAD_SIGNER_INFO;
        // These point at the flag and the slot for the attribute's kind, so that the checks below
        // serve both kinds. Neither is null after the chain of tests, because the other branches
        // return.
        bool* seen = nullptr;
        CertificateBytes* kept = nullptr;
        if (IsOid(type, kCountersignature, sizeof kCountersignature)) {
            seen = &out->hasCountersignature;
            kept = &out->countersignature;
        } else if (IsOid(type, kTimestampToken, sizeof kTimestampToken)) {
            seen = &out->hasTimestampToken;
            kept = &out->timestampToken;
        } else if (IsOid(type, kNestedSignature, sizeof kNestedSignature)) {
            return SIGNATURE_NESTED_SIGNATURE;
        } else {
            return SIGNATURE_UNKNOWN_ATTRIBUTE;
        }
        // The limit covers the whole attribute, including its type and the set's header, so the
        // value that is kept is always smaller than this.
        if (attribute.wholeLength > SignatureContents::MAX_TIMESTAMP_BYTES)
            return SIGNATURE_TIMESTAMP_TOO_LARGE;
        // One timestamp of each kind, each one value: a countersignature is
        // a SignerInfo, a token a ContentInfo, both sequences.
        CDerReader valueReader(values);
        DerElement value;
        // The flag refuses a second attribute of the same kind, while one countersignature and one
        // token may stand together. An empty set fails in NextWithTag, and a second value leaves
        // Remaining above zero.
        if (*seen || !NextWithTag(valueReader, DER_SEQUENCE, &value) || valueReader.Remaining() != 0)
            return SIGNATURE_BAD_TIMESTAMP;
        *seen = true;
        *kept = {value.whole, value.wholeLength};
    }
    return SIGNATURE_CONTENTS_OK;
}

// SignerInfo ::= SEQUENCE { version INTEGER, issuerAndSerialNumber SEQUENCE,
// digestAlgorithm SEQUENCE, authenticatedAttributes [0] IMPLICIT OPTIONAL,
// digestEncryptionAlgorithm SEQUENCE, encryptedDigest OCTET STRING,
// unauthenticatedAttributes [1] IMPLICIT OPTIONAL }
SignatureRule ReadSignerInfo(const DerElement& signerInfo, SignatureContents* out) {
    CDerReader fields(signerInfo);
    DerElement field, identifier;
    // field is reused for parts that only need the right tag; identifier is kept. The last read
    // accepts any tag because the optional authenticated attributes may or may not come next.
    if (!NextWithTag(fields, DER_INTEGER, &field) || !NextWithTag(fields, DER_SEQUENCE, &identifier) ||
        !NextWithTag(fields, DER_SEQUENCE, &field) || !fields.Next(&field))
        return SIGNATURE_BAD_SIGNER_INFO;
    if (field.tag == DER_CONTEXT_0 && !fields.Next(&field))
        return SIGNATURE_BAD_SIGNER_INFO;
    if (field.tag != DER_SEQUENCE || !NextWithTag(fields, DER_OCTET_STRING, &field))
        return SIGNATURE_BAD_SIGNER_INFO;
    // Stored before the unauthenticated attributes are looked at, so these three are set even when
    // those are refused.
    out->signerInfo = {signerInfo.whole, signerInfo.wholeLength};
    out->signerIdentifier = {identifier.whole, identifier.wholeLength};
    // Only the content is kept here, without tag and length, unlike the two whole encodings above.
    out->encryptedDigest = {field.content, field.contentLength};
    // A signer without unauthenticated attributes is accepted, with both timestamp flags left as
    // they were.
    if (fields.Remaining() == 0)
        return SIGNATURE_CONTENTS_OK;
    if (!NextWithTag(fields, DER_CONTEXT_1, &field) || fields.Remaining() != 0)
        return SIGNATURE_BAD_SIGNER_INFO;
    return ReadUnauthenticatedAttributes(field, out);
}

}  // namespace

const char* SignatureRuleName(SignatureRule rule) {
    // Without a default case, compilers that warn about unhandled enumerators can point out a rule
    // that has no text yet. Values outside the enumeration reach the last return.
    switch (rule) {
    case SIGNATURE_CONTENTS_OK: return "ok";
    case SIGNATURE_NOT_SIGNED_DATA: return "not signed data";
    case SIGNATURE_BAD_CERTIFICATES: return "bad certificate set";
    case SIGNATURE_TOO_MANY_CERTIFICATES: return "too many certificates";
    case SIGNATURE_REVOCATION_LISTS: return "revocation lists carried";
    case SIGNATURE_SIGNER_COUNT: return "not exactly one signer";
    case SIGNATURE_BAD_SIGNER_INFO: return "bad signer info";
    case SIGNATURE_UNKNOWN_ATTRIBUTE: return "unknown unauthenticated attribute";
    case SIGNATURE_NESTED_SIGNATURE: return "nested signature";
    case SIGNATURE_BAD_TIMESTAMP: return "bad timestamp attribute";
    case SIGNATURE_TIMESTAMP_TOO_LARGE: return "timestamp too large";
    case SIGNATURE_UNUSED_CERTIFICATE: return "certificate outside the chains";
    }
    return "unknown rule";
}

SignedDataRead ReadSignedData(const uint8_t* der, size_t length, SignedDataParts* out) {
    *out = SignedDataParts();
    CDerReader outer(der, length);
    DerElement contentInfo, type, explicitContent, signedData;
    if (!NextWithTag(outer, DER_SEQUENCE, &contentInfo) || outer.Remaining() != 0)
        return SIGNED_DATA_MALFORMED;
    CDerReader info(contentInfo);
    if (!info.Next(&type) || !IsOid(type, kSignedData, sizeof kSignedData) ||
        !NextWithTag(info, DER_CONTEXT_0, &explicitContent) || info.Remaining() != 0)
        return SIGNED_DATA_MALFORMED;
    CDerReader wrapped(explicitContent);
    if (!NextWithTag(wrapped, DER_SEQUENCE, &signedData) || wrapped.Remaining() != 0)
        return SIGNED_DATA_MALFORMED;
    CDerReader fields(signedData);
    DerElement field;
    if (!NextWithTag(fields, DER_INTEGER, &field) || !NextWithTag(fields, DER_SET, &field) ||
        !NextWithTag(fields, DER_SEQUENCE, &out->encapsulated) || !fields.Next(&field))
        return SIGNED_DATA_MALFORMED;
    if (field.tag == DER_CONTEXT_0) {
        out->hasCertificates = true;
        out->certificates = field;
        if (!fields.Next(&field))
            return SIGNED_DATA_MALFORMED;
    }
    if (field.tag == DER_CONTEXT_1)
        return SIGNED_DATA_REVOCATION_LISTS;
    if (field.tag != DER_SET || fields.Remaining() != 0)
        return SIGNED_DATA_MALFORMED;
    CDerReader signers(field);
    if (!signers.Next(&out->signerInfo) || signers.Remaining() != 0)
        return SIGNED_DATA_SIGNER_COUNT;
    return SIGNED_DATA_OK;
}

SignatureRule ReadSignatureContents(const uint8_t* der, size_t length, SignatureContents* out) {
    *out = SignatureContents();
    SignedDataParts parts;
    const SignedDataRead read = ReadSignedData(der, length, &parts);
    if (parts.hasCertificates) {
        if (const SignatureRule rule = ReadCertificates(parts.certificates, out))
            return rule;
    }
    switch (read) {
    case SIGNED_DATA_MALFORMED:
        return SIGNATURE_NOT_SIGNED_DATA;
    case SIGNED_DATA_REVOCATION_LISTS:
        return SIGNATURE_REVOCATION_LISTS;
    case SIGNED_DATA_SIGNER_COUNT:
        return SIGNATURE_SIGNER_COUNT;
    case SIGNED_DATA_OK:
        break;
    }
    if (parts.signerInfo.tag != DER_SEQUENCE)
        return SIGNATURE_BAD_SIGNER_INFO;
    return ReadSignerInfo(parts.signerInfo, out);
}

// Looks for a byte-for-byte equal of each carried certificate among the chains, stopping at the
// first match. With nothing carried the answer is true even without chains; with chainCount 0 a
// single carried certificate makes it false.
bool CarriedCertificatesAreUsed(const SignatureContents& contents, const CertificateBytes* chains, size_t chainCount) {
    for (size_t i = 0; i < contents.certificateCount; ++i) {
        const CertificateBytes& carried = contents.certificates[i];
        bool used = false;
        for (size_t j = 0; j < chainCount && !used; ++j)
            used = chains[j].length == carried.length && std::memcmp(chains[j].data, carried.data, carried.length) == 0;
        if (!used)
            return false;
    }
    return true;
}
