#include "net/Http.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Waiting.h"
#include "net/HttpResponse.h"

namespace {

// A proxy's 407 during a login is read to its end and dropped: its body is
// an error page of a few KiB.
const uint64_t kMaxLoginAnswerBody = 64 * 1024;

class CDropSink : public IBodySink {
public:
    bool Write(const uint8_t*, size_t) override { return true; }
};


// How long the window thread may spend in one look at a connection being
// made, or at one that a proxy's answer is awaited on, before it answers its
// messages again.
const uint32_t kConnectSliceMs = 20;

// A name's resolution, on a thread of its own: the socket library's call
// has no bound, and the entry it lends belongs to the calling thread, so
// what is needed of it is copied there.
class CResolveWork : public CBackgroundWork {
public:
    CResolveWork(const std::string& name, unsigned long dotted) : name_(name), dotted_(dotted) {}

    void Run() override {
        const CWinsock* ws = Winsock();
        const hostent* entry = dotted_ != INADDR_NONE
                                   ? ws->gethostbyaddr(reinterpret_cast<const char*>(&dotted_), 4, AF_INET)
                                   : ws->gethostbyname(name_.c_str());
        // An entry without a usable 4-byte address also counts as not found, but with error 0: the
        // lookup itself did not fail, so the library's last error would tell of something else.
        if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr ||
            entry->h_length < 4) {
            error = entry == nullptr ? static_cast<uint32_t>(ws->WSAGetLastError()) : 0;
            return;
        }
        officialName = entry->h_name != nullptr ? entry->h_name : "";
        std::memcpy(address, entry->h_addr_list[0], 4);
        // Set last, so that an exception from copying the name, which the work thread swallows,
        // leaves the result as not found.
        found = true;
    }

    bool found = false;
    uint32_t error = 0;  // the socket library's, when the name was not found
    std::string officialName;
    unsigned char address[4] = {};

private:
    // A copy, because after a wait that gave up the thread may still read it when the connection
    // object is gone.
    const std::string name_;
    const unsigned long dotted_;
};

// Splits the time because tv_usec holds only the part below a second: 1500 ms becomes 1 s and
// 500000 microseconds.
timeval Timeval(uint32_t milliseconds) {
    timeval t;
    t.tv_sec = static_cast<long>(milliseconds / 1000);
    t.tv_usec = static_cast<long>(milliseconds % 1000 * 1000);
    return t;
}

// FD_ISSET without the socket library's import.
bool InSet(SOCKET s, const fd_set& set) {
    // Windows keeps an fd_set as a counted array of sockets, so membership is found by walking it.
    for (u_int i = 0; i < set.fd_count; ++i)
        if (set.fd_array[i] == s)
            return true;
    return false;
}

// Looks at the socket for at most limitMs, in short slices between which
// the window thread answers its messages: for a connection being made
// (writable, or in failed, where Windows tells a refusal) or for something
// to receive (in ready). Returns the last look's answer from select, with
// the sets as it left them: 0 when the limit passed or the window was
// closed.
int SelectAnswering(SOCKET s, bool connecting, uint32_t limitMs, fd_set* ready, fd_set* failed) {
    const CWinsock* ws = Winsock();
    int answer = 0;
    LookAnswering(limitMs, kConnectSliceMs, [&](uint32_t ms) {
        FD_ZERO(ready);
        FD_ZERO(failed);
        FD_SET(s, ready);
        FD_SET(s, failed);
        timeval slice = Timeval(ms);
        answer = connecting ? ws->select(0, nullptr, ready, failed, &slice) : ws->select(0, ready, nullptr, nullptr, &slice);
        return answer != 0;
    });
    return answer;
}

}  // namespace

CHttp::CHttp()
    : port(0), connected(0), socketHandle(0), hostEntry(nullptr), wsaStarted(0) {}

CHttp::~CHttp() {
    if (socketHandle != 0)
        DisconnectQuietly();
    // Each successful WSAStartup needs one WSACleanup, and the socket has to be closed before it;
    // wsaStarted keeps the pair one to one.
    if (wsaStarted == 1) {
        Winsock()->WSACleanup();  // started, so the library is there
        wsaStarted = 0;
    }
}

void CHttp::SetServerName(const char* name) { serverName = name; }

