#pragma once

// A login by Negotiate or NTLM with the logged-on user's own credentials,
// through the Security Support Provider Interface (SECUR32.DLL, loaded from
// the system folder): no identity is given, so the package takes the
// user's, as every Windows program's login to a proxy does.

#include <cstdint>
#include <string>

class CSspiLogin {
public:
    CSspiLogin() = default;
    ~CSspiLogin();
    CSspiLogin(const CSspiLogin&) = delete;
    CSspiLogin& operator=(const CSspiLogin&) = delete;

    // Acquires the user's credentials for scheme (PROXY_SCHEME_NEGOTIATE or
    // PROXY_SCHEME_NTLM) and makes the first token, for the service
    // "HTTP/<host>". False when the package cannot start a login (no
    // ticket, no such package): Status() says why.
    bool Begin(uint32_t scheme, const std::string& host, std::string* token);
    // The proxy's challenge in, the answer out (maybe empty when the login
    // is already complete).
    bool Next(const std::string& challenge, std::string* token);
    // Whether the last token made was the package's last: the request that
    // carries it is the ordinary one.
    bool Complete() const { return complete_; }
    // The last SECURITY_STATUS, for the log.
    long Status() const { return status_; }

private:
    bool Step(const std::string* challenge, std::string* token);
    void Reset();

    bool haveCredentials_ = false;
    bool haveContext_ = false;
    bool complete_ = false;
    long status_ = 0;
    std::string target_;
    // The package's handles (CredHandle, CtxtHandle), opaque here.
    uintptr_t credentials_[2] = {};
    uintptr_t context_[2] = {};
};
