// The response decoder fed arbitrary bytes, cut into pieces that the input
// chooses: the outcome and the body must be the same whatever the cuts, and
// the body never exceeds its limit. The same with a proxy's 407 read as
// during a login; what its Proxy-Authenticate fields offer, and the tokens
// they carry, read without fault (a token read is base64 that gives the
// same text again).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "StringSink.h"
#include "net/HttpResponse.h"
#include "proxy/ProxyAuth.h"

namespace {


struct Outcome {
    int32_t code;
    std::string body;
    bool complete;
    std::vector<std::string> challenges;
};

// pieces: sizes to cut in turn (0 means the rest at once).
Outcome Decode(const uint8_t* data, size_t size, uint64_t limit, bool login, const uint8_t* cuts, size_t cutCount) {
    CStringSink sink;
    CHttpResponseDecoder decoder(sink, limit);
    if (login)
        decoder.ReadBodyOfStatus(407);
    int32_t rc = 0;
    size_t at = 0, cut = 0;
    while (at < size && rc == 0) {
        size_t piece = cutCount > 0 ? cuts[cut++ % cutCount] : 0;
        if (piece == 0 || piece > size - at)
            piece = size - at;
        rc = decoder.Feed(data + at, piece);
        at += piece;
        if (rc == 0 && decoder.Complete())
            break;  // the download stops receiving here
    }
    const bool complete = rc == 0 && decoder.Complete();
    if (rc == 0)
        rc = decoder.Finish();
    if (decoder.BodyBytes() != sink.body.size())
        std::abort();
    return {rc, sink.body, complete, decoder.ProxyChallenges()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the limit, the next eight the cuts.
    if (size < 9)
        return 0;
    static const uint64_t kLimits[] = {CHttpResponseDecoder::NO_LIMIT, 0, 1, 100, 4096, 70000};
    const uint64_t limit = kLimits[data[0] % 8 % (sizeof kLimits / sizeof kLimits[0])];
    const bool login = (data[0] & 8) != 0;
    const uint8_t* cuts = data + 1;
    data += 9;
    size -= 9;

    const Outcome whole = Decode(data, size, limit, login, nullptr, 0);
    const Outcome cut = Decode(data, size, limit, login, cuts, 8);
    const uint8_t ones[1] = {1};
    const Outcome bytes = Decode(data, size, limit, login, ones, 1);
    if (whole.code != cut.code || whole.body != cut.body || whole.code != bytes.code || whole.body != bytes.body)
        std::abort();
    if (whole.complete != cut.complete || whole.complete != bytes.complete)
        std::abort();
    if (whole.body.size() > limit)
        std::abort();
    if (whole.code == HTTP_ERR_TOO_LARGE && limit == CHttpResponseDecoder::NO_LIMIT)
        std::abort();
    ReadProxyChallenges(whole.challenges);
    for (const uint32_t scheme : {PROXY_SCHEME_NTLM, PROXY_SCHEME_NEGOTIATE}) {
        std::string token, again;
        if (ChallengeToken(whole.challenges, scheme, &token) && (!FromBase64(ToBase64(token), &again) || again != token))
            std::abort();
    }
    // A token written into a challenge, with the input's bytes as the
    // token and in a parameter after it, is read back as it was written, or
    // not at all when the field was kept cut.
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!input.empty()) {
        const std::string field = "NTLM " + ToBase64(input) + " , Basic realm=\"" + ToBase64(input.substr(0, 16)) + "\"";
        std::string token;
        bool tokenCut = false;
        if (!ChallengeToken({field}, PROXY_SCHEME_NTLM, &token, &tokenCut) || token != input || tokenCut)
            std::abort();
        const std::string keptCut = field.substr(0, 6 + input.size() % (field.size() - 6)) + kProxyChallengeCut;
        if (ChallengeToken({keptCut}, PROXY_SCHEME_NTLM, &token, &tokenCut) || !tokenCut)
            std::abort();
    }
    return 0;
}