void CHttp::Startup() {
    if (wsaStarted == 1)
        return;
    // Without the library there is nothing to start.
    const CWinsock* ws = Winsock();
    if (ws == nullptr)
        Fail(HTTP_ERR_STARTUP, GetLastError());
    WSADATA data;
    // WSAStartup returns its error itself; WSAGetLastError cannot be relied on until the library
    // has started.
    if (const int started = ws->WSAStartup(MAKEWORD(1, 1), &data))
        Fail(HTTP_ERR_STARTUP, static_cast<uint32_t>(started));
    wsaStarted = 1;
}

// Drops the TLS session before the socket it ran over. It leaves connected alone, so a caller that
// closes an established connection must clear that too.
void CHttp::CloseSocket() {
    tls_.reset();
    socket_.Reset();
    socketHandle = 0;
}

// The destructor calls this, and an exception leaving a destructor would end the process.
void CHttp::DisconnectQuietly() {
    try {
        Disconnect();
    } catch (const EBaseException&) {
    }
}

// Always throws, so the lines after a call run only when nothing failed. Anything to be closed or
// released must be dealt with before the call.
void CHttp::Fail(int32_t code, uint32_t error) {
    systemError_ = error;
    throw EHttpException(code, HttpErrorText(code), static_cast<int32_t>(error));
}

void CHttp::Connect() {
    int32_t code = 0, value = 0;
    const char* text = nullptr;
    resolveMs_ = connectMs_ = 0;
    tunnelChallenged_ = false;
    std::snprintf(addressText_, sizeof addressText_, "0.0.0.0");
    try {
        ConnectNow();
    } catch (const EHttpException& e) {
        code = e.code;
        text = e.message;
        value = e.value;
    }
    CLogLine line = LogLine("connect");
    line.Text("server", serverName.c_str())
        .Number("port", port)
        .Text("route", namesProxy_ ? "proxy" : "direct")
        .Text("address", addressText_);
    if (hostEntry != nullptr)
        line.Text("host", officialName.c_str());
    // The connection itself was made where the tunnel was only challenged.
    const bool made = code == 0 || tunnelChallenged_;
    line.Number("resolve_ms", resolveMs_).Number("connect_ms", connectMs_).Number("code", made ? 0 : code);
    if (!made)
        line.Text("text", text);
    if (!made && value != 0)
        line.Number("error", static_cast<uint32_t>(value));
    WriteLog(line);
    if (text != nullptr)
        throw EHttpException(code, text, value);
}

void CHttp::ConnectNow() {
    if (wsaStarted == 0)
        Startup();
    if (connected == 1)
        throw EHttpException(HTTP_ERR_ALREADY, HttpErrorText(HTTP_ERR_ALREADY), 0);
    if (port == 0)
        throw EHttpException(HTTP_ERR_PORT, HttpErrorText(HTTP_ERR_PORT), 0);
    if (serverName.empty())
        throw EHttpException(HTTP_ERR_SERVER_NAME, HttpErrorText(HTTP_ERR_SERVER_NAME), 0);

    systemError_ = 0;
    SOCKET s = Winsock()->socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        Fail(HTTP_ERR_SOCKET, static_cast<uint32_t>(Winsock()->WSAGetLastError()));
    socket_.Reset(s);
    socketHandle = s;

    // A dotted address of the server is accepted only with a host entry of
    // its own, found by reverse resolution; a proxy's needs none.
    const DWORD resolveStart = GetTickCount();
    const unsigned long dotted = Winsock()->inet_addr(serverName.c_str());
    unsigned char to[4];
    if (dotted != INADDR_NONE && namesProxy_) {
        hostEntry = nullptr;
        officialName = serverName;
        std::memcpy(to, &dotted, 4);
    } else {
        // Past its limit the resolution is left to end alone: the name
        // counts as not resolved.
        hostEntry = nullptr;
        CResolveWork* work = new (std::nothrow) CResolveWork(serverName, dotted);
        if (work == nullptr) {
            CloseSocket();
            Fail(HTTP_ERR_RESOLVE, ERROR_NOT_ENOUGH_MEMORY);
        }
        const bool done = RunAnswering(work, limits_.ResolveBound()) == WAIT_END_DONE;
        const bool found = done && work->found;
        const uint32_t error = done ? work->error : static_cast<uint32_t>(WSAETIMEDOUT);
        if (found) {
            officialName = work->officialName;
            std::memcpy(to, work->address, 4);
        }
        work->Release();
        resolveMs_ = GetTickCount() - resolveStart;
        if (!found) {
            CloseSocket();
            Fail(HTTP_ERR_RESOLVE, error);
        }
        std::memcpy(entryAddress_, to, 4);
        entryAddresses_[0] = reinterpret_cast<char*>(entryAddress_);
        entryAddresses_[1] = nullptr;
        entry_.h_name = const_cast<char*>(officialName.c_str());
        entry_.h_aliases = nullptr;
        entry_.h_addrtype = AF_INET;
        entry_.h_length = 4;
        entry_.h_addr_list = entryAddresses_;
        hostEntry = &entry_;
    }
    std::snprintf(addressText_, sizeof addressText_, "%u.%u.%u.%u", to[0], to[1], to[2], to[3]);

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = Winsock()->htons(static_cast<u_short>(port & 0xFFFF));
    std::memcpy(&address.sin_addr, to, 4);
    const DWORD connectStart = GetTickCount();
    const bool made = ConnectWithin(socketHandle, address);
    connectMs_ = GetTickCount() - connectStart;
    if (!made) {
        const uint32_t error = systemError_;
        CloseSocket();
        Fail(HTTP_ERR_CONNECT, error);
    }
    connected = 1;
    const uint32_t limitMs = limits_.ConnectBound();
    const DWORD secureStart = GetTickCount();
    if (Tunnels())
        TunnelNow(connectMs_ < limitMs ? limitMs - connectMs_ : 1);
    if (!tlsHost_.empty()) {
        // A login's rounds have bounds of their own; the handshake gets what
        // the connection left.
        const uint32_t used = connectMs_ + (Tunnels() && tunnelLogin_ != nullptr ? 0 : GetTickCount() - secureStart);
        SecureNow(used < limitMs ? limitMs - used : 1);
    }
}

