#pragma once

// What an Authenticode signature (the PKCS#7 SignedData in a PE file's
// certificate table) may carry beside the signature itself. Everything
// outside the signer's authenticated attributes can be changed without
// breaking the signature, so anything there that a signature does not need
// is a place to hide bytes: it is refused. Plain C++, read with CDerReader.

#include <cstddef>
#include <cstdint>

#include "trust/Der.h"

// Which rule a signature broke; SIGNATURE_CONTENTS_OK when it broke none.
enum SignatureRule {
    SIGNATURE_CONTENTS_OK = 0,
    SIGNATURE_NOT_SIGNED_DATA,        // not a ContentInfo holding SignedData, or bytes around its fields
    SIGNATURE_BAD_CERTIFICATES,       // the certificate set holds something other than certificates
    SIGNATURE_TOO_MANY_CERTIFICATES,  // more than MAX_CARRIED_CERTIFICATES
    SIGNATURE_REVOCATION_LISTS,       // CRLs carried: the updater checks no revocation, so none is needed
    SIGNATURE_SIGNER_COUNT,           // not exactly one SignerInfo
    SIGNATURE_BAD_SIGNER_INFO,        // the SignerInfo's fields are not the expected ones
    SIGNATURE_UNKNOWN_ATTRIBUTE,      // an unauthenticated attribute that is no timestamp (a blob, say)
    SIGNATURE_NESTED_SIGNATURE,       // a second signature nested in the signer's unauthenticated attributes
    SIGNATURE_BAD_TIMESTAMP,          // a timestamp attribute twice, or not one value
    SIGNATURE_TIMESTAMP_TOO_LARGE,    // a timestamp attribute past MAX_TIMESTAMP_BYTES
    SIGNATURE_UNUSED_CERTIFICATE,     // a carried certificate that no chain of the signature uses
};

// A short name of the rule, for reports.
const char* SignatureRuleName(SignatureRule rule);

// The parts of a ContentInfo holding SignedData, as both the signature and
// a timestamp token are: SEQUENCE { contentType OID, content [0] EXPLICIT
// SignedData ::= SEQUENCE { version INTEGER, digestAlgorithms SET,
// encapContentInfo SEQUENCE, certificates [0] IMPLICIT OPTIONAL,
// crls [1] IMPLICIT OPTIONAL, signerInfos SET } }, with nothing around
// any of them.
struct SignedDataParts {
    DerElement encapsulated;
    bool hasCertificates = false;  // the [0] set, read before anything that follows it could fail
    DerElement certificates;
    DerElement signerInfo;  // the one SignerInfo, of any tag
};
enum SignedDataRead {
    SIGNED_DATA_OK,
    SIGNED_DATA_MALFORMED,          // not that shape (the certificates, when found, come first still)
    SIGNED_DATA_REVOCATION_LISTS,   // crls carried
    SIGNED_DATA_SIGNER_COUNT,       // not exactly one SignerInfo
};
// The caller reads the certificates (when hasCertificates) before it
// takes the result, so that a certificate's rule comes before the rules of
// what follows the set.
SignedDataRead ReadSignedData(const uint8_t* der, size_t length, SignedDataParts* out);

struct CertificateBytes {
    const uint8_t* data;
    size_t length;
};

struct SignatureContents {
    enum {
        MAX_CARRIED_CERTIFICATES = 8,
        MAX_TIMESTAMP_BYTES = 16 * 1024,  // of one attribute, whole
    };
    CertificateBytes certificates[MAX_CARRIED_CERTIFICATES];  // their DER encodings, inside the input
    size_t certificateCount = 0;
    bool hasCountersignature = false;  // PKCS#9 countersignature (an Authenticode timestamp)
    bool hasTimestampToken = false;    // RFC 3161 timestamp token
    // Inside the input, for the timestamps' checks (trust/Timestamp.h): the
    // signer's SignerInfo whole, how it names its certificate (its
    // issuerAndSerialNumber, whole), its
    // encrypted digest (the OCTET STRING's content), and each timestamp
    // attribute's value whole.
    CertificateBytes signerInfo = {nullptr, 0};
    CertificateBytes signerIdentifier = {nullptr, 0};
    CertificateBytes encryptedDigest = {nullptr, 0};
    CertificateBytes countersignature = {nullptr, 0};
    CertificateBytes timestampToken = {nullptr, 0};
};

// Reads the DER signature (the bytes of the certificate table behind its
// WIN_CERTIFICATE header, alignment excluded) and checks every rule that
// needs only its bytes. The certificates found point into the input.
SignatureRule ReadSignatureContents(const uint8_t* der, size_t length, SignatureContents* out);

// Whether every carried certificate is one that the signer's chain or a
// timestamp's chain uses (as Windows built them), byte for byte.
bool CarriedCertificatesAreUsed(const SignatureContents& contents, const CertificateBytes* chains, size_t chainCount);
