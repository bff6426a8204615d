#include "net/Http.h"

#include <cstdio>
#include <cstring>

#include "core/Exceptions.h"
#include "core/Log.h"

namespace {

timeval Timeval(uint32_t milliseconds) {
    timeval t;
    t.tv_sec = static_cast<long>(milliseconds / 1000);
    t.tv_usec = static_cast<long>(milliseconds % 1000 * 1000);
    return t;
}

// FD_ISSET without the socket library's import.
bool InSet(SOCKET s, const fd_set& set) {
    for (u_int i = 0; i < set.fd_count; ++i)
        if (set.fd_array[i] == s)
            return true;
    return false;
}

}  // namespace

CHttp::CHttp()
    : port(0), connected(0), socketHandle(0), hostEntry(nullptr), wsaStarted(0) {}

CHttp::~CHttp() {
    if (socketHandle != 0)
        DisconnectQuietly();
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
    WSADATA data;
    if (ws == nullptr || ws->WSAStartup(MAKEWORD(1, 1), &data) != 0)
        throw EHttpException(HTTP_ERR_STARTUP, HttpErrorText(HTTP_ERR_STARTUP), 0);
    wsaStarted = 1;
}

void CHttp::CloseSocket() {
    socket_.Reset();
    socketHandle = 0;
}

void CHttp::DisconnectQuietly() {
    try {
        Disconnect();
    } catch (const EBaseException&) {
    }
}

void CHttp::Connect() {
    int32_t code = 0, value = 0;
    const char* text = nullptr;
    resolveMs_ = connectMs_ = 0;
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
    line.Number("resolve_ms", resolveMs_).Number("connect_ms", connectMs_).Number("code", code);
    if (text != nullptr)
        line.Text("text", text);
    WriteLog(line);
    if (text != nullptr)
        throw EHttpException(code, text, value);
}

void CHttp::ConnectNow() {
    if (wsaStarted == 0) {
        try {
            Startup();
        } catch (const EHttpException& e) {
            throw EHttpException(e.code, e.message, e.value);
        }
    }
    if (connected == 1)
        throw EHttpException(HTTP_ERR_ALREADY, HttpErrorText(HTTP_ERR_ALREADY), 0);
    if (port == 0)
        throw EHttpException(HTTP_ERR_PORT, HttpErrorText(HTTP_ERR_PORT), 0);
    if (serverName.empty())
        throw EHttpException(HTTP_ERR_SERVER_NAME, HttpErrorText(HTTP_ERR_SERVER_NAME), 0);

    SOCKET s = Winsock()->socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        throw EHttpException(HTTP_ERR_SOCKET, HttpErrorText(HTTP_ERR_SOCKET), 0);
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
        if (dotted != INADDR_NONE)
            hostEntry = Winsock()->gethostbyaddr(reinterpret_cast<const char*>(&dotted), 4, AF_INET);
        else
            hostEntry = Winsock()->gethostbyname(serverName.c_str());
        resolveMs_ = GetTickCount() - resolveStart;
        if (hostEntry == nullptr || hostEntry->h_addr_list == nullptr || hostEntry->h_addr_list[0] == nullptr ||
            hostEntry->h_length < 4) {
            CloseSocket();
            hostEntry = nullptr;
            throw EHttpException(HTTP_ERR_RESOLVE, HttpErrorText(HTTP_ERR_RESOLVE), 0);
        }
        officialName = hostEntry->h_name != nullptr ? hostEntry->h_name : "";
        std::memcpy(to, hostEntry->h_addr_list[0], 4);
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
        CloseSocket();
        throw EHttpException(HTTP_ERR_CONNECT, HttpErrorText(HTTP_ERR_CONNECT), 0);
    }
    connected = 1;
}

// A connection that is neither made nor refused within the wait limit
// (a server or firewall that drops the request) fails like a refused one.
// The socket waits without blocking only while it connects.
bool CHttp::ConnectWithin(SOCKET s, const sockaddr_in& address) {
    const CWinsock* ws = Winsock();
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&address);
    if (waitLimitMs_ == 0)
        return ws->connect(s, to, sizeof address) == 0;
    u_long nonBlocking = 1;
    if (ws->ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
        return false;
    bool connectedNow = ws->connect(s, to, sizeof address) == 0;
    if (!connectedNow && ws->WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit = Timeval(waitLimitMs_);
        // Windows tells a refused connection in the failed set.
        connectedNow =
            ws->select(0, nullptr, &writable, &failed, &limit) > 0 && InSet(s, writable) && !InSet(s, failed);
    }
    u_long blocking = 0;
    if (!connectedNow || ws->ioctlsocket(s, FIONBIO, &blocking) != 0)
        return false;
    // Each receive waits no longer than the limit either; a connection that
    // cannot promise that is not taken. (A select before each receive would
    // bound it too, but under Wine it turns a reset into an orderly end.)
    const DWORD receiveLimit = waitLimitMs_;
    return ws->setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receiveLimit),
                          sizeof receiveLimit) == 0;
}

void CHttp::Disconnect() {
    if (wsaStarted == 0)
        throw EHttpException(HTTP_ERR_NOT_STARTED, HttpErrorText(HTTP_ERR_NOT_STARTED), 0);
    if (socketHandle != 0)
        CloseSocket();
    connected = 0;
}

int32_t CHttp::Send(const char* text) {
    if (wsaStarted == 0)
        throw EHttpException(HTTP_ERR_NOT_STARTED, HttpErrorText(HTTP_ERR_NOT_STARTED), 0);
    if (connected == 0)
        throw EHttpException(HTTP_ERR_NOT_CONNECTED, HttpErrorText(HTTP_ERR_NOT_CONNECTED), 0);
    return Winsock()->send(socketHandle, text, static_cast<int>(std::strlen(text)), 0);
}

char* CHttp::Receive(int32_t& count) {
    if (wsaStarted == 0)
        throw EHttpException(HTTP_ERR_NOT_STARTED, HttpErrorText(HTTP_ERR_NOT_STARTED), 0);
    if (connected == 0)
        throw EHttpException(HTTP_ERR_NOT_CONNECTED, HttpErrorText(HTTP_ERR_NOT_CONNECTED), 0);
    std::memset(recvBuffer, 0, sizeof recvBuffer);
    count = Winsock()->recv(socketHandle, recvBuffer, sizeof recvBuffer, 0);
    receiveTimedOut_ = count < 0 && Winsock()->WSAGetLastError() == WSAETIMEDOUT;
    return recvBuffer;
}
