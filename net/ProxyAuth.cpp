#include "net/ProxyAuth.h"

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

uint32_t ReadProxyChallenges(const std::vector<std::string>& fields) {
    uint32_t schemes = 0;
    for (const std::string& field : fields) {
        size_t i = 0;
        // Walks the field's items, separated by commas: an item that is a
        // name without "=" after it starts a challenge (a scheme); one with
        // "=" is a parameter of the challenge before. A scheme may be
        // followed by a blank and a token or its first parameter.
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
            if (!name.empty() && !parameter)
                schemes |= SchemeOf(name);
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
    }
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

std::string BasicAuthorization(const std::string& user, const std::string& password) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string plain = user + ":" + password;
    std::string out = "Basic ";
    for (size_t i = 0; i < plain.size(); i += 3) {
        const uint32_t a = static_cast<unsigned char>(plain[i]);
        const uint32_t b = i + 1 < plain.size() ? static_cast<unsigned char>(plain[i + 1]) : 0;
        const uint32_t c = i + 2 < plain.size() ? static_cast<unsigned char>(plain[i + 2]) : 0;
        const uint32_t n = a << 16 | b << 8 | c;
        out += kDigits[n >> 18 & 63];
        out += kDigits[n >> 12 & 63];
        out += i + 1 < plain.size() ? kDigits[n >> 6 & 63] : '=';
        out += i + 2 < plain.size() ? kDigits[n & 63] : '=';
    }
    return out;
}
