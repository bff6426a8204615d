#pragma once

#include <cstddef>
#include <cstdint>

// Where a PE file keeps its certificate table (its Authenticode signature),
// read from the file's first bytes (at least up to the end of its optional
// header). False when the head is not a PE file or names no table.
bool FindCertificateTable(const uint8_t* head, size_t headLength, uint32_t* offset, uint32_t* size);

// Whether the head is that of a PE file that names no certificate table:
// a program with no signature at all.
bool IsUnsignedPe(const uint8_t* head, size_t headLength);

// Whether the certificate table is the last thing in the file. The
// signature's hash leaves out the table, so bytes behind it would ride along
// unchecked.
bool CertificateTableEndsFile(const uint8_t* head, size_t headLength, uint64_t fileSize);

// The DER signature (a PKCS#7 ContentInfo) of a certificate table that
// holds exactly one WIN_CERTIFICATE of type PKCS#7 signed data whose length
// is the table's, and whose signature fills it but for at most 7 zero bytes
// of alignment; false for any other table. Both length fields lie outside
// the signed hash, so without this check bytes could be hidden inside the
// table by raising them.
bool FindSignature(const uint8_t* table, size_t tableSize, const uint8_t** signature, size_t* signatureLength);
