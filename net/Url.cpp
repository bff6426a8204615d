#include "net/Url.h"

std::string HostAndPort(const std::string& host, int32_t port) {
    return port == 80 ? host : host + ":" + std::to_string(port);
}

std::string HttpUrl(const std::string& host, int32_t port, const std::string& path, bool secure) {
    if (secure)
        return "https://" + (port == 443 ? host : host + ":" + std::to_string(port)) + path;
    return "http://" + HostAndPort(host, port) + path;
}
