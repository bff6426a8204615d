// The chain's parameters with their bound on URL retrieval.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include "trust/UpdateVerifier.h"

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "PatcherSettings.h"
#include "core/Log.h"
#include "core/Sha256.h"
#include "core/SystemLibrary.h"
#include "core/Waiting.h"
#include "trust/Der.h"
#include "trust/PeLayout.h"
#include "trust/SignatureContents.h"
#include "trust/SignerTrust.h"
#include "trust/Timestamp.h"

namespace {

// The signature check's functions, from WINTRUST.DLL and CRYPT32.DLL in the
// system folder: neither is among the DLLs that Windows always takes from
// there, so neither is imported the plain way, which would look in the
// updater's folder first.
struct CTrustApi {
    decltype(&::WinVerifyTrust) WinVerifyTrust;
    decltype(&::WTHelperProvDataFromStateData) WTHelperProvDataFromStateData;
    decltype(&::WTHelperGetProvSignerFromChain) WTHelperGetProvSignerFromChain;
    decltype(&::CertVerifyTimeValidity) CertVerifyTimeValidity;
    decltype(&::CertCreateCertificateContext) CertCreateCertificateContext;
    decltype(&::CertFreeCertificateContext) CertFreeCertificateContext;
    decltype(&::CryptVerifyCertificateSignatureEx) CryptVerifyCertificateSignatureEx;
    decltype(&::CryptHashCertificate2) CryptHashCertificate2;
    decltype(&::CertOpenStore) CertOpenStore;
    decltype(&::CertCloseStore) CertCloseStore;
    decltype(&::CertAddEncodedCertificateToStore) CertAddEncodedCertificateToStore;
    decltype(&::CertGetCertificateChain) CertGetCertificateChain;
    decltype(&::CertFreeCertificateChain) CertFreeCertificateChain;
    decltype(&::CryptImportPublicKeyInfoEx2) CryptImportPublicKeyInfoEx2;
    decltype(&::BCryptVerifySignature) BCryptVerifySignature;
    decltype(&::BCryptDestroyKey) BCryptDestroyKey;
};

bool LoadTrustApi(CTrustApi* api) {
    HMODULE wintrust = LoadSystemLibrary("wintrust.dll");
    HMODULE crypt32 = LoadSystemLibrary("crypt32.dll");
    HMODULE bcrypt = LoadSystemLibrary("bcrypt.dll");
    return ResolveFunction(wintrust, "WinVerifyTrust", &api->WinVerifyTrust) &&
           ResolveFunction(wintrust, "WTHelperProvDataFromStateData", &api->WTHelperProvDataFromStateData) &&
           ResolveFunction(wintrust, "WTHelperGetProvSignerFromChain", &api->WTHelperGetProvSignerFromChain) &&
           ResolveFunction(crypt32, "CertVerifyTimeValidity", &api->CertVerifyTimeValidity) &&
           ResolveFunction(crypt32, "CertCreateCertificateContext", &api->CertCreateCertificateContext) &&
           ResolveFunction(crypt32, "CertFreeCertificateContext", &api->CertFreeCertificateContext) &&
           ResolveFunction(crypt32, "CryptVerifyCertificateSignatureEx", &api->CryptVerifyCertificateSignatureEx) &&
           ResolveFunction(crypt32, "CryptHashCertificate2", &api->CryptHashCertificate2) &&
           ResolveFunction(crypt32, "CertOpenStore", &api->CertOpenStore) &&
           ResolveFunction(crypt32, "CertCloseStore", &api->CertCloseStore) &&
           ResolveFunction(crypt32, "CertAddEncodedCertificateToStore", &api->CertAddEncodedCertificateToStore) &&
           ResolveFunction(crypt32, "CertGetCertificateChain", &api->CertGetCertificateChain) &&
           ResolveFunction(crypt32, "CertFreeCertificateChain", &api->CertFreeCertificateChain) &&
           ResolveFunction(crypt32, "CryptImportPublicKeyInfoEx2", &api->CryptImportPublicKeyInfoEx2) &&
           ResolveFunction(bcrypt, "BCryptVerifySignature", &api->BCryptVerifySignature) &&
           ResolveFunction(bcrypt, "BCryptDestroyKey", &api->BCryptDestroyKey);
}

// Null when the functions cannot be had: then nothing is accepted.
const CTrustApi* TrustApi() {
    static CTrustApi api;
    static const bool loaded = LoadTrustApi(&api);
    return loaded ? &api : nullptr;
}

// The largest certificate table taken: signatures are a few KiB.
const uint32_t kMaxCertificateTable = 1024 * 1024;

bool ReadAt(HANDLE file, uint64_t offset, uint8_t* out, DWORD length) {
    OVERLAPPED at = {};  // whatever the file position
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, out, length, &got, &at) && got == length;
}

