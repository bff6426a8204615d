#pragma once

// Where a redirect of an https download leads: its Location read against
// the URL that answered with it. Plain C++.

#include <cstdint>
#include <string>

struct HttpsTarget {
    std::string host;
    int32_t port = 443;
    std::string path;  // from its "/", with the query; no fragment
    bool operator==(const HttpsTarget& other) const {
        return host == other.host && port == other.port && path == other.path;
    }
};

enum RedirectRule {
    REDIRECT_OK = 0,
    REDIRECT_MALFORMED,  // no Location, or not a well-formed absolute or relative URL
    REDIRECT_NOT_HTTPS,  // an absolute URL of another scheme (plain http among them)
};

// A name for the log.
const char* RedirectRuleName(RedirectRule rule);

// Whether status asks the client to go elsewhere for the same thing.
bool IsRedirectStatus(int32_t status);

// location: "https://host[:port]/path", "//host[:port]/path", "/path" or a
// path relative to the current one's folder; a query stays, a fragment
// goes. Refused: another scheme, user information, an empty or non-numeric
// port or one out of range, a host that is not letters, digits, "-" and
// "." (IPv6 literals included), blanks and control characters anywhere.
RedirectRule ResolveRedirect(const HttpsTarget& current, const std::string& location, HttpsTarget* next);
