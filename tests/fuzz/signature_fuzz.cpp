// The signature reader on arbitrary certificate tables: it never reads
// outside its input, every certificate it reports lies inside the signature,
// and it reports at most eight of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "trust/Der.h"
#include "trust/PeLayout.h"
#include "trust/SignatureContents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> table(data, data + size);  // exactly its size
    const uint8_t* der = nullptr;
    size_t length = 0;
    if (!FindSignature(table.data(), table.size(), &der, &length))
        return 0;
    if (der < table.data() || der + length > table.data() + table.size())
        std::abort();
    SignatureContents contents;
    ReadSignatureContents(der, length, &contents);
    if (contents.certificateCount > SignatureContents::MAX_CARRIED_CERTIFICATES)
        std::abort();
    for (size_t i = 0; i < contents.certificateCount; ++i) {
        const CertificateBytes& cert = contents.certificates[i];
        if (cert.data < der || cert.data + cert.length > der + length)
            std::abort();
        const uint8_t* spki = nullptr;
        size_t spkiLength = 0;
        if (FindSubjectPublicKeyInfo(cert.data, cert.length, &spki, &spkiLength) &&
            (spki < cert.data || spki + spkiLength > cert.data + cert.length))
            std::abort();
    }
    return 0;
}
