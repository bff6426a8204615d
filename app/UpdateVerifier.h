#pragma once

#include <windows.h>

// Opens a downloaded update program against writers and deleters and checks
// its Authenticode signature and its signer. The handle stays open until
// Close, so the file that was checked is the file that is started.
class CVerifiedFile {
public:
    CVerifiedFile() : handle_(INVALID_HANDLE_VALUE) {}
    ~CVerifiedFile() { Close(); }
    CVerifiedFile(const CVerifiedFile&) = delete;
    CVerifiedFile& operator=(const CVerifiedFile&) = delete;

    // True only when the signature verifies and its signer's certificate has
    // the pinned SHA-256 thumbprint (or, with none pinned, when Windows trusts
    // the signature fully).
    bool Verify(const char* fileName);
    void Close();

    // For a pinned thumbprint (lower-case hex; empty: none pinned).
    static bool VerifyWithPin(HANDLE file, const char* fileName, const char* pinnedSha256);

private:
    HANDLE handle_;
};
