#include "app/UpdateVerifier.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cctype>
#include <string>

#include "PatcherSettings.h"
#include "app/PeLayout.h"
#include "core/Sha256.h"

namespace {

std::string Lower(const char* text) {
    std::string out;
    for (; *text != '\0'; ++text)
        if (*text != ':' && *text != ' ')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
    return out;
}

// Reads the head of the held file and checks that nothing follows its
// signature: Windows accepts such bytes unless a registry switch says
// otherwise, so the updater refuses them itself.
bool NothingBehindTheSignature(HANDLE file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size))
        return false;
    uint8_t head[4096];
    DWORD got = 0;
    OVERLAPPED at = {};  // from offset 0, whatever the file position
    if (!ReadFile(file, head, sizeof head, &got, &at))
        return false;
    return CertificateTableEndsFile(head, got, static_cast<uint64_t>(size.QuadPart));
}

}  // namespace

bool CVerifiedFile::Verify(const char* fileName) {
    Close();
    handle_ = CreateFileA(fileName,
                          GENERIC_READ,
                          FILE_SHARE_READ,  // no writer, no delete while held
                          nullptr,
                          OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    if (handle_ == INVALID_HANDLE_VALUE)
        return false;
    return VerifyWithPin(handle_, fileName, SIGNER_SHA256);
}

void CVerifiedFile::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

bool CVerifiedFile::VerifyWithPin(HANDLE file, const char* fileName, const char* pinnedSha256) {
    if (!NothingBehindTheSignature(file))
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
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    const std::string pin = Lower(pinnedSha256);
    bool accepted = false;
    if (pin.empty()) {
        accepted = status == ERROR_SUCCESS;
    } else if (status == ERROR_SUCCESS || status == static_cast<LONG>(CERT_E_UNTRUSTEDROOT)) {
        // The pin is the trust anchor: the signer's own certificate, taken
        // from the verified signature, must be the pinned one.
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain != nullptr &&
            signer->pasCertChain[0].pCert != nullptr) {
            const CERT_CONTEXT* cert = signer->pasCertChain[0].pCert;
            accepted = Sha256Hex(cert->pbCertEncoded, cert->cbCertEncoded) == pin;
        }
    }

    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return accepted;
}
