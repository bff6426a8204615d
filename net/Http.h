#pragma once

#include <windows.h>
#include <winsock.h>

#include <cstdint>
#include <string>

// One blocking TCP connection to one server, on Windows Sockets 1.1.
// Every refusal is thrown as EHttpException with a code of the table below.
enum {
    HTTP_ERR_STARTUP = 0,          // "Cannot startup WSA (Winsock API)"
    HTTP_ERR_NOT_STARTED = 1,      // "WSA is not started"
    HTTP_ERR_PORT = 2,             // "Invalid port"
    HTTP_ERR_SERVER_NAME = 3,      // "Invalid server name"
    HTTP_ERR_SOCKET = 4,           // "Cannot initialize socket"
    HTTP_ERR_RESOLVE = 5,          // "Cannot resolve server name"
    HTTP_ERR_CONNECT = 6,          // "Cannot connect"
    HTTP_ERR_ALREADY = 7,          // "Already connected"
    HTTP_ERR_NOT_CONNECTED = 8,    // "Not connected"
};

class CHttp {
public:
    enum { BLOCK_SIZE = 1024 };

    CHttp();
    ~CHttp();
    CHttp(const CHttp&) = delete;
    CHttp& operator=(const CHttp&) = delete;

    void SetServerName(const char* name);
    void Startup();
    void Connect();
    void Disconnect();
    int32_t Send(const char* text);
    char* Receive(int32_t& count);

    // The official name of the host entry that the last Connect resolved,
    // copied there because the socket library only lends the entry.
    const char* OfficialHostName() const { return officialName.c_str(); }

    int32_t port;
    int32_t connected;
    SOCKET socketHandle;  // 0: no socket held
    std::string serverName;
    char recvBuffer[BLOCK_SIZE];
    const hostent* hostEntry;
    int32_t wsaStarted;

private:
    void CloseSocket();
    std::string officialName;
};
