#pragma once

// Which way a request for the update server goes, from what the system's
// proxy settings say: the proxy lists and bypass lists in WinHTTP's text
// form, and the order in which the settings are taken. Plain C++: the
// settings are read apart (proxy/SystemProxy.h).

#include <cstdint>
#include <string>
#include <vector>

// One way to the server: straight to it, or through a proxy.
struct ProxyRoute {
    bool direct;
    std::string host;  // the proxy's name or dotted address; empty when direct
    uint16_t port;     // 0 when direct
    bool operator==(const ProxyRoute& other) const {
        return direct == other.direct && host == other.host && port == other.port;
    }
};

enum { MAX_PROXY_ROUTES = 8, MAX_PROXY_LIST_BYTES = 4096 };

// Reads a proxy list: entries separated by semicolons or white space, each
// [<scheme>=][<scheme>://]<host>[:<port>], or DIRECT. Keeps, in order, the
// entries for plain HTTP (scheme http, or none given), port 80 where none
// is; leaves out an entry for another scheme and one that cannot be used
// (no host, a port that is not 1 to 65535, an IPv6 address). At most
// MAX_PROXY_ROUTES: past that, proxies are left out, but a DIRECT later in
// the list is kept, in the last place, so that a long list of proxies
// still ends where it said. A list longer than MAX_PROXY_LIST_BYTES gives
// none.
// secure: the list is read for an https request (the entries for scheme
// https, or none given).
std::vector<ProxyRoute> ParseProxyList(const std::string& list, bool secure = false);

// Whether a bypass list names the server: entries separated by semicolons
// or white space; <local> names a host without a dot; in any other entry a
// * stands for any run of characters, an http:// before it and a :<port>
// after it are allowed (then the port must match too), and case does not
// matter. Nothing is bypassed that the list does not name, loopback
// included.
bool BypassListNames(const std::string& bypass, const std::string& host, int32_t port);

// What the settings said, as far as they bear on one URL.
struct ProxySettings {
    bool winhttp = false;       // the library and its functions are there
    bool autoAsked = false;     // auto-detection or a configuration script is set
    bool autoAnswered = false;  // the automatic configuration gave an answer
    std::string autoList;       // that answer's proxy list; empty: direct
    std::string fixedList;      // the user's proxy list, and its bypass list
    std::string fixedBypass;
    std::string machineList;    // the machine's WinHTTP setting
    std::string machineBypass;
};

enum ProxySource {
    PROXY_NO_WINHTTP,  // no library to ask: direct
    PROXY_AUTO,        // the automatic configuration's answer
    PROXY_FIXED,       // the user's proxy list
    PROXY_MACHINE,     // the machine's WinHTTP setting
    PROXY_NONE,        // nothing set: direct
};

struct ProxyDecision {
    ProxySource source;
    bool bypassed;  // the source's bypass list names the server
    std::vector<ProxyRoute> routes;  // in the order to try; never empty
};

// The automatic configuration when it answered, else the user's list with
// its bypass list, else the machine's, else direct. A list with no usable
// entry for HTTP, and a bypassed server, go direct.
ProxyDecision DecideProxy(const ProxySettings& settings, const std::string& host, int32_t port, bool secure = false);

// Short names and the routes as one text ("a:8080;b:3128;DIRECT"), for the log.
const char* ProxySourceName(ProxySource source);
std::string RoutesText(const std::vector<ProxyRoute>& routes);
