#include "trust/PeLayout.h"

#include "trust/Der.h"

namespace {

// The top byte is cast first because it would otherwise be promoted to a signed int, which cannot
// hold 0x80 << 24.
uint32_t Read32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

const uint16_t kCertTypePkcsSignedData = 0x0002;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
const size_t kWinCertificateHeader = 8;           // dwLength, wRevision, wCertificateType
const size_t kMaxAlignment = 7;

}  // namespace

namespace {

// The certificate table's directory entry, of a head that is a PE file.
bool ReadSecurityEntry(const uint8_t* head, size_t headLength, uint32_t* offset, uint32_t* size) {
    if (headLength < 0x40 || head[0] != 'M' || head[1] != 'Z')
        return false;
    const uint32_t pe = Read32(head + 0x3C);
    // "PE\0\0", the 20-byte file header, then the optional header.
    if (pe > headLength || headLength - pe < 24 + 2 || Read32(head + pe) != 0x00004550)
        return false;
    const size_t optional = pe + 24;
    const uint16_t magic = Read16(head + optional);
    size_t directories;
    if (magic == 0x10B)
        directories = optional + 96;   // PE32
    else if (magic == 0x20B)
        directories = optional + 112;  // PE32+
    else
        return false;
    const size_t security = directories + 4 * 8;  // directory entry 4
    if (security + 8 > headLength)
        return false;
    *offset = Read32(head + security);
    *size = Read32(head + security + 4);
    return true;
}

}  // namespace

bool FindCertificateTable(const uint8_t* head, size_t headLength, uint32_t* offset, uint32_t* size) {
    return ReadSecurityEntry(head, headLength, offset, size) && *size != 0;
}

bool IsUnsignedPe(const uint8_t* head, size_t headLength) {
    uint32_t offset = 0, size = 0;
    return ReadSecurityEntry(head, headLength, &offset, &size) && size == 0;
}

bool CertificateTableEndsFile(const uint8_t* head, size_t headLength, uint64_t fileSize) {
    uint32_t offset = 0, size = 0;
    // Added in 64 bits, since offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32.
    return FindCertificateTable(head, headLength, &offset, &size) && static_cast<uint64_t>(offset) + size == fileSize;
}

bool FindSignature(const uint8_t* table, size_t tableSize, const uint8_t** signature, size_t* signatureLength) {
    if (tableSize < kWinCertificateHeader)
        return false;
    if (Read32(table) != tableSize || Read16(table + 6) != kCertTypePkcsSignedData)
        return false;
    CDerReader reader(table + kWinCertificateHeader, tableSize - kWinCertificateHeader);
    DerElement element;
    if (!reader.Next(&element) || element.tag != DER_SEQUENCE)
        return false;
    // What follows the signature may only be alignment: a few zero bytes.
    const size_t rest = reader.Remaining();
    if (rest > kMaxAlignment)
        return false;
    // With a table of 1000 bytes and an element of 987, rest is 5 and the padding starts at byte
    // 995.
    const uint8_t* padding = table + tableSize - rest;
    for (size_t i = 0; i < rest; ++i)
        if (padding[i] != 0)
            return false;
    *signature = element.whole;
    *signatureLength = element.wholeLength;
    return true;
}