// Reads the held file's certificate table when its layout is exact: Windows
// accepts bytes behind it, or hidden in it by raised length fields, so the
// updater refuses them itself. Null, or the rule that refuses the file:
// "unsigned" for a program that names no table at all.
const char* ReadCertificateTable(HANDLE file, std::vector<uint8_t>* table) {
    static const char kLayout[] = "certificate table layout";
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size))
        return kLayout;
    uint8_t head[4096];
    const DWORD headLength = size.QuadPart < static_cast<LONGLONG>(sizeof head) ? static_cast<DWORD>(size.QuadPart)
                                                                                : static_cast<DWORD>(sizeof head);
    if (!ReadAt(file, 0, head, headLength))
        return kLayout;
    if (IsUnsignedPe(head, headLength))
        return "unsigned";
    uint32_t offset = 0, tableSize = 0;
    if (!CertificateTableEndsFile(head, headLength, static_cast<uint64_t>(size.QuadPart)) ||
        !FindCertificateTable(head, headLength, &offset, &tableSize) || tableSize > kMaxCertificateTable)
        return kLayout;
    table->resize(tableSize);
    return ReadAt(file, offset, table->data(), tableSize) ? nullptr : kLayout;
}

// What the check found, for its line in the log.
struct CheckReport {
    const char* rule = nullptr;  // why it was refused; null when accepted
    char ruleText[64] = "";      // a rule made here, with the system's result in it
    bool trustCalled = false;
    LONG trustResult = 0;
    bool revocationChecked = false;
    SignerRevocation revocation = REVOCATION_NO_CHAIN;
    uint32_t chainStatus = 0;
    uint32_t revocationMs = 0;
    size_t attributeCertificates = 0;
    std::string certificateSha256;
    std::string keySha256;
    const char* pin = "not_checked";
    bool timestamped = false;
    FILETIME timestamp = {};
};

void LogCheck(const char* fileName, const CheckReport& report) {
    CLogLine line = LogLine("signature");
    line.Text("file", fileName).Text("result", report.rule == nullptr ? "accepted" : "refused");
    if (report.rule != nullptr)
        line.Text("rule", report.rule);
    if (report.trustCalled)
        line.Hex("win_verify_trust", static_cast<uint32_t>(report.trustResult));
    if (report.revocationChecked) {
        line.Text("revocation", RevocationName(report.revocation)).Number("revocation_ms", report.revocationMs);
        if (report.revocation != REVOCATION_TIMED_OUT && report.revocation != REVOCATION_NO_CHAIN)
            line.Hex("chain_status", report.chainStatus);
    }
    if (report.attributeCertificates != 0)
        line.Number("timestamp_attribute_certificates", static_cast<int64_t>(report.attributeCertificates));
    if (!report.certificateSha256.empty())
        line.Text("signer_sha256", report.certificateSha256.c_str());
    if (!report.keySha256.empty())
        line.Text("key_sha256", report.keySha256.c_str());
    line.Text("pin", report.pin);
    char time[40] = "none";
    if (report.timestamped)
        FormatLogTime(report.timestamp, time, sizeof time);
    WriteLog(line.Text("timestamp", time));
}

// Whether the signer's certificate or its public key is pinned; notes both
// digests and which one matched.
bool SignerIsPinned(const CERT_CONTEXT* cert, const char* pins, CheckReport* report) {
    report->certificateSha256 = Sha256Hex(cert->pbCertEncoded, cert->cbCertEncoded);
    const uint8_t* spki = nullptr;
    size_t spkiLength = 0;
    if (FindSubjectPublicKeyInfo(cert->pbCertEncoded, cert->cbCertEncoded, &spki, &spkiLength))
        report->keySha256 = Sha256Hex(spki, spkiLength);
    const bool certificate = PinListHas(pins, report->certificateSha256);
    const bool key = !certificate && PinListHas(pins, report->keySha256);
    report->pin = certificate ? "certificate" : key ? "key" : "none";
    return certificate || key;
}