CHttp::LoginRound CHttp::ExchangeRound(const std::string& request, uint32_t limitMs, RoundAnswer* answer) {
    try {
        Send(request.c_str());
    } catch (const EHttpException&) {
        return LOGIN_CLOSED;
    }
    CDropSink drop;
    CHttpResponseDecoder decoder(drop, kMaxLoginAnswerBody);
    decoder.ReadBodyOfStatus(407);
    // What came, for an answer that is not a 407: the decoder decides by
    // the end of the header, so no more than that and a block is needed.
    std::string& raw = answer->begun;
    raw.clear();
    bool rawWhole = true;
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD passed = GetTickCount() - start;
        if (passed >= limitMs)
            return LOGIN_TOO_SLOW;
        int32_t count = 0;
        const char* block = nullptr;
        try {
            block = ReceiveAnswering(count, limitMs - passed);
        } catch (const EHttpException&) {
            return LOGIN_CLOSED;
        }
        if (count < 0 && ReceiveTimedOut())
            return LOGIN_TOO_SLOW;
        // A 407 whose header came whole and whose connection then ended
        // (the end of a body framed by the close, or one cut short): what
        // it offered stands, and the next round needs a new connection.
        if (count == 0 && decoder.StatusCode() == 407) {
            answer->challenges = decoder.ProxyChallenges();
            return LOGIN_CHALLENGED;
        }
        if (count <= 0)
            return LOGIN_CLOSED;
        if (raw.size() + static_cast<size_t>(count) <= CHttpResponseDecoder::MAX_HEADER_BYTES + BLOCK_SIZE)
            raw.append(block, static_cast<size_t>(count));
        else
            rawWhole = false;
        const int32_t rc = decoder.Feed(reinterpret_cast<const uint8_t*>(block), static_cast<size_t>(count));
        answer->status = decoder.StatusCode();
        answer->statusLine = decoder.StatusLine();
        if (rc != 0 || (answer->status >= 200 && answer->status != 407)) {
            if (rawWhole && (rc == 0 || rc == HTTP_ERR_STATUS || rc == HTTP_ERR_BAD_HEADER))
                return LOGIN_ANSWERED;
            raw.clear();
            return LOGIN_CLOSED;  // a 407 too large or not decodable
        }
        if (decoder.Complete()) {
            answer->challenges = decoder.ProxyChallenges();
            return LOGIN_CHALLENGED;
        }
    }
}

