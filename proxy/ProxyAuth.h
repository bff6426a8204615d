#pragma once

// What a proxy that wants a login offers, read from the Proxy-Authenticate
// fields of its 407, and the Basic scheme's credentials. Plain C++.

#include <cstdint>
#include <string>
#include <vector>

#include "net/HttpResponse.h"

enum ProxyScheme {
    PROXY_SCHEME_BASIC = 1,
    PROXY_SCHEME_NTLM = 2,
    PROXY_SCHEME_NEGOTIATE = 4,
    PROXY_SCHEME_OTHER = 8,  // one the updater does not know (Digest, say)
};

// The schemes that the fields offer, as a set of ProxyScheme bits. Each
// field holds challenges separated by commas; a challenge is a scheme's
// name, then a token or parameters (name=value, a value maybe quoted).
uint32_t ReadProxyChallenges(const std::vector<std::string>& fields);

// The schemes by name, for the log: "Negotiate,NTLM,Basic" (strongest first).
std::string ProxySchemesText(uint32_t schemes);

// "Basic " and user:password in base64.
std::string BasicAuthorization(const std::string& user, const std::string& password);

// What ends a Proxy-Authenticate field that was kept cut is the decoder's
// kProxyChallengeCut (net/HttpResponse.h).

// The token that a challenge of scheme (Negotiate or NTLM) carries, as in
// "NTLM TlRMTVNTUAAC...": the scheme's name, blanks and a token68, alone
// in its item. Decoded from base64 into token. False when no challenge of
// that scheme carries one (a challenge with parameters carries none), when
// it is not base64, or when its field was cut (cut then says so: the token
// may be longer than what came).
bool ChallengeToken(const std::vector<std::string>& fields, uint32_t scheme, std::string* token, bool* cut = nullptr);

// The scheme's name and the token in base64: "Negotiate YIIC...".
std::string TokenAuthorization(uint32_t scheme, const std::string& token);

std::string ToBase64(const std::string& bytes);
// False for anything but base64 with its padding (or none).
bool FromBase64(const std::string& text, std::string* bytes);
