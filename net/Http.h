#pragma once

#include <windows.h>
#include <winsock.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Codes.h"
#include "core/WaitLimits.h"
#include "net/Tls.h"
#include "net/Winsock.h"

class CHttp;

// A copy of the user's secret (a login's field, a request that carries
// it), scrubbed however the scope ends.
struct CScrubbed {
    std::string text;
    ~CScrubbed() {
        if (!text.empty())
            SecureZeroMemory(&text[0], text.size());
    }
};

// A login to the proxy on a tunnel's CONNECT, given to Connect: its rounds
// on the connection to the proxy, through ExchangeTunnelRound
// (proxy/ProxyLogin.h).
class CTunnelLogin {
public:
    // 0 once the proxy answered a CONNECT with anything but its 407 (the
    // tunnel's status then tells whether it let it through), else the code
    // the connection fails with.
    virtual int32_t LogInToTunnel(CHttp* connection) = 0;

protected:
    ~CTunnelLogin() {}
};

// One TCP connection to one server, on Windows Sockets 1.1, in TLS when
// asked (SetTls). Connect keeps the calling thread answering its messages
// while it resolves, connects and makes the TLS handshake (core/Waiting.h);
// sending and receiving block, bounded by the limits. Every refusal is
// thrown as EHttpException with a code of core/Codes.h.
class CHttp : private CTlsTransport {
public:
    enum { BLOCK_SIZE = 1024 };

    CHttp();
    ~CHttp();
    CHttp(const CHttp&) = delete;
    CHttp& operator=(const CHttp&) = delete;

    void SetServerName(const char* name);
    // Whether the server name and port name a proxy: then a dotted address
    // is taken as it stands, since the proxy's own name goes into no request.
    void SetNamesProxy(bool namesProxy) { namesProxy_ = namesProxy; }
    bool NamesProxy() const { return namesProxy_; }
    // The bounds of the waits (core/WaitLimits.h): the next Connect's
    // resolution and connection, each block (Receive then gives -1 and
    // ReceiveTimedOut() true), each login round; the download's time
    // rules. Set again before each route's Connect.
    void SetLimits(const WaitLimits& limits) { limits_ = limits; }
    const WaitLimits& Limits() const { return limits_; }
    // Before Connect: the connection is made in TLS, host the name sent to
    // the server and the one its certificate must carry; the handshake
    // and the certificate's check count within the connect limit (the
    // handshake past it: 6; failed: 21; the certificate refused: 22), and
    // the "tls" line of the log tells them. Empty: plain TCP.
    void SetTls(const std::string& host) { tlsHost_ = host; }
    const std::string& TlsHost() const { return tlsHost_; }
    // Before Connect, with the server name naming a proxy: a tunnel to
    // host and port through it (CONNECT), before TLS, within the connect
    // limit: the proxy's 407 is code 20 (TunnelChallenges() then holds
    // what it offered to log in with; the log's "proxy_challenge" line tells
    // it, before a login, and the "connect" line counts the connection as
    // made), any other refusal 10, and the "tunnel" line of the log tells it. Requests then go as to the server
    // itself.
    void SetTunnelTo(const std::string& host, int32_t port) {
        tunnelHost_ = host;
        tunnelPort_ = port;
    }
    bool Tunnels() const { return NamesProxy() && !tunnelHost_.empty(); }
    // Before Connect: the tunnel's CONNECT logs in with login's rounds,
    // each within the wait limit as a download's login; null: none. The
    // login must outlive Connect.
    void SetTunnelLogin(CTunnelLogin* login) { tunnelLogin_ = login; }
    const std::vector<std::string>& TunnelChallenges() const { return tunnelChallenges_; }

