#pragma once

// The login to a proxy that answered a download with 407: the strongest
// scheme it offers that the updater can use (Negotiate, then NTLM, with the
// logged-on user's own credentials; then Basic, with a login the user
// stored for that proxy), given to the download again on a new connection
// to that proxy alone: on the download's request, or on the CONNECT of a
// tunnel through it.

#include <cstdint>
#include <string>

#include "net/HttpGet.h"

class CSspiStepWork;

class CProxyLogin final : public CTunnelLogin {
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
    // none can be used, and the 407 stands. Each step of the package (a
    // Kerberos token may have to be asked of the domain) runs on a thread
    // of its own for at most waitMs while the window answers; one that
    // takes longer counts as one that cannot start.
    bool Choose(uint32_t offered, const std::string& host, int32_t port, uint32_t waitMs);
    // Whether the download is connected to this login's proxy.
    bool IsFor(const CHttpGet& download) const;
    // On the download connected to the proxy, before Get: Basic's field,
    // or Negotiate's or NTLM's rounds, up to the last token, which Get's
    // ordinary request carries. 0, or the code the download fails with:
    // 20 when the proxy refuses a round or closes the connection in the
    // middle, 18 when a round's answer does not come within the wait limit.
    int32_t LogIn(CHttpGet* download);
    // The same on the tunnel's CONNECTs, in Connect (CHttp::SetTunnelLogin):
    // every token, the last one too, goes on a CONNECT of its own; 0 once
    // the proxy answered one with anything but its 407.
    int32_t LogInToTunnel(CHttp* connection) override;
    // The "proxy_login" line: what was offered, used and how it went, and
    // the proxy's verdict on the login ("accepted", "refused", "no_answer";
    // null: none given).
    void WriteLogLine(const char* verdict) const;

private:
    int32_t Fail(int32_t code);
    // The rounds, on the download's request (download) or on the tunnel's
    // CONNECT (download null).
    int32_t Rounds(CHttp* connection, CHttpGet* download);

    std::string host_;
    int32_t port_ = 0;
    uint32_t offered_ = 0;
    uint32_t scheme_ = 0;  // the one used; 0: none
    std::string credential_;  // where Basic's login came from
    std::string basic_;       // Basic's field value
    // Runs the package's steps; the login holds one reference.
    CSspiStepWork* sspi_ = nullptr;
    uint32_t waitMs_ = 0;
    long sspiStatus_ = 0;
    bool sspiTimedOut_ = false;
    bool challengeCut_ = false;  // a 407 whose challenge field was too long to read
    int rounds_ = 0;
    int32_t code_ = 0;
    bool tried_ = false;  // LogIn ran
};
