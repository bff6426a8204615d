#pragma once

#include <windows.h>

#include "core/Handles.h"

// Opens a downloaded update program against writers and deleters and checks
// its Authenticode signature and its signer. The handle stays open until
// Close, so the file that was checked is the file that is started.
class CVerifiedFile {
public:
    CVerifiedFile() {}
    CVerifiedFile(const CVerifiedFile&) = delete;
    CVerifiedFile& operator=(const CVerifiedFile&) = delete;

    // True only when the signature's layout is exact, it carries nothing
    // beyond one signer, its timestamps and the certificates of their
    // chains, it verifies, its signer's certificate or public key is pinned
    // and was valid when it signed, and that certificate is not known
    // revoked. The revocation check waits, answering the window, for at
    // most the connect limit.
    bool Verify(const char* fileName);
    void Close();

    // pins: SHA-256 digests in lower-case hex, separated by ',' or ';'.
    // Writes the "signature" line of the log: the check's result, what was
    // learnt of revocation, the signer's digests, the pin that matched, the
    // timestamp's time, or the rule that refused it.
    static bool VerifyWithPins(HANDLE file, const char* fileName, const char* pins);

private:
    CFileHandle handle_;
};