// The certificates of the chains that Windows built for the signer and its
// timestamps.
std::vector<CertificateBytes> ChainCertificates(const CRYPT_PROVIDER_SGNR& signer) {
    std::vector<CertificateBytes> out;
    auto add = [&out](const CRYPT_PROVIDER_CERT* chain, DWORD count) {
        for (DWORD i = 0; chain != nullptr && i < count; ++i)
            if (chain[i].pCert != nullptr)
                out.push_back({chain[i].pCert->pbCertEncoded, chain[i].pCert->cbCertEncoded});
    };
    add(signer.pasCertChain, signer.csCertChain);
    for (DWORD i = 0; signer.pasCounterSigners != nullptr && i < signer.csCounterSigners; ++i)
        add(signer.pasCounterSigners[i].pasCertChain, signer.pasCounterSigners[i].csCertChain);
    return out;
}

// Whether the signer has a timestamp and Windows trusted the chain of
// every timestamp it has.
bool TimestampTrusted(const CRYPT_PROVIDER_SGNR& signer) {
    if (signer.csCounterSigners == 0 || signer.pasCounterSigners == nullptr)
        return false;
    for (DWORD i = 0; i < signer.csCounterSigners; ++i) {
        const CRYPT_PROVIDER_SGNR& timestamp = signer.pasCounterSigners[i];
        if (timestamp.dwError != 0 || (timestamp.pChainContext != nullptr &&
                                       timestamp.pChainContext->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR))
            return false;
    }
    return true;
}

// data's digest by the algorithm, by the system's hash; false when it fails.
bool Digest(const CTrustApi& api, DigestAlgorithm algorithm, const uint8_t* data, size_t length, BYTE (&out)[64],
            DWORD* outLength) {
    static const wchar_t* const kNames[] = {L"SHA1", L"SHA256", L"SHA384", L"SHA512"};
    *outLength = sizeof out;
    return api.CryptHashCertificate2(kNames[algorithm], 0, nullptr, data, static_cast<DWORD>(length), out,
                                     outLength) != FALSE;
}

// Whether data's digest by the algorithm is expected.
bool DigestMatches(const CTrustApi& api, const DigestCheck& check) {
    BYTE digest[64];
    DWORD length = 0;
    return Digest(api, check.algorithm, check.data.data, check.data.length, digest, &length) &&
           length == check.expected.length && std::memcmp(digest, check.expected.data, length) == 0;
}

// An ECDSA signature over the signed attributes' digest, by the signer's
// key through CNG.
bool EcdsaVerifies(const CTrustApi& api, const CERT_CONTEXT* signer, const TimestampProof& proof) {
    BYTE digest[64];
    DWORD length = 0;
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!Digest(api, proof.signedDigest, proof.signedAttributes.data(), proof.signedAttributes.size(), digest,
                &length) ||
        !api.CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &signer->pCertInfo->SubjectPublicKeyInfo, 0, nullptr,
                                         &key))
        return false;
    const NTSTATUS status = api.BCryptVerifySignature(key,
                                                      nullptr,  // no padding for ECDSA
                                                      digest, length,
                                                      const_cast<PUCHAR>(proof.ecdsaSignature.data()),
                                                      static_cast<ULONG>(proof.ecdsaSignature.size()),
                                                      0);
    api.BCryptDestroyKey(key);
    return status == 0;
}

// Checks a timestamp as read: its digests, then its signature with its
// signer's public key, as the system checks a certificate's signature.
TimestampRule VerifyTimestamp(const CTrustApi& api, TimestampRule read, const TimestampProof& proof) {
    if (read != TIMESTAMP_OK)
        return read;
    for (size_t i = 0; i < proof.digestCount; ++i)
        if (!DigestMatches(api, proof.digests[i]))
            return TIMESTAMP_DIGEST;
    const CERT_CONTEXT* signer =
        api.CertCreateCertificateContext(X509_ASN_ENCODING, proof.signerCertificate.data,
                                         static_cast<DWORD>(proof.signerCertificate.length));
    if (signer == nullptr)
        return TIMESTAMP_NO_SIGNER_CERTIFICATE;
    CRYPT_DATA_BLOB signedContent = {static_cast<DWORD>(proof.signedContent.size()),
                                     const_cast<BYTE*>(proof.signedContent.data())};
    const bool verified = proof.ecdsa ? EcdsaVerifies(api, signer, proof)
                                      : api.CryptVerifyCertificateSignatureEx(
                                            0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_BLOB, &signedContent,
                                            CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT, const_cast<CERT_CONTEXT*>(signer), 0,
                                            nullptr) != FALSE;
    api.CertFreeCertificateContext(signer);
    return verified ? TIMESTAMP_OK : TIMESTAMP_SIGNATURE;
}

