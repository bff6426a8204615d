#pragma once

#include <cstddef>
#include <cstdint>

// Whether a PE file's certificate table (its Authenticode signature) is the
// last thing in the file. The signature's hash leaves out the table, so
// bytes behind it would ride along unchecked. `head` holds the file's first
// bytes (at least up to the end of its optional header).
bool CertificateTableEndsFile(const uint8_t* head, size_t headLength, uint64_t fileSize);
