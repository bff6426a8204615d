// The way to the server's plain parts: the proxy and bypass lists and
// which setting holds, and what a proxy's 407 offers.
// Built under Wine and natively, with the sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "proxy/ProxyAuth.h"
#include "proxy/ProxyList.h"

// A proxy list as WinHTTP gives it: what is kept for a plain HTTP request, in order.
TEST(ProxyList, EntriesKeptForHttp) {
    const struct {
        const char* list;
        const char* routes;  // as the log writes them
    } cases[] = {
        {"", ""},
        {"proxy.corp:8080", "proxy.corp:8080"},
        {"proxy.corp", "proxy.corp:80"},
        {"http://proxy.corp:3128", "proxy.corp:3128"},
        {"HTTP=a:1;https=b:2;ftp=c:3", "a:1"},
        {"https=b:2;socks=s:1080", ""},
        {"https://b:2;a:1", "a:1"},
        {"a:8080;b:3128 c:1\tDIRECT", "a:8080;b:3128;c:1;DIRECT"},
        {"  ;; a:1 ;;", "a:1"},
        {"direct", "DIRECT"},
        {"http=http://a:1", "a:1"},
        {"10.0.0.1:8080", "10.0.0.1:8080"},
        {"a:0;b:65536;c:65535;d:;e:8x;:80", "c:65535"},
        {"[::1]:8080;fe80::1;a:1", "a:1"},
        {"a/b:1;x=y:1", ""},
        {"1:1;2:2;3:3;4:4;5:5;6:6;7:7;8:8;9:9", "1:1;2:2;3:3;4:4;5:5;6:6;7:7;8:8"},
        // Past the cap, DIRECT keeps the last place.
        {"1:1;2:2;3:3;4:4;5:5;6:6;7:7;8:8;DIRECT", "1:1;2:2;3:3;4:4;5:5;6:6;7:7;DIRECT"},
        {"1:1;2:2;3:3;4:4;5:5;6:6;7:7;8:8;9:9;a:1;DIRECT;b:2", "1:1;2:2;3:3;4:4;5:5;6:6;7:7;DIRECT"},
        {"1:1;2:2;3:3;4:4;5:5;6:6;7:7;DIRECT;9:9", "1:1;2:2;3:3;4:4;5:5;6:6;7:7;DIRECT"},
        // Ports: nines, too many digits, past the range.
        {"a:9;b:99;proxy:9090", "a:9;b:99;proxy:9090"},
        {"a:000080;b:0000080;c:99999;d:65537", ""},
        // CR and LF separate entries; names are whole words.
        {"a:1\r\nb:2", "a:1;b:2"},
        {"DIRECX;xirect", "DIRECX:80;xirect:80"},
        {"@ttp=a:1", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.routes, RoutesText(ParseProxyList(c.list))) << c.list;
    // Read for an https request: its own entries, and those without a scheme.
    const struct {
        const char* list;
        const char* routes;
    } secure[] = {
        {"HTTP=a:1;https=b:2;ftp=c:3", "b:2"},
        {"a:8080;DIRECT", "a:8080;DIRECT"},
        {"http=a:1", ""},
        {"https=http://b:3128", "b:3128"},  // the proxy itself spoken to in plain HTTP
    };
    for (const auto& c : secure)
        EXPECT_EQ(c.routes, RoutesText(ParseProxyList(c.list, true))) << c.list;
    EXPECT_EQ(0, ParseProxyList("DIRECT")[0].port) << "a direct route names no port";
    EXPECT_TRUE(ParseProxyList(std::string(MAX_PROXY_LIST_BYTES + 1, 'a')).empty());
    EXPECT_EQ(1u, ParseProxyList(std::string(MAX_PROXY_LIST_BYTES - 5, 'a') + ":8080").size());
}

TEST(ProxyList, BypassEntries) {
    const struct {
        const char* bypass;
        const char* host;
        int32_t port;
        bool bypassed;
    } cases[] = {
        {"", "update.example", 80, false},
        {"<local>", "updates", 80, true},
        {"<LOCAL>", "update.example", 80, false},
        {"<local>", "127.0.0.1", 80, false},
        {"update.example", "UPDATE.Example", 80, true},
        {"*.example", "update.example", 80, true},
        {"*.example", "example", 80, false},
        {"update.*", "update.example", 80, true},
        {"*", "anything", 80, true},
        {"u*d*e.ex*le", "update.example", 80, true},
        {"u*d*e.ex*lx", "update.example", 80, false},
        {"other.example;update.example", "update.example", 80, true},
        {"other.example update.example", "update.example", 80, true},
        {"http://update.example", "update.example", 80, true},
        {"https://update.example", "update.example", 80, false},
        {"update.example:8080", "update.example", 8080, true},
        {"update.example:8080", "update.example", 80, false},
        {"10.1.*", "10.1.2.3", 80, true},
        {"10.1.*", "10.2.1.3", 80, false},
        // Loopback is bypassed only when named.
        {"<local>;*.corp", "localhost", 80, true},
        {"*.corp", "127.0.0.1", 47380, false},
        {"127.0.0.1", "127.0.0.1", 47380, true},
        {"<-loopback>", "127.0.0.1", 80, false},
        {"Zone.example", "zone.example", 80, true},
        {"update.example:1", "update.example", 1, true},
        // A star's backtracking: it takes what it must and no more.
        {"upd*date.example", "update.example", 80, false},
        {"*.example", "update.example.", 80, false},
        {"*update.example", "up.date.example", 80, false},
        // Stars left over once the name is used up match nothing.
        {"update.example*", "update.example", 80, true},
        {"update.example**", "update.example", 80, true},
        {"*", "", 80, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bypassed, BypassListNames(c.bypass, c.host, c.port)) << c.bypass << " / " << c.host;
    // The list's bound: 4096 bytes are read, a byte more is a list of none.
    EXPECT_TRUE(BypassListNames(std::string(4095, ' ') + "*", "update.example", 80));
    EXPECT_FALSE(BypassListNames(std::string(4096, ' ') + "*", "update.example", 80));
    // A pattern of many stars against a long name is settled quickly.
    EXPECT_FALSE(BypassListNames(std::string(200, '*') + "x", std::string(250, 'a'), 80));
}

// Which setting holds, and what it gives.
TEST(ProxyList, DecisionsFromTheSettings) {
    ProxySettings none;
    none.winhttp = true;
    ProxySettings autoDirect = none, autoProxies = none, autoFailed = none, fixed = none, fixedBypassed = none,
                  machine = none, machineBypassed = none, fixedForOtherSchemes = none, missing;
    autoDirect.autoAsked = autoDirect.autoAnswered = true;
    autoProxies.autoAsked = autoProxies.autoAnswered = true;
    autoProxies.autoList = "a:8080;b:3128;DIRECT";
    autoProxies.fixedList = "f:1";
    autoFailed.autoAsked = true;
    autoFailed.fixedList = "f:1";
    fixed.fixedList = "f:1";
    fixed.machineList = "m:1";
    fixedBypassed.fixedList = "f:1";
    fixedBypassed.fixedBypass = "<local>;*.example";
    fixedBypassed.machineList = "m:1";
    machine.machineList = "m:1";
    machine.machineBypass = "other";
    machineBypassed.machineList = "m:1";
    machineBypassed.machineBypass = "*.example";
    fixedForOtherSchemes.fixedList = "https=s:443";
    missing.fixedList = "f:1";  // read without the library: cannot be
    const struct {
        const char* name;
        const ProxySettings& settings;
        ProxySource source;
        bool bypassed;
        const char* routes;
    } cases[] = {
        {"nothing set", none, PROXY_NONE, false, "DIRECT"},
        {"no library", missing, PROXY_NO_WINHTTP, false, "DIRECT"},
        {"automatic: direct", autoDirect, PROXY_AUTO, false, "DIRECT"},
        {"automatic: proxies, then direct", autoProxies, PROXY_AUTO, false, "a:8080;b:3128;DIRECT"},
        {"automatic failed: the user's list", autoFailed, PROXY_FIXED, false, "f:1"},
        {"the user's list before the machine's", fixed, PROXY_FIXED, false, "f:1"},
        {"bypassed: direct, not the machine's", fixedBypassed, PROXY_FIXED, true, "DIRECT"},
        {"the machine's", machine, PROXY_MACHINE, false, "m:1"},
        {"bypassed by the machine's list", machineBypassed, PROXY_MACHINE, true, "DIRECT"},
        {"a list for other schemes only", fixedForOtherSchemes, PROXY_FIXED, false, "DIRECT"},
    };
    for (const auto& c : cases) {
        const ProxyDecision d = DecideProxy(c.settings, "update.example", 80);
        EXPECT_EQ(c.source, d.source) << c.name;
        EXPECT_EQ(c.bypassed, d.bypassed) << c.name;
        EXPECT_EQ(c.routes, RoutesText(d.routes)) << c.name;
    }
}

// What a 407's Proxy-Authenticate fields offer, as squid, Windows proxies
// and odd ones write them.
TEST(ProxyAuth, SchemesOffered) {
    const struct {
        std::vector<std::string> fields;
        uint32_t schemes;
    } cases[] = {
        {{}, 0},
        {{"Basic realm=\"Squid proxy\""}, PROXY_SCHEME_BASIC},
        {{"Negotiate", "NTLM", "Basic realm=\"x\""}, PROXY_SCHEME_NEGOTIATE | PROXY_SCHEME_NTLM | PROXY_SCHEME_BASIC},
        {{"NTLM, Basic realm=\"a, b\", charset=\"UTF-8\""}, PROXY_SCHEME_NTLM | PROXY_SCHEME_BASIC},
        {{"basic REALM=x"}, PROXY_SCHEME_BASIC},
        {{"Digest realm=\"x\", nonce=\"abc\", qop=\"auth\""}, PROXY_SCHEME_OTHER},
        {{"Negotiate YIIBhwYGKwYBBQUCoIIBezCCAXeg=="}, PROXY_SCHEME_NEGOTIATE},
        {{"realm=\"no scheme\""}, 0},
        {{"Basic realm=\"quote \\\" inside, NTLM\""}, PROXY_SCHEME_BASIC},
        {{",,, ,"}, 0},
        // The names: case does not matter, a letter more or less does.
        {{"BASIC"}, PROXY_SCHEME_BASIC},
        {{"NEGOTIATE"}, PROXY_SCHEME_NEGOTIATE},
        {{"Xasic"}, PROXY_SCHEME_OTHER},
        {{"Masic realm=x"}, PROXY_SCHEME_OTHER},
        {{"Basi"}, PROXY_SCHEME_OTHER},
        {{"Basicx"}, PROXY_SCHEME_OTHER},
        // Token characters: a scheme is a token.
        {{"!"}, PROXY_SCHEME_OTHER},
        {{"~Basic"}, PROXY_SCHEME_OTHER},
        {{"\x7fNTLM"}, 0},
        {{"NTLM\x7f"}, PROXY_SCHEME_NTLM},
        // The walk: an empty field, a scheme's name followed by "=" (a
        // parameter), a quoted comma after an escaped quote.
        {{""}, 0},
        {{"NTLM="}, 0},
        {{"Basic="}, 0},
        {{"Basic realm=\"a\\\"b, NTLM\", Digest"}, PROXY_SCHEME_BASIC | PROXY_SCHEME_OTHER},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& f : c.fields)
            joined += "[" + f + "]";
        EXPECT_EQ(c.schemes, ReadProxyChallenges(c.fields)) << joined;
    }
    EXPECT_EQ("Negotiate,NTLM,Basic", ProxySchemesText(PROXY_SCHEME_BASIC | PROXY_SCHEME_NTLM | PROXY_SCHEME_NEGOTIATE));
}

TEST(ProxyAuth, BasicCredentials) {
    const struct {
        const char *user, *password, *header;
    } cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"a", "", "Basic YTo="},
        {"ab", "c", "Basic YWI6Yw=="},
        {"user", "p\xc3\xa4ss", "Basic dXNlcjpww6Rzcw=="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.header, BasicAuthorization(c.user, c.password)) << c.user;
}

