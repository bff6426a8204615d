#pragma once

// Talks to the loopback scenario server that the test runner started: sets
// what the server answers for a path and reads back the exact request.
#include <string>

namespace testserver {

enum End { CLOSE, RESET, STALL, ENDLESS };

int Port();
void SetScenario(const std::string& path, const std::string& response, int writeSize = 0, int delayMs = 0,
                 End end = CLOSE);
std::string LastRequest(const std::string& path);

// An HTTP/1.1 response with a Content-Length.
std::string Response(const std::string& body, const std::string& status = "200 OK",
                     const std::string& extraHeaders = "");

}  // namespace testserver
