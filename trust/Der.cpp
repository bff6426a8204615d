/*
 * Walks DER elements front to back and picks out of a certificate the fields that callers need.
 * Next moves a cursor past one element at a time, and a reader built on an element walks that
 * element's content, so each nesting level gets its own reader. ReadCertificateFields descends
 * that way, and FindSubjectPublicKeyInfo hands on one of its results. Every result points into the
 * caller's buffer, which must outlive it.
 */
#include "trust/Der.h"

bool CDerReader::Next(DerElement* out) {
    const size_t available = static_cast<size_t>(end_ - at_);
    if (available < 2)
        return false;
    const uint8_t tag = at_[0];
    if ((tag & 0x1F) == 0x1F)
        return false;  // multi-byte tags do not occur here
    size_t header = 2;
    size_t length = at_[1];
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || available < 2 + bytes)
            return false;  // indefinite, or longer than anything here
        // The length bytes are big-endian: 82 01 0A gives bytes = 2, length = 0x010A = 266 and
        // header = 4.
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = length << 8 | at_[2 + i];
        // 81 7F fails the first test, 82 00 80 the second.
        if (length < 0x80 || (bytes > 1 && at_[2] == 0))
            return false;  // not the shortest form: not DER
        header += bytes;
    }
    // available is at least header here, so the subtraction cannot wrap; header + length could
    // where size_t has 32 bits.
    if (length > available - header)
        return false;
    out->tag = tag;
    out->whole = at_;
    out->wholeLength = header + length;
    out->content = at_ + header;
    out->contentLength = length;
    at_ += header + length;
    return true;
}

bool ReadCertificateFields(const uint8_t* certificate, size_t length, CertificateFields* out) {
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version
    // OPTIONAL, serialNumber, signature, issuer, validity, subject,
    // subjectPublicKeyInfo, ..., [3] extensions OPTIONAL }, ... }
    *out = CertificateFields();
    CDerReader outer(certificate, length);
    DerElement cert, tbs, field, signature, validity;
    if (!outer.Next(&cert) || cert.tag != DER_SEQUENCE || outer.Remaining() != 0)
        return false;
    CDerReader certReader(cert);
    if (!certReader.Next(&tbs) || tbs.tag != DER_SEQUENCE)
        return false;
    CDerReader fields(tbs);
    if (!fields.Next(&field))
        return false;
    // The version may be absent, so a [0] element is stepped over and the serial number must
    // follow.
    if (field.tag == DER_CONTEXT_0 && !fields.Next(&field))
        return false;
    if (field.tag != DER_INTEGER)
        return false;
    out->serial = field;
    DerElement* const names[] = {&signature, &out->issuer, &validity, &out->subject};
    for (DerElement* name : names)
        if (!fields.Next(name) || name->tag != DER_SEQUENCE)
            return false;
    if (fields.Next(&field) && field.tag == DER_SEQUENCE) {
        out->publicKey = field;
        while (fields.Next(&field))
            if (field.tag == 0xA3)
                out->extensions = field;
    }
    return true;
}

bool FindSubjectPublicKeyInfo(const uint8_t* certificate, size_t length, const uint8_t** spki, size_t* spkiLength) {
    CertificateFields fields;
    if (!ReadCertificateFields(certificate, length, &fields) || fields.publicKey.tag != DER_SEQUENCE)
        return false;
    *spki = fields.publicKey.whole;
    *spkiLength = fields.publicKey.wholeLength;
    return true;
}
