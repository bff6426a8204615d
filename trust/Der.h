#pragma once

// Reads DER, the encoding of certificates and signatures, one element at a
// time, within bounds. Only what the updater needs: single-byte tags and
// definite lengths of up to four bytes; anything else is refused.

#include <cstddef>
#include <cstdint>

enum {
    DER_INTEGER = 0x02,
    DER_SEQUENCE = 0x30,
    DER_CONTEXT_0 = 0xA0,  // [0] EXPLICIT, constructed
};

struct DerElement {
    uint8_t tag = 0;
    const uint8_t* whole = nullptr;    // from the tag to the end of the content
    size_t wholeLength = 0;
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
};

class CDerReader {
public:
    CDerReader(const uint8_t* data, size_t length) : at_(data), end_(data + length) {}
    explicit CDerReader(const DerElement& constructed)
        : at_(constructed.content), end_(constructed.content + constructed.contentLength) {}

    // The next element; false (and nothing read) when none fits.
    bool Next(DerElement* out);
    size_t Remaining() const { return static_cast<size_t>(end_ - at_); }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

// The fields of a certificate's tbsCertificate that the checks use, read
// from its DER encoding.
struct CertificateFields {
    DerElement serial;      // the serial number's INTEGER
    DerElement issuer;      // the Names, whole
    DerElement subject;
    DerElement publicKey;   // SubjectPublicKeyInfo; tag 0 when it is missing
    DerElement extensions;  // [3] EXPLICIT; tag 0 when there are none
};

// False when it is not a certificate up to its subject.
bool ReadCertificateFields(const uint8_t* certificate, size_t length, CertificateFields* out);

// The whole DER encoding of a certificate's SubjectPublicKeyInfo, found in
// the certificate's own DER encoding; false when it is not a certificate.
bool FindSubjectPublicKeyInfo(const uint8_t* certificate, size_t length, const uint8_t** spki, size_t* spkiLength);
