#include "proxy/ProxyList.h"

#include <cstddef>
#include <string_view>

namespace {

using Text = std::string_view;

bool IsSeparator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(Text a, Text b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// Calls each(entry) for the entries of a list in order, until it says stop.
template <typename Each>
void ForEachEntry(Text list, Each each) {
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && IsSeparator(list[i]))
            ++i;
        const size_t start = i;
        while (i < list.size() && !IsSeparator(list[i]))
            ++i;
        if (i > start && !each(list.substr(start, i - start)))
            return;
    }
}

// Takes "<scheme>://" off the front of an entry; false when it names a
// scheme other than http.
bool TakeHttpScheme(Text& entry) {
    const size_t mark = entry.find("://");
    if (mark == Text::npos)
        return true;
    const bool http = EqualNoCase(entry.substr(0, mark), "http");
    entry.remove_prefix(mark + 3);
    return http;
}

// A port of 1 to 65535 in decimal digits; 0 for anything else.
uint16_t ParsePort(Text text) {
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
bool SplitHostPort(Text text, Text& host, uint16_t& port) {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = 80;
    if (colon != Text::npos) {
        if (text.find(':', colon + 1) != Text::npos)
            return false;  // an IPv6 address, which the connection cannot reach
        port = ParsePort(text.substr(colon + 1));
        if (port == 0)
            return false;
    }
    return !host.empty() && host.find('[') == Text::npos && host.find('/') == Text::npos;
}

// Whether a pattern with * for any run of characters matches the text,
// case aside. The * that matched last is widened on a mismatch, so the
// work stays within the product of the two lengths.
bool WildcardMatch(Text pattern, Text text) {
    size_t p = 0, t = 0, starP = Text::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && Lower(pattern[p]) == Lower(text[t])) {
            ++p;
            ++t;
        } else if (starP != Text::npos) {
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

bool EntryNames(Text entry, Text host, int32_t port) {
    if (EqualNoCase(entry, "<local>"))
        return host.find('.') == Text::npos;
    if (!TakeHttpScheme(entry))
        return false;
    // A port after the last colon, if it is all digits.
    const size_t colon = entry.rfind(':');
    if (colon != Text::npos) {
        const uint16_t entryPort = ParsePort(entry.substr(colon + 1));
        if (entryPort != 0) {
            if (entryPort != port)
                return false;
            entry = entry.substr(0, colon);
        }
    }
    return !entry.empty() && WildcardMatch(entry, host);
}

ProxyRoute Direct() { return ProxyRoute{true, std::string(), 0}; }

}  // namespace

std::vector<ProxyRoute> ParseProxyList(const std::string& list, bool secure) {
    std::vector<ProxyRoute> routes;
    if (list.size() > MAX_PROXY_LIST_BYTES)
        return routes;
    bool directPastTheCap = false;
    ForEachEntry(list, [&](Text entry) {
        if (routes.size() == MAX_PROXY_ROUTES) {
            directPastTheCap = directPastTheCap || EqualNoCase(entry, "DIRECT");
            return !directPastTheCap;
        }
        if (EqualNoCase(entry, "DIRECT")) {
            routes.push_back(Direct());
        } else {
            const size_t equals = entry.find('=');
            // https=, ftp=, socks=: not for a plain request; http= not for a secure one
            const bool forHttp = equals == Text::npos || EqualNoCase(entry.substr(0, equals), secure ? "https" : "http");
            if (equals != Text::npos)
                entry.remove_prefix(equals + 1);
            Text host;
            uint16_t port = 0;
            if (forHttp && TakeHttpScheme(entry) && SplitHostPort(entry, host, port))
                routes.push_back(ProxyRoute{false, std::string(host), port});
        }
        return true;
    });
    if (directPastTheCap && !routes.back().direct)
        routes.back() = Direct();
    return routes;
}

bool BypassListNames(const std::string& bypass, const std::string& host, int32_t port) {
    if (bypass.size() > MAX_PROXY_LIST_BYTES)
        return false;
    bool named = false;
    ForEachEntry(bypass, [&](Text entry) {
        named = EntryNames(entry, host, port);
        return !named;
    });
    return named;
}

ProxyDecision DecideProxy(const ProxySettings& settings, const std::string& host, int32_t port, bool secure) {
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
        decision.routes = ParseProxyList(*list, secure);
    if (decision.routes.empty())
        decision.routes.push_back(Direct());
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
        text += route.direct ? "DIRECT" : route.host + ":" + std::to_string(route.port);
    }
    return text;
}
