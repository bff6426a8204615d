#include "net/ProxyList.h"

#include <cstddef>

namespace {

bool IsSeparator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return i == a.size() && b[i] == '\0';
}

// The entries of a list, in order.
std::vector<std::string> Entries(const std::string& list) {
    std::vector<std::string> entries;
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && IsSeparator(list[i]))
            ++i;
        const size_t start = i;
        while (i < list.size() && !IsSeparator(list[i]))
            ++i;
        if (i > start)
            entries.push_back(list.substr(start, i - start));
    }
    return entries;
}

// Takes "<scheme>://" off the front of an entry; false when it names a
// scheme other than http.
bool TakeHttpScheme(std::string& entry) {
    const size_t mark = entry.find("://");
    if (mark == std::string::npos)
        return true;
    const bool http = EqualNoCase(entry.substr(0, mark), "http");
    entry.erase(0, mark + 3);
    return http;
}

// A port of 1 to 65535 in decimal digits; 0 for anything else.
uint16_t ParsePort(const std::string& text) {
    if (text.empty() || text.size() > 5)
        return 0;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// Splits "host[:port]"; false when it cannot be used.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port, uint16_t defaultPort) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        host = text;
        port = defaultPort;
    } else {
        if (text.find(':', colon + 1) != std::string::npos)
            return false;  // an IPv6 address, which the connection cannot reach
        host = text.substr(0, colon);
        port = ParsePort(text.substr(colon + 1));
        if (port == 0)
            return false;
    }
    return !host.empty() && host.find('[') == std::string::npos && host.find('/') == std::string::npos;
}

// Whether a pattern with * for any run of characters matches the text,
// case aside. The * that matched last is widened on a mismatch, so the
// work stays within the product of the two lengths.
bool WildcardMatch(const std::string& pattern, const std::string& text) {
    size_t p = 0, t = 0, starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && Lower(pattern[p]) == Lower(text[t])) {
            ++p;
            ++t;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool EntryNames(std::string entry, const std::string& host, int32_t port) {
    if (EqualNoCase(entry, "<local>"))
        return host.find('.') == std::string::npos;
    if (!TakeHttpScheme(entry))
        return false;
    // A port after the last colon, if it is all digits.
    const size_t colon = entry.rfind(':');
    if (colon != std::string::npos) {
        const uint16_t entryPort = ParsePort(entry.substr(colon + 1));
        if (entryPort != 0) {
            if (entryPort != port)
                return false;
            entry.erase(colon);
        }
    }
    return !entry.empty() && WildcardMatch(entry, host);
}

std::vector<ProxyRoute> DirectOnly() { return {ProxyRoute{true, std::string(), 0}}; }

}  // namespace

std::vector<ProxyRoute> ParseProxyList(const std::string& list) {
    std::vector<ProxyRoute> routes;
    if (list.size() > MAX_PROXY_LIST_BYTES)
        return routes;
    for (std::string entry : Entries(list)) {
        if (routes.size() == MAX_PROXY_ROUTES)
            break;
        if (EqualNoCase(entry, "DIRECT")) {
            routes.push_back(ProxyRoute{true, std::string(), 0});
            continue;
        }
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) {
            if (!EqualNoCase(entry.substr(0, equals), "http"))
                continue;  // https=, ftp=, socks=: not for this request
            entry.erase(0, equals + 1);
        }
        ProxyRoute route{false, std::string(), 0};
        if (TakeHttpScheme(entry) && SplitHostPort(entry, route.host, route.port, 80))
            routes.push_back(route);
    }
    return routes;
}

bool BypassListNames(const std::string& bypass, const std::string& host, int32_t port) {
    if (bypass.size() > MAX_PROXY_LIST_BYTES)
        return false;
    for (const std::string& entry : Entries(bypass))
        if (EntryNames(entry, host, port))
            return true;
    return false;
}

std::string HostAndPort(const std::string& host, int32_t port) {
    return port == 80 ? host : host + ":" + std::to_string(port);
}

std::string HttpUrl(const std::string& host, int32_t port, const std::string& path) {
    return "http://" + HostAndPort(host, port) + path;
}

ProxyDecision DecideProxy(const ProxySettings& settings, const std::string& host, int32_t port) {
    ProxyDecision decision{PROXY_NONE, false, {}};
    const std::string* list = nullptr;
    const std::string* bypass = nullptr;
    if (!settings.winhttp) {
        decision.source = PROXY_NO_WINHTTP;
    } else if (settings.autoAsked && settings.autoAnswered) {
        decision.source = PROXY_AUTO;
        list = &settings.autoList;
    } else if (!settings.fixedList.empty()) {
        decision.source = PROXY_FIXED;
        list = &settings.fixedList;
        bypass = &settings.fixedBypass;
    } else if (!settings.machineList.empty()) {
        decision.source = PROXY_MACHINE;
        list = &settings.machineList;
        bypass = &settings.machineBypass;
    }
    if (bypass != nullptr && BypassListNames(*bypass, host, port))
        decision.bypassed = true;
    else if (list != nullptr)
        decision.routes = ParseProxyList(*list);
    if (decision.routes.empty())
        decision.routes = DirectOnly();
    return decision;
}

const char* ProxySourceName(ProxySource source) {
    switch (source) {
    case PROXY_NO_WINHTTP: return "no_winhttp";
    case PROXY_AUTO: return "auto";
    case PROXY_FIXED: return "fixed";
    case PROXY_MACHINE: return "machine";
    case PROXY_NONE: return "none";
    }
    return "none";
}

std::string RoutesText(const std::vector<ProxyRoute>& routes) {
    std::string text;
    for (const ProxyRoute& route : routes) {
        if (!text.empty())
            text += ';';
        // The port is written even when it is 80, as in "proxy:80;DIRECT".
        text += route.direct ? "DIRECT" : route.host + ":" + std::to_string(route.port);
    }
    return text;
}