CHttp::LoginRound CHttp::TunnelRound(const std::string& authorization, uint32_t limitMs,
                                     std::vector<std::string>* challenges) {
    const std::string target = TunnelTarget();
    if (authorization.size() > MAX_LOGIN_BYTES)
        return LOGIN_CLOSED;
    // Made in one piece, so that no copy of a login is left behind by the
    // string's growing.
    CScrubbed request;
    request.text.reserve(2 * target.size() + authorization.size() + 96);
    request.text.append("CONNECT ").append(target).append(" HTTP/1.1\r\nHost: ").append(target).append("\r\n");
    if (!authorization.empty())
        request.text.append("Proxy-Authorization: ")
            .append(authorization)
            .append("\r\nProxy-Connection: keep-alive\r\n");
    request.text.append("\r\n");
    RoundAnswer answer;
    const LoginRound round = ExchangeRound(request.text, limitMs, &answer);
    tunnelStatus_ = answer.status;
    tunnelStatusLine_ = answer.statusLine;
    if (round == LOGIN_CHALLENGED)
        challenges->swap(answer.challenges);
    return round;
}

CHttp::LoginRound CHttp::ExchangeTunnelRound(const std::string& authorization, std::vector<std::string>* challenges) {
    return TunnelRound(authorization, limits_.RoundBound(), challenges);
}

void CHttp::TunnelNow(uint32_t limitMs) {
    const DWORD start = GetTickCount();
    tunnelStatus_ = 0;
    tunnelStatusLine_.clear();
    tunnelChallenges_.clear();
    int32_t code = 0;
    if (tunnelLogin_ != nullptr) {
        code = tunnelLogin_->LogInToTunnel(this);
    } else {
        // A tunnel's 200 has no body, and nothing comes behind it before
        // the TLS handshake's first message has gone.
        const LoginRound round = TunnelRound(std::string(), limitMs, &tunnelChallenges_);
        code = round == LOGIN_TOO_SLOW ? HTTP_ERR_CONNECT : round == LOGIN_CLOSED ? HTTP_ERR_STATUS : 0;
    }
    if (code == 0)
        code = tunnelStatus_ == 200 ? 0 : tunnelStatus_ == 407 ? HTTP_ERR_PROXY_AUTH : HTTP_ERR_STATUS;
    const std::string target = TunnelTarget();
    // A 407 before any login is the proxy's challenge, which a login may yet
    // answer: its own line, no failure (the download's line tells one that
    // stands).
    tunnelChallenged_ = code == HTTP_ERR_PROXY_AUTH && tunnelLogin_ == nullptr;
    CLogLine line = LogLine(tunnelChallenged_ ? "proxy_challenge" : "tunnel");
    line.Text("proxy", (serverName + ":" + std::to_string(port)).c_str())
        .Text("target", target.c_str())
        .Text("status", tunnelStatusLine_.c_str())
        .Number("ms", GetTickCount() - start);
    if (!tunnelChallenged_)
        line.Number("code", code);
    WriteLog(line);
    if (code != 0) {
        const uint32_t error = code == HTTP_ERR_CONNECT || code == HTTP_ERR_STALLED ? static_cast<uint32_t>(WSAETIMEDOUT) : 0;
        CloseSocket();
        connected = 0;
        Fail(code, error);
    }
}

void CHttp::SecureNow(uint32_t limitMs) {
    tls_.reset(new CTls());
    CTls::Result result = tls_->Handshake(*this, tlsHost_, limitMs);
    const uint32_t handshakeMs = tls_->GetReport().handshakeMs;
    if (result == CTls::TLS_OK)
        result = tls_->CheckServer(tlsHost_, handshakeMs < limitMs ? limitMs - handshakeMs : 1);
    const CTls::Report report = tls_->GetReport();
    const int32_t code = result == CTls::TLS_OK          ? 0
                         : result == CTls::TLS_TIMED_OUT ? HTTP_ERR_CONNECT
                         : result == CTls::TLS_FAILED    ? HTTP_ERR_TLS
                                                         : HTTP_ERR_CERTIFICATE;
    const uint32_t error = result == CTls::TLS_TIMED_OUT  ? static_cast<uint32_t>(WSAETIMEDOUT)
                           : result == CTls::TLS_FAILED   ? static_cast<uint32_t>(report.status)
                           : result == CTls::TLS_UNTRUSTED ? report.policyStatus
                                                           : 0;
    CLogLine line = LogLine("tls");
    line.Text("server", tlsHost_.c_str()).Text("protocol", report.protocol.c_str()).Text("credentials", report.credentials);
    if (!report.cipher.empty())
        line.Text("cipher", report.cipher.c_str());
    if (!report.sha256.empty())
        line.Text("subject", report.subject.c_str())
            .Text("issuer", report.issuer.c_str())
            .Text("not_before", report.notBefore.c_str())
            .Text("not_after", report.notAfter.c_str())
            .Text("sha256", report.sha256.c_str())
            .Hex("chain_status", report.chainStatus)
            .Text("revocation", (report.chainStatus & CERT_TRUST_IS_REVOKED) ? "revoked"
                                : (report.chainStatus & (CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                                         CERT_TRUST_IS_OFFLINE_REVOCATION))
                                    ? "unknown"
                                    : "not_revoked");
    line.Number("handshake_ms", report.handshakeMs).Number("code", code);
    if (code != 0)
        line.Text("text", HttpErrorText(code)).Hex("error", error);
    WriteLog(line);
    if (code != 0) {
        CloseSocket();
        connected = 0;
        Fail(code, error);
    }
}

