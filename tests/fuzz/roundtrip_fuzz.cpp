// A round trip: the input is a body, framed (a length, chunked with
// extensions and trailers, or to the close) and coded (identity, gzip,
// zlib-wrapped or raw deflate) as the first bytes choose; decoded in pieces
// the input chooses, it must come back whole and unchanged.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Compress.h"
#include "StringSink.h"
#include "net/HttpResponse.h"

namespace {


std::string Hex(size_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Byte 0: framing and coding; byte 1: chunk size; bytes 2 to 5: cuts.
    if (size < 6)
        return 0;
    const int framing = data[0] % 3;
    const int coding = (data[0] / 3) % 4;
    const size_t chunk = data[1] + 1u;
    const uint8_t* cuts = data + 2;
    const std::string body(reinterpret_cast<const char*>(data + 6), size - 6);

    static const int kWindowBits[] = {0, 16 + MAX_WBITS, MAX_WBITS, -MAX_WBITS};
    static const char* const kCodingField[] = {"", "Content-Encoding: gzip\r\n", "Content-Encoding: deflate\r\n",
                                               "Content-Encoding: deflate\r\n"};
    const std::string coded = coding == 0 ? body : Compress(body, kWindowBits[coding]);

    std::string response = "HTTP/1.1 200 OK\r\nServer: round trip\r\n";
    response += kCodingField[coding];
    if (framing == 0) {
        response += "Content-Length: " + std::to_string(coded.size()) + "\r\n\r\n" + coded;
    } else if (framing == 1) {
        response += "Transfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < coded.size(); at += chunk) {
            const size_t n = std::min(chunk, coded.size() - at);
            response += Hex(n) + (at % 2 ? ";ext=\"v\"" : "") + "\r\n" + coded.substr(at, n) + "\r\n";
        }
        response += "0\r\nX-Trailer: t\r\n\r\n";
    } else {
        response += "Connection: close\r\n\r\n" + coded;
    }

    CStringSink sink;
    CHttpResponseDecoder decoder(sink, body.size());
    int32_t rc = 0;
    size_t at = 0, cut = 0;
    while (at < response.size() && rc == 0 && !decoder.Complete()) {
        size_t piece = cuts[cut++ % 4];
        if (piece == 0 || piece > response.size() - at)
            piece = response.size() - at;
        rc = decoder.Feed(reinterpret_cast<const uint8_t*>(response.data()) + at, piece);
        at += piece;
    }
    if (rc == 0)
        rc = decoder.Finish();
    if (rc != 0 || sink.body != body)
        std::abort();
    if (framing != 2 && !decoder.Complete())
        std::abort();  // whole by its framing
    return 0;
}
