#pragma once

// The login to a proxy that answered a download with 407: the strongest
// scheme it offers that the updater can use (Negotiate, then NTLM, with the
// logged-on user's own credentials; then Basic, with a login the user
// stored for that proxy), given to the download again on a new connection
// to that proxy alone.

#include <cstdint>
#include <memory>
#include <string>

#include "net/HttpGet.h"
#include "net/SspiLogin.h"

class CProxyLogin {
public:
    // The most rounds of a Negotiate or NTLM handshake: requests that carry
    // a token, the ordinary one with the last token among them.
    enum { MAX_ROUNDS = 4 };

    CProxyLogin() = default;
    ~CProxyLogin();
    CProxyLogin(const CProxyLogin&) = delete;
    CProxyLogin& operator=(const CProxyLogin&) = delete;

    // Chooses for the proxy at host:port among the offered schemes (bits of
    // ProxyScheme): Negotiate or NTLM when the package can start a login
    // with the user's credentials, Basic when a login is stored. False:
    // none can be used, and the 407 stands.
    bool Choose(uint32_t offered, const std::string& host, int32_t port);
    // Whether the download is connected to this login's proxy.
    bool IsFor(const CHttpGet& download) const;
    // On the download connected to the proxy, before Get: Basic's field,
    // or Negotiate's or NTLM's rounds, up to the last token, which Get's
    // ordinary request carries. 0, or the code the download fails with:
    // 20 when the proxy refuses a round or closes the connection in the
    // middle, 18 when a round's answer does not come within the wait limit.
    int32_t LogIn(CHttpGet* download);
    // The "proxy_login" line: what was offered, used and how it went.
    void WriteLogLine() const;

private:
    int32_t Fail(int32_t code);

    std::string host_;
    int32_t port_ = 0;
    uint32_t offered_ = 0;
    uint32_t scheme_ = 0;  // the one used; 0: none
    std::string credential_;  // where Basic's login came from
    std::string basic_;       // Basic's field value
    std::unique_ptr<CSspiLogin> sspi_;
    std::string token_;  // the package's first token, made by Choose
    long sspiStatus_ = 0;
    int rounds_ = 0;
    int32_t code_ = 0;
    bool tried_ = false;  // LogIn ran
};