// send may take only part of a block: if it takes 200 of 300 bytes, the loop goes on with the last
// 100. On false, some of the data may already have gone out.
bool CHttp::SendAll(const char* data, size_t length) {
    while (length > 0) {
        const int sent = Winsock()->send(socketHandle, data, static_cast<int>(length), 0);
        if (sent <= 0) {
            systemError_ = static_cast<uint32_t>(Winsock()->WSAGetLastError());
            return false;
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Returns the bytes received, 0 at an orderly end, or a negative count on failure, with
// receiveTimedOut_ telling a timeout from other errors. A limit of 0 skips the answering wait and
// goes straight to recv, which then blocks up to the socket's own receive timeout, if one is set.
int CHttp::ReceiveSome(char* out, int capacity, uint32_t limitMs) {
    if (limitMs != 0) {
        fd_set readable, unused;
        // A window closed during the wait also gives 0 and so reads as a timeout. A failed select
        // goes on to recv, which reports the error.
        if (SelectAnswering(socketHandle, false, limitMs, &readable, &unused) == 0) {
            receiveTimedOut_ = true;
            systemError_ = WSAETIMEDOUT;
            return -1;
        }
    }
    const int count = Winsock()->recv(socketHandle, out, capacity, 0);
    const int error = count < 0 ? Winsock()->WSAGetLastError() : 0;
    receiveTimedOut_ = error == WSAETIMEDOUT;
    if (count < 0)
        systemError_ = static_cast<uint32_t>(error);
    return count;
}

// A connection that is neither made nor refused within its limit (a server
// or firewall that drops the request) fails like a refused one. The socket
// waits without blocking only while it connects, looked at in short slices
// between which the thread answers its messages.
bool CHttp::ConnectWithin(SOCKET s, const sockaddr_in& address) {
    const CWinsock* ws = Winsock();
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&address);
    if (limits_.stallMs == 0) {
        if (ws->connect(s, to, sizeof address) == 0)
            return true;
        systemError_ = static_cast<uint32_t>(ws->WSAGetLastError());
        return false;
    }
    u_long nonBlocking = 1;
    if (ws->ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        systemError_ = static_cast<uint32_t>(ws->WSAGetLastError());
        return false;
    }
    bool connectedNow = ws->connect(s, to, sizeof address) == 0;
    const int connectError = connectedNow ? 0 : ws->WSAGetLastError();
    if (!connectedNow && connectError != WSAEWOULDBLOCK) {
        systemError_ = static_cast<uint32_t>(connectError);
    } else if (!connectedNow) {
        // Past the limit without an answer: timed out, as Windows says it.
        systemError_ = WSAETIMEDOUT;
        fd_set writable, failed;
        const int ready = SelectAnswering(s, true, limits_.ConnectBound(), &writable, &failed);
        if (ready != 0) {
            connectedNow = ready > 0 && InSet(s, writable) && !InSet(s, failed);
            int error = 0;
            int size = sizeof error;
            if (ready < 0)
                systemError_ = static_cast<uint32_t>(ws->WSAGetLastError());
            else if (!connectedNow &&
                     ws->getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0)
                systemError_ = static_cast<uint32_t>(error);  // refused: WSAECONNREFUSED
            else
                systemError_ = 0;
        }
    }
    u_long blocking = 0;
    if (!connectedNow || ws->ioctlsocket(s, FIONBIO, &blocking) != 0)
        return false;
    // Each receive waits no longer than the limit either; a connection that
    // cannot promise that is not taken. (A select before each receive would
    // bound it too, but under Wine it turns a reset into an orderly end.)
    const DWORD receiveLimit = limits_.stallMs;
    if (ws->setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receiveLimit),
                       sizeof receiveLimit) != 0)
        return false;
    receiveLimitMs_ = receiveLimit;
    return true;
}