    // One round of a login to the proxy on this connection, on the window
    // thread: request sent, and its answer whole within the wait limit
    // while the window answers its messages; a 407 is read to its end by
    // its framing and dropped, so that the connection serves the next round.
    enum LoginRound {
        LOGIN_CHALLENGED,  // a 407, read to its end (or the connection's): its Proxy-Authenticate fields in challenges
        LOGIN_ANSWERED,    // any other answer: its status in the answer, its bytes so far in begun
        LOGIN_CLOSED,      // the connection ended or failed before the 407 was whole
        LOGIN_TOO_SLOW,    // the 407 not whole within the limit
    };
    struct RoundAnswer {
        std::vector<std::string> challenges;
        int32_t status = 0;
        std::string statusLine;
        std::string begun;  // what came, up to the header's bound and a block; empty when more did
    };
    LoginRound ExchangeRound(const std::string& request, uint32_t limitMs, RoundAnswer* answer);
    // The largest Proxy-Authorization value a request carries: the largest
    // token of a login (proxy/SspiLogin.cpp) in base64.
    enum { MAX_LOGIN_BYTES = 96 * 1024 };
    // A round of the tunnel's login: CONNECT with the Proxy-Authorization
    // field authorization, asking the proxy to keep the connection.
    LoginRound ExchangeTunnelRound(const std::string& authorization, std::vector<std::string>* challenges);
    void Startup();
    // Resolves the server's name and connects; writes the "connect" line of
    // the log either way.
    void Connect();
    void Disconnect();
    // For the ends of a download, where nothing can be done about an error.
    void DisconnectQuietly();
    int32_t Send(const char* text);
    char* Receive(int32_t& count);
    // Bounds the next receives to milliseconds (at least 1; 0 leaves the
    // bound as it is). On a connection made with a wait limit.
    void SetReceiveLimit(uint32_t milliseconds);
    // Receive on the window thread: waits at most limitMs for the socket to
    // have something, in short looks between which the thread answers its
    // messages; count -1 and ReceiveTimedOut() true past the limit.
    char* ReceiveAnswering(int32_t& count, uint32_t limitMs);
    // Whether the last Receive gave -1 because the wait limit ran out.
    bool ReceiveTimedOut() const { return receiveTimedOut_; }
    // Whether the last Receive gave -1 because a TLS connection ended
    // without the server's close_notify: whatever came, the response was
    // cut short.
    bool ReceiveEndedEarly() const { return tls_ != nullptr && tls_->Truncated(); }
    // The system's error number of the last failure (WSAGetLastError's,
    // GetLastError's; WSAETIMEDOUT for a wait past its limit), 0 when none
    // is known: the value of the exception thrown for it, and the log's
    // error field.
    uint32_t SystemError() const { return systemError_; }
    void NoteSystemError(uint32_t error) { systemError_ = error; }

    // The official name of the host entry that the last Connect resolved,
    // copied there because the socket library only lends the entry.
    const char* OfficialHostName() const { return officialName.c_str(); }

    int32_t port;
    int32_t connected;
    SOCKET socketHandle;  // 0: no socket held; the owner below closes it
    std::string serverName;
    char recvBuffer[BLOCK_SIZE];
    const hostent* hostEntry;  // what the last Connect resolved, or null
    int32_t wsaStarted;

private:
    void ConnectNow();
    // The TLS handshake and the certificate's check, within what the
    // connect limit leaves; writes the "tls" line.
    void SecureNow(uint32_t limitMs);
    // The CONNECT through the proxy; writes the "tunnel" line.
    void TunnelNow(uint32_t limitMs);
    // "host:port" of the tunnel, as CONNECT names it.
    std::string TunnelTarget() const { return tunnelHost_ + ":" + std::to_string(tunnelPort_); }
    // One CONNECT and its answer within limitMs; the status kept.
    LoginRound TunnelRound(const std::string& authorization, uint32_t limitMs, std::vector<std::string>* challenges);
    bool SendAll(const char* data, size_t length) override;
    int ReceiveSome(char* out, int capacity, uint32_t limitMs) override;
    void CloseSocket();
    // Connects within the connect limit, and bounds each receive by the
    // stall limit.
    bool ConnectWithin(SOCKET s, const sockaddr_in& address);
    // Throws code with its text and the system's error number.
    [[noreturn]] void Fail(int32_t code, uint32_t error);
    std::string officialName;
    WaitLimits limits_;
    bool receiveTimedOut_ = false;
    uint32_t systemError_ = 0;
    bool namesProxy_ = false;
    uint32_t receiveLimitMs_ = 0;  // the socket's receive time-out now
    // The resolved entry, copied from the resolving thread's.
    hostent entry_ = {};
    unsigned char entryAddress_[4] = {};
    char* entryAddresses_[2] = {};
    // What the last Connect found, for the log: the address it connected to
    // (0.0.0.0 before one was resolved) and how long each part took.
    char addressText_[16] = "0.0.0.0";
    uint32_t resolveMs_ = 0;
    uint32_t connectMs_ = 0;
    CSocket socket_;
    std::string tlsHost_;
    std::string tunnelHost_;
    int32_t tunnelPort_ = 0;
    CTunnelLogin* tunnelLogin_ = nullptr;
    std::vector<std::string> tunnelChallenges_;
    int32_t tunnelStatus_ = 0;
    std::string tunnelStatusLine_;
    bool tunnelChallenged_ = false;  // the last Connect's tunnel got a 407 before any login
    std::unique_ptr<CTls> tls_;
};