// Null when every timestamp the signature carries verifies, else the rule
// that refused one. The certificates that a verified countersignature's
// chain uses are added to used.
const char* VerifyTimestamps(const CTrustApi& api, const SignatureContents& contents,
                             std::vector<CertificateBytes>* used, CheckReport* report) {
    TimestampProof proof;
    if (contents.hasCountersignature) {
        const TimestampRule rule = VerifyTimestamp(api, ReadCountersignature(contents, &proof), proof);
        if (rule != TIMESTAMP_OK)
            return TimestampRuleName(rule);
        used->insert(used->end(), proof.usedCertificates.begin(), proof.usedCertificates.end());
    }
    if (contents.hasTimestampToken) {
        const TimestampRule rule = VerifyTimestamp(api, ReadTimestampToken(contents, &proof), proof);
        report->attributeCertificates = proof.attributeCertificates;
        if (rule != TIMESTAMP_OK)
            return TimestampRuleName(rule);
    }
    return nullptr;
}

// The signer's chain as the system builds it with revocation checked below
// its top: what it has cached, and what it can fetch within the bound. On a
// thread of its own, since fetching a revocation list may block; a check
// given up on goes on alone with its own copies.
class CRevocationCheck : public CBackgroundWork {
public:
    CRevocationCheck(const CTrustApi& api, const CERT_CONTEXT* signer, const SignatureContents& contents,
                     uint32_t limitMs)
        : api_(api), limitMs_(limitMs) {
        signer_ = api.CertCreateCertificateContext(X509_ASN_ENCODING, signer->pbCertEncoded, signer->cbCertEncoded);
        // The signature's own certificates, so that an issuer it carries
        // can vouch for a revocation list.
        carried_ = api.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        for (size_t i = 0; carried_ != nullptr && i < contents.certificateCount; ++i)
            api.CertAddEncodedCertificateToStore(carried_, X509_ASN_ENCODING, contents.certificates[i].data,
                                                 static_cast<DWORD>(contents.certificates[i].length),
                                                 CERT_STORE_ADD_ALWAYS, nullptr);
    }

    void Run() override {
        if (signer_ == nullptr)
            return;
        CERT_CHAIN_PARA para = {};
        para.cbSize = sizeof para;
        para.dwUrlRetrievalTimeout = limitMs_;
        const CERT_CHAIN_CONTEXT* chain = nullptr;
        if (!api_.CertGetCertificateChain(nullptr,  // the current user's chain engine
                                          signer_,
                                          nullptr,  // now
                                          carried_,
                                          &para,
                                          CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                              CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                                          nullptr,
                                          &chain))
            return;
        status = chain->TrustStatus.dwErrorStatus;
        if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
            const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
            certificates = simple.cElement;
            topSelfSigned = (simple.rgpElement[simple.cElement - 1]->TrustStatus.dwInfoStatus &
                             CERT_TRUST_IS_SELF_SIGNED) != 0;
        }
        api_.CertFreeCertificateChain(chain);
    }

    // Read once the wait has ended with WAIT_END_DONE.
    uint32_t status = 0;
    uint32_t certificates = 0;
    bool topSelfSigned = false;

private:
    ~CRevocationCheck() override {
        if (signer_ != nullptr)
            api_.CertFreeCertificateContext(signer_);
        if (carried_ != nullptr)
            api_.CertCloseStore(carried_, 0);
    }

    const CTrustApi& api_;
    const uint32_t limitMs_;
    const CERT_CONTEXT* signer_ = nullptr;
    HCERTSTORE carried_ = nullptr;
};

// Whether the signer is known revoked, within the connect limit: a list
// that cannot be had in time leaves it unknown, and the update goes on.
void CheckRevocation(const CTrustApi& api, const CERT_CONTEXT* signer, const SignatureContents& contents,
                     CheckReport* report) {
    const uint32_t limitMs = CONNECT_SECONDS * 1000u;
    CRevocationCheck* check = new CRevocationCheck(api, signer, contents, limitMs);
    report->revocationChecked = true;
    const DWORD start = GetTickCount();
    const WaitEnd end = RunAnswering(check, limitMs);
    report->revocationMs = GetTickCount() - start;
    if (end == WAIT_END_DONE) {
        report->chainStatus = check->status;
        report->revocation = RevocationOfChain(check->status, check->certificates, check->topSelfSigned);
    } else {
        report->revocation = REVOCATION_TIMED_OUT;
    }
    check->Release();
}

