#include "proxy/ProxyAuth.h"

#include <cstddef>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return i == a.size() && b[i] == '\0';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsTokenChar(char c) {
    return c > 0x20 && c < 0x7F && c != ',' && c != '=' && c != '"' && c != ';';
}

uint32_t SchemeOf(const std::string& name) {
    if (EqualNoCase(name, "basic"))
        return PROXY_SCHEME_BASIC;
    if (EqualNoCase(name, "ntlm"))
        return PROXY_SCHEME_NTLM;
    if (EqualNoCase(name, "negotiate"))
        return PROXY_SCHEME_NEGOTIATE;
    return PROXY_SCHEME_OTHER;
}

}  // namespace

namespace {

// Walks a field's items, separated by commas: an item that is a name
// without "=" after it starts a challenge (a scheme); one with "=" is a
// parameter of the challenge before. A scheme may be followed by a blank and
// a token or its first parameter. For each challenge, take(name, at) is
// called, at the first byte after the name and its blanks; true ends the
// walk.
template <typename Take>
bool ForEachChallenge(const std::string& field, Take take) {
    size_t i = 0;
    while (i < field.size()) {
        while (i < field.size() && (IsBlank(field[i]) || field[i] == ','))
            ++i;
        const size_t start = i;
        while (i < field.size() && IsTokenChar(field[i]))
            ++i;
        const std::string name = field.substr(start, i - start);
        size_t after = i;
        while (after < field.size() && IsBlank(field[after]))
            ++after;
        const bool parameter = after < field.size() && field[after] == '=';
        if (!name.empty() && !parameter && take(name, after > i ? after : std::string::npos))
            return true;
        // Skip to the end of this item: past "=" and a value, quoted or
        // not, or past the scheme's token or first parameter.
        bool quoted = false;
        while (i < field.size() && (quoted || field[i] != ',')) {
            if (field[i] == '"')
                quoted = !quoted;
            else if (field[i] == '\\' && quoted && i + 1 < field.size())
                ++i;
            ++i;
        }
        if (i == start)
            ++i;  // a character that starts nothing
    }
    return false;
}

}  // namespace

uint32_t ReadProxyChallenges(const std::vector<std::string>& fields) {
    uint32_t schemes = 0;
    for (const std::string& field : fields)
        ForEachChallenge(field, [&](const std::string& name, size_t) {
            schemes |= SchemeOf(name);
            return false;
        });
    return schemes;
}

std::string ProxySchemesText(uint32_t schemes) {
    std::string text;
    const struct {
        uint32_t bit;
        const char* name;
    } names[] = {{PROXY_SCHEME_NEGOTIATE, "Negotiate"},
                 {PROXY_SCHEME_NTLM, "NTLM"},
                 {PROXY_SCHEME_BASIC, "Basic"},
                 {PROXY_SCHEME_OTHER, "other"}};
    for (const auto& n : names)
        if (schemes & n.bit)
            text += (text.empty() ? "" : ",") + std::string(n.name);
    return text;
}

namespace {

const char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// A token68: letters, digits, "-._~+/", then "=" padding.
bool IsToken68Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/';
}

const char* SchemeName(uint32_t scheme) {
    return scheme == PROXY_SCHEME_NEGOTIATE ? "Negotiate" : scheme == PROXY_SCHEME_NTLM ? "NTLM" : "Basic";
}

}  // namespace

std::string ToBase64(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t a = static_cast<unsigned char>(bytes[i]);
        const uint32_t b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const uint32_t c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        const uint32_t n = a << 16 | b << 8 | c;
        out += kBase64Digits[n >> 18 & 63];
        out += kBase64Digits[n >> 12 & 63];
        out += i + 1 < bytes.size() ? kBase64Digits[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kBase64Digits[n & 63] : '=';
    }
    return out;
}

bool FromBase64(const std::string& text, std::string* bytes) {
    size_t length = text.size();
    size_t padding = 0;
    while (length > 0 && text[length - 1] == '=' && padding < 2) {
        --length;
        ++padding;
    }
    // Padded, the text comes in fours; without padding, a lone sixth of a
    // byte is no base64.
    if ((padding > 0 && text.size() % 4 != 0) || length % 4 == 1)
        return false;
    bytes->clear();
    bytes->reserve(length / 4 * 3 + 2);
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < length; ++i) {
        const int v = Base64Value(text[i]);
        if (v < 0)
            return false;
        bits = bits << 6 | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes->push_back(static_cast<char>(bits >> count & 0xFF));
        }
    }
    return true;
}

std::string BasicAuthorization(const std::string& user, const std::string& password) {
    return "Basic " + ToBase64(user + ":" + password);
}

std::string TokenAuthorization(uint32_t scheme, const std::string& token) {
    return std::string(SchemeName(scheme)) + " " + ToBase64(token);
}

bool ChallengeToken(const std::vector<std::string>& fields, uint32_t scheme, std::string* token, bool* cut) {
    if (cut != nullptr)
        *cut = false;
    bool read = false;
    for (const std::string& field : fields) {
        const bool wasCut = !field.empty() && field.back() == kProxyChallengeCut;
        // The scheme's name, blanks and its token68, then blanks and the
        // item's end: "NTLM x = y" names a parameter, no token.
        const bool found = ForEachChallenge(field, [&](const std::string& name, size_t at) {
            if (at == std::string::npos || SchemeOf(name) != scheme)
                return false;
            size_t end = at;
            while (end < field.size() && IsToken68Char(field[end]))
                ++end;
            while (end < field.size() && field[end] == '=')
                ++end;
            size_t next = end;
            while (next < field.size() && IsBlank(field[next]))
                ++next;
            if (end == at || (next < field.size() && field[next] != ',' && field[next] != kProxyChallengeCut))
                return false;
            if (wasCut) {
                if (cut != nullptr)
                    *cut = true;
                return true;  // never a token: what came may be its start only
            }
            read = FromBase64(field.substr(at, end - at), token);
            return true;
        });
        if (found)
            return read;
    }
    return false;
}
