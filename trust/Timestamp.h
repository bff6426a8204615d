#pragma once

// What makes a timestamp of an Authenticode signature count: found in its
// bytes here, verified with the system's cryptography by the caller
// (trust/UpdateVerifier.cpp). A timestamp is one of
//  - a PKCS#9 countersignature: one SignerInfo whose authenticated
//    attributes hold the digest of the signer's encrypted digest, signed by
//    a certificate that the signature's own set carries;
//  - an RFC 3161 token: a ContentInfo of SignedData with exactly one
//    SignerInfo, over a TSTInfo whose message imprint is the digest of the
//    signer's encrypted digest, signed by a certificate the token carries;
//    the token holds no revocation lists, no unauthenticated attributes and
//    no certificate that its own chain does not use; beside its
//    certificates it may hold a few small attribute certificates, as
//    commercial authorities put there, which nothing here reads further.
// Either way the timestamp's signer is a time-stamping authority (its
// certificate names that purpose) and not the update's own signer, which
// could otherwise claim any time for itself. The chain goes up by name; a
// name held by more than one certificate (a root self-signed and
// cross-signed by an older root) is followed through each.
// Reading gives the digests to compare and the signed part with its
// signature, as a certificate's signature is laid out (so that the system
// checks an RSA signature as it checks a certificate's), and the
// certificate to check it with. An ECDSA signature is checked apart from
// that layout, from the digest of the signed attributes, since not every
// implementation of the certificate check knows ECDSA with each digest
// (Wine's lacks SHA-1). Plain C++, read with CDerReader.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "trust/SignatureContents.h"

enum TimestampRule {
    TIMESTAMP_OK = 0,
    TIMESTAMP_MALFORMED,              // not the structure its kind has, or bytes around it
    TIMESTAMP_SIGNER_COUNT,           // a token with other than one SignerInfo
    TIMESTAMP_REVOCATION_LISTS,       // a token carrying CRLs
    TIMESTAMP_UNAUTHENTICATED,        // unauthenticated attributes in a timestamp's SignerInfo
    TIMESTAMP_NO_DIGEST,              // no message digest among the authenticated attributes
    TIMESTAMP_NO_SIGNER_CERTIFICATE,  // no carried certificate is the timestamp's signer
    TIMESTAMP_UNUSED_CERTIFICATE,     // a certificate in the token that its chain does not use
    TIMESTAMP_ATTRIBUTE_CERTIFICATE,  // an attribute certificate in a token that is malformed, too large, or one too many
    TIMESTAMP_SIGNER_IS_CODE_SIGNER,  // signed by the update's own signer (its certificate or its key)
    TIMESTAMP_SIGNER_PURPOSE,         // its signer's certificate does not name the time-stamping purpose
    TIMESTAMP_ALGORITHM,              // a digest or signature algorithm the check does not know
    TIMESTAMP_DIGEST,                 // a digest that is not that of what it covers (the caller's finding)
    TIMESTAMP_SIGNATURE,              // the signature does not verify (the caller's finding)
};

// A short name, for the log: "timestamp not verified: <what>".
const char* TimestampRuleName(TimestampRule rule);

enum DigestAlgorithm { DIGEST_SHA1, DIGEST_SHA256, DIGEST_SHA384, DIGEST_SHA512 };

// One digest that must be that of data.
struct DigestCheck {
    DigestAlgorithm algorithm;
    CertificateBytes data;
    CertificateBytes expected;
};

struct TimestampProof {
    enum {
        MAX_ATTRIBUTE_CERTIFICATES = 2,          // in a token's set
        MAX_ATTRIBUTE_CERTIFICATE_BYTES = 2048,  // each, whole
    };
    DigestCheck digests[2];
    size_t digestCount = 0;
    // SEQUENCE { the authenticated attributes as signed (a SET), the
    // signature algorithm, BIT STRING signature }: a certificate's layout.
    std::vector<uint8_t> signedContent;
    CertificateBytes signerCertificate = {nullptr, 0};
    // For an ECDSA signature: the signed attributes as signed (a SET), their
    // digest's algorithm, and the signature as r and s, each of the size of
    // the signer's curve.
    bool ecdsa = false;
    DigestAlgorithm signedDigest = DIGEST_SHA256;
    std::vector<uint8_t> signedAttributes;
    std::vector<uint8_t> ecdsaSignature;
    // The certificates of the signature's own set that the timestamp's
    // chain uses (its signer and, by name, the issuers above it).
    std::vector<CertificateBytes> usedCertificates;
    size_t attributeCertificates = 0;  // in a token's set, for the log
};

// A PKCS#9 countersignature of the signature read into contents.
TimestampRule ReadCountersignature(const SignatureContents& contents, TimestampProof* out);
// An RFC 3161 token of the signature read into contents.
TimestampRule ReadTimestampToken(const SignatureContents& contents, TimestampProof* out);

// An ECDSA-Sig-Value (SEQUENCE { r INTEGER, s INTEGER }) as r and s of
// fieldBytes each, as CNG takes a signature; false when it is not one, or a
// value does not fit.
bool EcdsaSignatureToRaw(const CertificateBytes& der, size_t fieldBytes, std::vector<uint8_t>* raw);

// The size in bytes of the curve of a certificate's ECDSA key (P-256,
// P-384, P-521); 0 when it is no key of those.
size_t EcdsaFieldBytes(const CertificateBytes& certificate);

// A certificate's serial number (the INTEGER's content), issuer and subject
// (each Name whole); false when it is not a certificate.
bool ReadCertificateNames(const CertificateBytes& certificate, CertificateBytes* serial, CertificateBytes* issuer,
                          CertificateBytes* subject);