// The rule for a refusal of the system's signature check, with its result.
const char* RefusedBySystem(LONG status, CheckReport* report) {
    std::snprintf(report->ruleText, sizeof report->ruleText, "%s: 0x%08lx", kRefusedBySignatureCheck,
                  static_cast<unsigned long>(status));
    return report->ruleText;
}

// Null when the file is accepted, or the rule that refused it; the report
// gathers what the log tells.
const char* Check(HANDLE file, const char* fileName, const char* pins, CheckReport* report) {
    const CTrustApi* trust = TrustApi();
    if (trust == nullptr)
        return "signature check not available";
    std::vector<uint8_t> table;
    if (const char* refused = ReadCertificateTable(file, &table))
        return refused;
    const uint8_t* signature = nullptr;
    size_t signatureLength = 0;
    if (!FindSignature(table.data(), table.size(), &signature, &signatureLength))
        return "certificate table entry";
    SignatureContents contents;
    const SignatureRule rule = ReadSignatureContents(signature, signatureLength, &contents);
    if (rule != SIGNATURE_CONTENTS_OK)
        return SignatureRuleName(rule);
    // A timestamp counts only when the updater has verified it itself,
    // whatever Windows reports of it.
    std::vector<CertificateBytes> timestampCertificates;
    if (const char* refused = VerifyTimestamps(*trust, contents, &timestampCertificates, report))
        return refused;
    wchar_t widePath[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, fileName, -1, widePath, MAX_PATH) == 0)
        return "file name";

    WINTRUST_FILE_INFO fileInfo = {};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = widePath;
    fileInfo.hFile = file;  // the checked bytes are those of the held handle

    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = trust->WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    report->trustCalled = true;
    report->trustResult = status;

    // The pin is the trust anchor: the signer's own certificate, taken from
    // the verified signature, must be pinned, or its key.
    const char* refusal = status != 0 ? RefusedBySystem(status, report) : "no signer";
    CRYPT_PROVIDER_DATA* provider = trust->WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? trust->WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain != nullptr &&
        signer->pasCertChain[0].pCert != nullptr) {
        const CERT_CONTEXT* cert = signer->pasCertChain[0].pCert;
        SignerTimes times;
        times.validNow = trust->CertVerifyTimeValidity(nullptr, cert->pCertInfo) == 0;
        times.validAtTimestamp = trust->CertVerifyTimeValidity(&signer->sftVerifyAsOf, cert->pCertInfo) == 0;
        times.timestampTrusted = TimestampTrusted(*signer);
        report->timestamped = signer->csCounterSigners > 0;
        report->timestamp = signer->sftVerifyAsOf;
        const bool pinned = SignerIsPinned(cert, pins, report);
        // Every certificate that the signature carries must serve a chain:
        // an extra one is a place to hide bytes.
        std::vector<CertificateBytes> chains = ChainCertificates(*signer);
        chains.insert(chains.end(), timestampCertificates.begin(), timestampCertificates.end());
        refusal = !CarriedCertificatesAreUsed(contents, chains.data(), chains.size())
                      ? SignatureRuleName(SIGNATURE_UNUSED_CERTIFICATE)
                      : SignerRefusal(static_cast<uint32_t>(status), pinned, times);
        if (refusal == kRefusedBySignatureCheck)
            refusal = RefusedBySystem(status, report);
        // Revocation last, as it may ask the network: only an update that
        // would be accepted is worth the wait.
        if (refusal == nullptr) {
            CheckRevocation(*trust, cert, contents, report);
            if (report->revocation == REVOCATION_REVOKED)
                refusal = "signer certificate revoked";
        }
    }

    data.dwStateAction = WTD_STATEACTION_CLOSE;
    trust->WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return refusal;
}

}  // namespace

bool CVerifiedFile::Verify(const char* fileName) {
    handle_.Reset(CreateFileA(fileName,
                              GENERIC_READ,
                              FILE_SHARE_READ,  // no writer, no delete while held
                              nullptr,
                              OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (!handle_.IsSet()) {
        CheckReport report;
        report.rule = "cannot open the file";
        LogCheck(fileName, report);
        return false;
    }
    return VerifyWithPins(handle_.Get(), fileName, SIGNER_SHA256);
}

void CVerifiedFile::Close() { handle_.Reset(); }

bool CVerifiedFile::VerifyWithPins(HANDLE file, const char* fileName, const char* pins) {
    CheckReport report;
    report.rule = Check(file, fileName, pins, &report);
    LogCheck(fileName, report);
    return report.rule == nullptr;
}

