/*
 * Turns a Location value into the host, port and path to ask next, or into a reason to refuse it.
 * ResolveRedirect screens the characters, drops the fragment, then sorts the rest by how it
 * begins: text with an authority goes to ReadAuthority, other text keeps the current host and
 * port. The result is built apart and copied out only on success, so next stays untouched on
 * refusal and may be the same object as current.
 */
#include "net/Redirect.h"

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsNoCase(const std::string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i)
        if (i >= text.size() || Lower(text[i]) != Lower(prefix[i]))
            return false;
    return true;
}

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// "host[:port]" then the path, from after "//".
bool ReadAuthority(const std::string& rest, HttpsTarget* next) {
    const size_t slash = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, slash);
    const size_t colon = authority.find(':');
    const std::string host = authority.substr(0, colon);
    if (host.empty() || host.size() > 253)
        return false;
    for (char c : host)
        if (!IsHostChar(c))
            return false;
    int32_t port = 443;
    if (colon != std::string::npos) {
        const std::string digits = authority.substr(colon + 1);
        // Five digits at most keep the sum within 99999, far from overflow, before the range is
        // checked.
        if (digits.empty() || digits.size() > 5)
            return false;
        port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535)
            return false;
    }
    next->host = host;
    next->port = port;
    // The path must begin with a slash, so host?x=1 gives /?x=1 and a bare host gives /.
    next->path = slash == std::string::npos ? "/" : rest[slash] == '?' ? "/" + rest.substr(slash) : rest.substr(slash);
    return true;
}

}  // namespace

const char* RedirectRuleName(RedirectRule rule) {
    switch (rule) {
    case REDIRECT_OK: return "followed";
    case REDIRECT_MALFORMED: return "malformed_location";
    case REDIRECT_NOT_HTTPS: return "not_https";
    }
    // Reached only by a value outside the enumeration.
    return "malformed_location";
}

bool IsRedirectStatus(int32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectRule ResolveRedirect(const HttpsTarget& current, const std::string& location, HttpsTarget* next) {
    if (location.empty())
        return REDIRECT_MALFORMED;
    for (char c : location)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '\\')
            return REDIRECT_MALFORMED;
    const std::string url = location.substr(0, location.find('#'));
    if (url.empty())
        return REDIRECT_MALFORMED;
    HttpsTarget out;
    if (StartsNoCase(url, "https://")) {
        if (!ReadAuthority(url.substr(8), &out))
            return REDIRECT_MALFORMED;
    } else if (url.compare(0, 2, "//") == 0) {
        if (!ReadAuthority(url.substr(2), &out))
            return REDIRECT_MALFORMED;
    } else {
        // A scheme: letters, digits, "+-." before a ":" that comes before any "/".
        const size_t colon = url.find(':');
        // A colon after the first slash belongs to the path: a/b:c is relative, while ftp:x is
        // refused as malformed.
        if (colon != std::string::npos && colon < url.find_first_of("/?"))
            return StartsNoCase(url, "http:") ? REDIRECT_NOT_HTTPS : REDIRECT_MALFORMED;
        out.host = current.host;
        out.port = current.port;
        if (url[0] == '/') {
            out.path = url;
        } else {
            // The query is cut first, since a slash in it would be taken for the folder's end:
            // /f/a?x=/y with b gives /f/b.
            const std::string base = current.path.substr(0, current.path.find('?'));
            out.path = base.substr(0, base.rfind('/') + 1) + url;
        }
    }
    if (out.path.empty() || out.path[0] != '/')
        return REDIRECT_MALFORMED;
    *next = out;
    return REDIRECT_OK;
}
