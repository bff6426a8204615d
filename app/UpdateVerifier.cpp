#include "app/UpdateVerifier.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>

#include "PatcherSettings.h"
#include "app/Der.h"
#include "app/PeLayout.h"
#include "app/SignerTrust.h"
#include "core/Sha256.h"
#include "core/SystemLibrary.h"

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
};

bool LoadTrustApi(CTrustApi* api) {
    HMODULE wintrust = LoadSystemLibrary("wintrust.dll");
    HMODULE crypt32 = LoadSystemLibrary("crypt32.dll");
    return ResolveFunction(wintrust, "WinVerifyTrust", &api->WinVerifyTrust) &&
           ResolveFunction(wintrust, "WTHelperProvDataFromStateData", &api->WTHelperProvDataFromStateData) &&
           ResolveFunction(wintrust, "WTHelperGetProvSignerFromChain", &api->WTHelperGetProvSignerFromChain) &&
           ResolveFunction(crypt32, "CertVerifyTimeValidity", &api->CertVerifyTimeValidity);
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

// Checks the layout of the held file's signature: Windows accepts bytes
// behind it, or hidden in its table by raised length fields, so the updater
// refuses them itself.
bool SignatureLayoutIsExact(HANDLE file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size))
        return false;
    uint8_t head[4096];
    const DWORD headLength = size.QuadPart < static_cast<LONGLONG>(sizeof head) ? static_cast<DWORD>(size.QuadPart)
                                                                                : static_cast<DWORD>(sizeof head);
    if (!ReadAt(file, 0, head, headLength))
        return false;
    uint32_t offset = 0, tableSize = 0;
    if (!CertificateTableEndsFile(head, headLength, static_cast<uint64_t>(size.QuadPart)) ||
        !FindCertificateTable(head, headLength, &offset, &tableSize) || tableSize > kMaxCertificateTable)
        return false;
    std::vector<uint8_t> table(tableSize);
    return ReadAt(file, offset, table.data(), tableSize) && CertificateTableIsExact(table.data(), table.size());
}

// Whether the signer's certificate or its public key is pinned.
bool SignerIsPinned(const CERT_CONTEXT* cert, const char* pins) {
    if (PinListHas(pins, Sha256Hex(cert->pbCertEncoded, cert->cbCertEncoded)))
        return true;
    const uint8_t* spki = nullptr;
    size_t spkiLength = 0;
    return FindSubjectPublicKeyInfo(cert->pbCertEncoded, cert->cbCertEncoded, &spki, &spkiLength) &&
           PinListHas(pins, Sha256Hex(spki, spkiLength));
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
    if (!handle_.IsSet())
        return false;
    return VerifyWithPins(handle_.Get(), fileName, SIGNER_SHA256);
}

void CVerifiedFile::Close() { handle_.Reset(); }

bool CVerifiedFile::VerifyWithPins(HANDLE file, const char* fileName, const char* pins) {
    const CTrustApi* trust = TrustApi();
    if (trust == nullptr || !SignatureLayoutIsExact(file))
        return false;
    wchar_t widePath[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, fileName, -1, widePath, MAX_PATH) == 0)
        return false;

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

    // The pin is the trust anchor: the signer's own certificate, taken from
    // the verified signature, must be pinned, or its key.
    bool accepted = false;
    CRYPT_PROVIDER_DATA* provider = trust->WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? trust->WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain != nullptr &&
        signer->pasCertChain[0].pCert != nullptr) {
        const CERT_CONTEXT* cert = signer->pasCertChain[0].pCert;
        // At the timestamp's time when there is one, else now.
        const bool timeValid = trust->CertVerifyTimeValidity(&signer->sftVerifyAsOf, cert->pCertInfo) == 0;
        accepted = AcceptSigner(static_cast<uint32_t>(status), SignerIsPinned(cert, pins), timeValid);
    }

    data.dwStateAction = WTD_STATEACTION_CLOSE;
    trust->WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return accepted;
}