// Changes the timeout only on an open socket for which ConnectWithin already set one. If Windows
// refuses the new value, receiveLimitMs_ keeps the old one, so a later call with the same value
// tries again.
void CHttp::SetReceiveLimit(uint32_t milliseconds) {
    if (milliseconds == 0 || milliseconds == receiveLimitMs_ || socketHandle == 0 || receiveLimitMs_ == 0)
        return;
    const DWORD limit = milliseconds;
    if (Winsock()->setsockopt(socketHandle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                              sizeof limit) == 0)
        receiveLimitMs_ = milliseconds;
}

// Calling it with no open socket is allowed; it throws only when Winsock was not started.
// wsaStarted stays 1, so the next Connect does not start the library again.
void CHttp::Disconnect() {
    if (wsaStarted == 0)
        throw EHttpException(HTTP_ERR_NOT_STARTED, HttpErrorText(HTTP_ERR_NOT_STARTED), 0);
    if (socketHandle != 0)
        CloseSocket();
    connected = 0;
}

// The text ends at its first null byte. Under TLS the result is the whole length or -1; on a plain
// socket it is send's own count, which can be less than the length.
int32_t CHttp::Send(const char* text) {
    if (wsaStarted == 0)
        throw EHttpException(HTTP_ERR_NOT_STARTED, HttpErrorText(HTTP_ERR_NOT_STARTED), 0);
    if (connected == 0)
        throw EHttpException(HTTP_ERR_NOT_CONNECTED, HttpErrorText(HTTP_ERR_NOT_CONNECTED), 0);
    const size_t length = std::strlen(text);
    if (tls_ != nullptr)
        return tls_->Send(*this, text, length) ? static_cast<int32_t>(length) : -1;
    return Winsock()->send(socketHandle, text, static_cast<int>(length), 0);
}

// The result points to recvBuffer, which the next receive overwrites. Go by count and not by a
// closing null: data that fills the buffer has none after it.
char* CHttp::Receive(int32_t& count) {
    if (wsaStarted == 0)
        throw EHttpException(HTTP_ERR_NOT_STARTED, HttpErrorText(HTTP_ERR_NOT_STARTED), 0);
    if (connected == 0)
        throw EHttpException(HTTP_ERR_NOT_CONNECTED, HttpErrorText(HTTP_ERR_NOT_CONNECTED), 0);
    std::memset(recvBuffer, 0, sizeof recvBuffer);
    if (tls_ != nullptr) {
        // ReceiveSome sets this flag anew in the plain branch; here a true left by an earlier
        // receive is cleared first.
        receiveTimedOut_ = false;
        count = tls_->Receive(*this, recvBuffer, sizeof recvBuffer);
    } else {
        count = ReceiveSome(recvBuffer, sizeof recvBuffer, 0);
    }
    return recvBuffer;
}

// Waits for data in slices while messages are answered, then leaves the reading to Receive. When
// nothing comes in time, or the window is closed, the result looks like a timed-out receive: a
// zeroed buffer, count -1 and WSAETIMEDOUT. The connection stays open, so the caller can ask
// again.
char* CHttp::ReceiveAnswering(int32_t& count, uint32_t limitMs) {
    if (wsaStarted == 0)
        throw EHttpException(HTTP_ERR_NOT_STARTED, HttpErrorText(HTTP_ERR_NOT_STARTED), 0);
    if (connected == 0)
        throw EHttpException(HTTP_ERR_NOT_CONNECTED, HttpErrorText(HTTP_ERR_NOT_CONNECTED), 0);
    fd_set readable, unused;
    if (SelectAnswering(socketHandle, false, limitMs, &readable, &unused) != 0)
        return Receive(count);  // something, or the end, or a failure: the receive tells
    std::memset(recvBuffer, 0, sizeof recvBuffer);
    count = -1;
    receiveTimedOut_ = true;
    systemError_ = WSAETIMEDOUT;
    return recvBuffer;
}
