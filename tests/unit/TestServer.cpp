/*
 * Talks to the scenario server over a loopback connection opened anew for each command, on the
 * port the environment names. SetScenario sends the response for a path and how to deliver it;
 * LastRequest asks what was requested there.
 */
#include "TestServer.h"

#include <winsock.h>

#include "Loopback.h"

#include <cstdlib>
#include <stdexcept>

namespace testserver {
namespace {

std::string Exchange(const std::string& command) {
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    SOCKET s = ConnectLoopback(Port());
    if (s == INVALID_SOCKET) {
        WSACleanup();
        throw std::runtime_error("cannot reach the scenario server");
    }
    SendAll(s, command);
    std::string reply;
    char buffer[4096];
    // The reply carries no length: it ends when the server closes the connection or receiving
    // fails.
    for (;;) {
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    closesocket(s);
    WSACleanup();
    return reply;
}

}  // namespace

int Port() {
    const char* port = std::getenv("STONELEAF_TEST_PORT");
    return port ? std::atoi(port) : 0;
}

void SetScenario(const std::string& path, const std::string& response, int writeSize, int delayMs, End end) {
    // Indexed by End, so the order has to follow that enum's.
    static const char* const kEnds[] = {"close", "reset", "stall", "endless"};
    // The byte count ends the command line, so the response after it may itself hold newlines.
    const std::string command = "SCENARIO " + path + " " + std::to_string(writeSize) + " " + std::to_string(delayMs) +
                                " " + kEnds[end] + " " + std::to_string(response.size()) + "\n" + response;
    if (Exchange(command) != "ok\n")
        throw std::runtime_error("scenario server refused " + path);
}

std::string LastRequest(const std::string& path) {
    const std::string reply = Exchange("REQUEST " + path + "\n");
    const size_t newline = reply.find('\n');
    // Drops the reply's first line; a reply without a newline gives an empty string.
    return newline == std::string::npos ? std::string() : reply.substr(newline + 1);
}


// Each extra header must bring its own CR LF.
std::string Response(const std::string& body, const std::string& status, const std::string& extraHeaders) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
           "Connection: close\r\n\r\n" + body;
}

}  // namespace testserver