// The token a Negotiate or NTLM challenge carries, as squid and Windows
// proxies send it, and what is not one.
TEST(ProxyAuth, ChallengeTokens) {
    const struct {
        std::vector<std::string> fields;
        uint32_t scheme;
        bool found;
        std::string token;
    } cases[] = {
        {{"NTLM TlRMTVNTUAAC"}, PROXY_SCHEME_NTLM, true, std::string("NTLMSSP\0\2", 9)},
        {{"Negotiate", "NTLM TlRMTVNTUAAC"}, PROXY_SCHEME_NTLM, true, std::string("NTLMSSP\0\2", 9)},
        {{"NTLM TlRMTVNTUAAC"}, PROXY_SCHEME_NEGOTIATE, false, ""},
        {{"Basic realm=\"x\", Negotiate oRQwEqADCgEA"}, PROXY_SCHEME_NEGOTIATE, true,
         std::string("\xa1\x14\x30\x12\xa0\x03\x0a\x01\x00", 9)},
        {{"negotiate YQ=="}, PROXY_SCHEME_NEGOTIATE, true, "a"},
        {{"NTLM YWI=, Basic realm=\"x\""}, PROXY_SCHEME_NTLM, true, "ab"},
        {{"NTLM YWJj"}, PROXY_SCHEME_NTLM, true, "abc"},
        {{"NTLM YWI"}, PROXY_SCHEME_NTLM, true, "ab"},  // no padding
        {{"NTLM"}, PROXY_SCHEME_NTLM, false, ""},
        {{"NTLM realm=\"x\""}, PROXY_SCHEME_NTLM, false, ""},  // a parameter, not a token
        {{"NTLM YW*j"}, PROXY_SCHEME_NTLM, false, ""},
        {{"NTLM Y"}, PROXY_SCHEME_NTLM, false, ""},  // a sixth of a byte
        {{"NTLM YWI=="}, PROXY_SCHEME_NTLM, false, ""},  // padding past the fours
        {{"Basic realm=\"NTLM YWJj\""}, PROXY_SCHEME_NTLM, false, ""},  // inside a quoted value
        // Parameters, blanks around their "=" as the grammar allows: no token.
        {{"NTLM opaque = \"\",realm=x"}, PROXY_SCHEME_NTLM, false, ""},
        {{"Negotiate qop = auth"}, PROXY_SCHEME_NEGOTIATE, false, ""},
        {{"NTLM opaque =\"\""}, PROXY_SCHEME_NTLM, false, ""},
        {{"NTLM YWJj YWJj"}, PROXY_SCHEME_NTLM, false, ""},  // two words
        {{"NTLM YWJj  , Basic realm=x"}, PROXY_SCHEME_NTLM, true, "abc"},  // blanks before the comma
        {{"NTLM YWJj\n"}, PROXY_SCHEME_NTLM, false, ""},  // a field kept cut
        // Token68 characters, each class at its edges; those that are no
        // base64 refuse the token.
        {{"NTLM ZzAz"}, PROXY_SCHEME_NTLM, true, "\x67\x30\x33"},
        {{"NTLM azAZ"}, PROXY_SCHEME_NTLM, true, "\x6b\x30\x19"},
        {{"NTLM 09+/"}, PROXY_SCHEME_NTLM, true, "\xd3\xdf\xbf"},
        {{"Negotiate AB+/"}, PROXY_SCHEME_NEGOTIATE, true, std::string("\x00\x1f\xbf", 3)},
        {{"NTLM /UJD"}, PROXY_SCHEME_NTLM, true, "\xfd\x42\x43"},
        {{"Negotiate A-B_"}, PROXY_SCHEME_NEGOTIATE, false, ""},
        {{"Negotiate -._~"}, PROXY_SCHEME_NEGOTIATE, false, ""},
        // Padding: one "=" on a full four refuses; two on "TQ" read.
        {{"NTLM TlRM="}, PROXY_SCHEME_NTLM, false, ""},
        {{"NTLM TlRMTQ=="}, PROXY_SCHEME_NTLM, true, "NTLM"},
        // The token's end: none, a byte that is no token character, and a
        // first field without a token before one with it.
        {{"NTLM ,"}, PROXY_SCHEME_NTLM, false, ""},
        {{"NTLM "}, PROXY_SCHEME_NTLM, false, ""},
        {{"NTLM QUJD\x7f"}, PROXY_SCHEME_NTLM, false, ""},
        {{"NTLM !!", "NTLM TlRM"}, PROXY_SCHEME_NTLM, true, "NTL"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& f : c.fields)
            joined += "[" + f + "]";
        std::string token = "left over";
        EXPECT_EQ(c.found, ChallengeToken(c.fields, c.scheme, &token)) << joined;
        if (c.found) {
            EXPECT_EQ(c.token, token) << joined;
        }
    }
    EXPECT_EQ("NTLM TlRMTVNTUAAB", TokenAuthorization(PROXY_SCHEME_NTLM, std::string("NTLMSSP\0\1", 9)));
    // The base64 reader at each class's edges, and nothing at all.
    const struct {
        const char* text;
        bool read;
        std::string bytes;
    } digits[] = {
        {"AZaz", true, "\x01\x96\xb3"}, {"09+/", true, "\xd3\xdf\xbf"}, {"Zm9v", true, "foo"},
        {"//8=", true, "\xff\xff"},      {"", true, ""},
    };
    for (const auto& d : digits) {
        std::string bytes = "left over";
        EXPECT_EQ(d.read, FromBase64(d.text, &bytes)) << d.text;
        if (d.read) {
            EXPECT_EQ(d.bytes, bytes) << d.text;
        }
    }
    EXPECT_EQ("Negotiate YQ==", TokenAuthorization(PROXY_SCHEME_NEGOTIATE, "a"));
}
