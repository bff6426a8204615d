#pragma once

// The server's URL and authority as the requests and the proxy lookup
// write them. Plain C++.

#include <cstdint>
#include <string>

// "host", or "host:port" when the port is not 80: the Host field and the
// authority of a URL for the server.
std::string HostAndPort(const std::string& host, int32_t port);
// "http://host[:port]" followed by path; with secure, "https://host[:port]"
// (the port left out when it is 443).
std::string HttpUrl(const std::string& host, int32_t port, const std::string& path, bool secure = false);
