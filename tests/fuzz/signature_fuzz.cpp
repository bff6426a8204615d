// The signature reader on arbitrary certificate tables: it never reads
// outside its input, every certificate it reports lies inside the signature,
// and it reports at most eight of them; the timestamps' readers, on what it
// found, likewise: every digest's data and expected value, the signer's
// certificate and those its chain uses lie inside the signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "trust/Der.h"
#include "trust/PeLayout.h"
#include "trust/SignatureContents.h"
#include "trust/Timestamp.h"

namespace {

void CheckInside(const CertificateBytes& part, const uint8_t* der, size_t length) {
    if (part.length != 0 && (part.data < der || part.data + part.length > der + length))
        std::abort();
}

void CheckProof(TimestampRule rule, const TimestampProof& proof, const uint8_t* der, size_t length) {
    if (proof.digestCount > 2)
        std::abort();
    for (size_t i = 0; i < proof.digestCount; ++i) {
        CheckInside(proof.digests[i].data, der, length);
        CheckInside(proof.digests[i].expected, der, length);
    }
    if (proof.attributeCertificates > TimestampProof::MAX_ATTRIBUTE_CERTIFICATES)
        std::abort();
    if (rule != TIMESTAMP_OK)
        return;
    if (proof.signerCertificate.length == 0 || proof.signedContent.empty())
        std::abort();
    // An ECDSA signature is r and s of one curve's size, P-256 to P-521.
    if (proof.ecdsa && (proof.signedAttributes.empty() || proof.ecdsaSignature.size() % 2 != 0 ||
                        proof.ecdsaSignature.size() < 64 || proof.ecdsaSignature.size() > 132))
        std::abort();
    CheckInside(proof.signerCertificate, der, length);
    for (const CertificateBytes& used : proof.usedCertificates)
        CheckInside(used, der, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> table(data, data + size);  // exactly its size
    const uint8_t* der = nullptr;
    size_t length = 0;
    if (!FindSignature(table.data(), table.size(), &der, &length))
        return 0;
    if (der < table.data() || der + length > table.data() + table.size())
        std::abort();
    SignatureContents contents;
    if (ReadSignatureContents(der, length, &contents) == SIGNATURE_CONTENTS_OK) {
        TimestampProof proof;
        if (contents.hasCountersignature)
            CheckProof(ReadCountersignature(contents, &proof), proof, der, length);
        if (contents.hasTimestampToken)
            CheckProof(ReadTimestampToken(contents, &proof), proof, der, length);
    }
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
