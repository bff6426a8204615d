#include "net/Http.h"

#include <cstring>

#include "core/Exceptions.h"
#include "net/Winsock.h"

CHttp::CHttp()
    : port(0), connected(0), socketHandle(0), hostEntry(nullptr), wsaStarted(0) {}

CHttp::~CHttp() {
    if (socketHandle != 0) {
        try {
            Disconnect();
        } catch (...) {
        }
    }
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
        throw EHttpException(HTTP_ERR_STARTUP, "Cannot startup WSA (Winsock API)", 0);
    wsaStarted = 1;
}

void CHttp::CloseSocket() {
    Winsock()->closesocket(socketHandle);
    socketHandle = 0;
}

void CHttp::Connect() {
    if (wsaStarted == 0) {
        try {
            Startup();
        } catch (const EHttpException& e) {
            throw EHttpException(e.code, e.message, e.value);
        }
    }
    if (connected == 1)
        throw EHttpException(HTTP_ERR_ALREADY, "Already connected", 0);
    if (port == 0)
        throw EHttpException(HTTP_ERR_PORT, "Invalid port", 0);
    if (serverName.empty())
        throw EHttpException(HTTP_ERR_SERVER_NAME, "Invalid server name", 0);

    SOCKET s = Winsock()->socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        throw EHttpException(HTTP_ERR_SOCKET, "Cannot initialize socket", 0);
    socketHandle = s;

    // A dotted address is accepted only with a host entry of its own, found
    // by reverse resolution.
    const unsigned long dotted = Winsock()->inet_addr(serverName.c_str());
    if (dotted != INADDR_NONE)
        hostEntry = Winsock()->gethostbyaddr(reinterpret_cast<const char*>(&dotted), 4, AF_INET);
    else
        hostEntry = Winsock()->gethostbyname(serverName.c_str());
    if (hostEntry == nullptr || hostEntry->h_addr_list == nullptr || hostEntry->h_addr_list[0] == nullptr ||
        hostEntry->h_length < 4) {
        CloseSocket();
        hostEntry = nullptr;
        throw EHttpException(HTTP_ERR_RESOLVE, "Cannot resolve server name", 0);
    }
    officialName = hostEntry->h_name != nullptr ? hostEntry->h_name : "";

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = Winsock()->htons(static_cast<u_short>(port & 0xFFFF));
    std::memcpy(&address.sin_addr, hostEntry->h_addr_list[0], 4);
    if (Winsock()->connect(socketHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        CloseSocket();
        throw EHttpException(HTTP_ERR_CONNECT, "Cannot connect", 0);
    }
    connected = 1;
}

void CHttp::Disconnect() {
    if (wsaStarted == 0)
        throw EHttpException(HTTP_ERR_NOT_STARTED, "WSA is not started", 0);
    if (socketHandle != 0)
        CloseSocket();
    connected = 0;
}

int32_t CHttp::Send(const char* text) {
    if (wsaStarted == 0)
        throw EHttpException(HTTP_ERR_NOT_STARTED, "WSA is not started", 0);
    if (connected == 0)
        throw EHttpException(HTTP_ERR_NOT_CONNECTED, "Not connected", 0);
    return Winsock()->send(socketHandle, text, static_cast<int>(std::strlen(text)), 0);
}

char* CHttp::Receive(int32_t& count) {
    if (wsaStarted == 0)
        throw EHttpException(HTTP_ERR_NOT_STARTED, "WSA is not started", 0);
    if (connected == 0)
        throw EHttpException(HTTP_ERR_NOT_CONNECTED, "Not connected", 0);
    std::memset(recvBuffer, 0, sizeof recvBuffer);
    count = Winsock()->recv(socketHandle, recvBuffer, sizeof recvBuffer, 0);
    return recvBuffer;
}
