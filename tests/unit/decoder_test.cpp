// The response decoder alone: raw bytes in, body bytes or a failure code out.
#include <gtest/gtest.h>

#include <string>

#include "Compress.h"
#include "StringSink.h"
#include "net/HttpResponse.h"

namespace {


struct Outcome {
    int32_t code;
    std::string body;
};

// Feeds the response in pieces of the given size, as a slow server or the
// receive blocks would, and gives what reached the sink, failure or not.
Outcome Decode(const std::string& raw, size_t piece, uint64_t limit = CHttpResponseDecoder::NO_LIMIT) {
    CStringSink sink;
    CHttpResponseDecoder decoder(sink, limit);
    int32_t rc = 0;
    for (size_t at = 0; at < raw.size() && rc == 0; at += piece)
        rc = decoder.Feed(reinterpret_cast<const uint8_t*>(raw.data()) + at, std::min(piece, raw.size() - at));
    if (rc == 0)
        rc = decoder.Finish();
    return {rc, sink.body};
}

// All that zlib itself makes of a stream, also of a cut one.
std::string InflateAll(const std::string& data, int windowBits) {
    z_stream z = {};
    inflateInit2(&z, windowBits);
    std::string out;
    char buffer[4096];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (z.avail_out != 0 && z.avail_in == 0)
            break;
    }
    inflateEnd(&z);
    return out;
}

std::string Head(const std::string& fields, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n";
}

std::string Big(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

}  // namespace

TEST(ResponseDecoder, Cases) {
    const std::string big = Big(100000);
    const std::string gz = Compress(big, 16 + MAX_WBITS);
    const std::string zl = Compress("hello deflate", MAX_WBITS);
    const std::string raw = Compress("hello raw", -MAX_WBITS);
    const std::string longField = "X-Pad: " + std::string(60000, 'p') + "\r\n";
    const std::string halfGz = gz.substr(0, gz.size() / 2);
    // body: what the sink holds at the end, also when the code is not 0.
    const struct {
        const char* name;
        std::string response;
        int32_t code;
        std::string body;
        uint64_t limit = CHttpResponseDecoder::NO_LIMIT;
    } cases[] = {
        {"length", Head("Content-Length: 5\r\n") + "hello", 0, "hello"},
        {"bytes after the length are not body", Head("Content-Length: 3\r\n") + "abcdef", 0, "abc"},
        {"close-delimited", Head("") + "to the end\r\n\r\nand more", 0, "to the end\r\n\r\nand more"},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", 0, "old"},
        {"header only", Head(""), 0, ""},
        {"no reason phrase", "HTTP/1.1 204\r\n\r\n", 0, ""},
        {"interim responses skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nA: b\r\n\r\n" +
                                          Head("Content-Length: 2\r\n") + "ok", 0, "ok"},
        {"repeated equal lengths", Head("Content-Length: 2\r\nContent-Length: 2, 2\r\n") + "ok", 0, "ok"},
        {"folded field", Head("X-A: one\r\n two\r\nContent-Length: 1\r\n") + "z", 0, "z"},
        {"header of 60000 bytes", Head(longField) + "body", 0, "body"},
        {"chunked", Head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\n", 0, "hello!"},
        {"chunked beats length", Head("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") +
                                     "A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nignored", 0, "0123456789"},
        {"gzip", Head("Content-Encoding: gzip\r\n") + gz, 0, big},
        {"x-gzip in chunks", Head("Transfer-Encoding: chunked\r\nContent-Encoding: x-gzip\r\n") + "10\r\n" +
                                 gz.substr(0, 16) + "\r\n" + [&] {
                                     char size[16];
                                     std::snprintf(size, sizeof size, "%zx", gz.size() - 16);
                                     return std::string(size);
                                 }() + "\r\n" + gz.substr(16) + "\r\n0\r\n\r\n",
         0, big},
        {"deflate, zlib-wrapped", Head("Content-Encoding: deflate\r\n") + zl, 0, "hello deflate"},
        {"deflate, raw", Head("Content-Encoding: Deflate\r\n") + raw, 0, "hello raw"},
        {"identity", Head("Content-Encoding: identity\r\n") + "as is", 0, "as is"},
        {"empty gzip body", Head("Content-Encoding: gzip\r\nContent-Length: 0\r\n"), 0, ""},

        {"not found", Head("Content-Length: 3\r\n", "404 Not Found") + "nah", HTTP_ERR_STATUS, ""},
        {"server error", Head("", "500 Internal Server Error"), HTTP_ERR_STATUS, ""},
        {"redirect", Head("Location: /x\r\n", "302 Found"), HTTP_ERR_STATUS, ""},
        {"short of its length", Head("Content-Length: 10\r\n") + "12345", HTTP_ERR_ENDED_EARLY, "12345"},
        {"chunked without last chunk", Head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n",
         HTTP_ERR_ENDED_EARLY, "hello"},
        {"chunk cut short", Head("Transfer-Encoding: chunked\r\n") + "9\r\nhello", HTTP_ERR_ENDED_EARLY, "hello"},
        {"nothing at all", "", HTTP_ERR_ENDED_EARLY, ""},
        {"header cut short", "HTTP/1.1 200 OK\r\nContent-", HTTP_ERR_ENDED_EARLY, ""},
        {"no end of header in 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x'), HTTP_ERR_BAD_HEADER, ""},
        {"not HTTP", "ICY 200 OK\r\n\r\n", HTTP_ERR_BAD_HEADER, ""},
        {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", HTTP_ERR_BAD_HEADER, ""},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", HTTP_ERR_BAD_HEADER, ""},
        {"conflicting lengths", Head("Content-Length: 2\r\nContent-Length: 3\r\n") + "abc", HTTP_ERR_BAD_HEADER, ""},
        {"length not a number", Head("Content-Length: -1\r\n") + "abc", HTTP_ERR_BAD_HEADER, ""},
        {"field without colon", Head("Broken\r\n") + "abc", HTTP_ERR_BAD_HEADER, ""},
        {"bad chunk size", Head("Transfer-Encoding: chunked\r\n") + "zz\r\nhello\r\n0\r\n\r\n", HTTP_ERR_BAD_HEADER, ""},
        {"chunk without its CR LF", Head("Transfer-Encoding: chunked\r\n") + "2\r\nhello\r\n0\r\n\r\n",
         HTTP_ERR_BAD_HEADER, "he"},
        {"unknown content coding", Head("Content-Encoding: br\r\n") + "xx", HTTP_ERR_DECODE, ""},
        {"unknown transfer coding", Head("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", HTTP_ERR_DECODE, ""},
        {"corrupt gzip", Head("Content-Encoding: gzip\r\n") + "\x1f\x8b\x08\x00garbage-garbage", HTTP_ERR_DECODE, ""},
        {"truncated gzip", Head("Content-Encoding: gzip\r\n") + halfGz, HTTP_ERR_DECODE, InflateAll(halfGz, 16 + MAX_WBITS)},

        {"two gzip members", Head("Content-Encoding: gzip\r\n") + gz + Compress("and more", 16 + MAX_WBITS), 0,
         big + "and more"},
        {"gzip member, then junk", Head("Content-Encoding: gzip\r\n") + gz + "junk", HTTP_ERR_DECODE, big},
        {"gzip member, then one stray byte", Head("Content-Encoding: gzip\r\n") + gz + "\x1f", HTTP_ERR_DECODE, big},
        {"bare LF inside a header line", "HTTP/1.1 200 OK\r\nX-A: a\nContent-Length: 2\r\n\r\nok and more",
         HTTP_ERR_BAD_HEADER, ""},
        {"bare CR inside a header line", "HTTP/1.1 200 OK\r\nX-A: a\rContent-Length: 2\r\n\r\nok", HTTP_ERR_BAD_HEADER,
         ""},
        {"bare LF after the status line", "HTTP/1.1 200 OK\nContent-Length: 2\r\n\r\nok", HTTP_ERR_BAD_HEADER, ""},
        {"204 with bytes behind its header", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n"
                                            "Content-Encoding: gzip\r\n\r\nhello",
         0, ""},

        // Limits: the sink gets the body up to the limit, never more.
        {"body at the limit", Head("Content-Length: 5\r\n") + "hello", 0, "hello", 5},
        {"close-delimited body past the limit", Head("") + "hello!", HTTP_ERR_TOO_LARGE, "hello", 5},
        {"chunked body past the limit", Head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
         HTTP_ERR_TOO_LARGE, "hel", 3},
        {"length announced past the allowance", Head("Content-Length: 200000\r\n") + "hello", HTTP_ERR_TOO_LARGE, "",
         1000},
        {"gzip past the limit", Head("Content-Encoding: gzip\r\n") + gz, HTTP_ERR_TOO_LARGE, big.substr(0, 1000), 1000},
        {"chunk extension past the allowance", Head("Transfer-Encoding: chunked\r\n") + "0;" +
                                                   std::string(70000, 'e') + "\r\n\r\n", HTTP_ERR_TOO_LARGE, "", 0},
        {"trailer past the allowance", Head("Transfer-Encoding: chunked\r\n") + "0\r\nX: " +
                                           std::string(70000, 't') + "\r\n\r\n", HTTP_ERR_TOO_LARGE, "", 0},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t(1), size_t(3), size_t(1024), c.response.size() + 1}) {
            const Outcome got = Decode(c.response, piece, c.limit);
            EXPECT_EQ(c.code, got.code) << c.name << ", pieces of " << piece;
            EXPECT_TRUE(c.body == got.body) << c.name << ", pieces of " << piece << ": body of " << got.body.size()
                                            << " bytes, expected " << c.body.size();
        }
    }
}

// A body whole by its framing is known at its last byte, so the download
// need not wait for the server to close; one byte earlier it is not.
TEST(ResponseDecoder, KnowsWhenTheBodyIsWhole) {
    const struct {
        const char* name;
        std::string response;
        bool wholeByFraming;
    } cases[] = {
        {"length", Head("Content-Length: 5\r\n") + "hello", true},
        {"empty length", Head("Content-Length: 0\r\n"), true},
        {"chunked with a trailer", Head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\nT: x\r\n\r\n", true},
        {"gzip with a length", Head("Content-Encoding: gzip\r\nContent-Length: " +
                                    std::to_string(Compress("zz", 16 + MAX_WBITS).size()) + "\r\n") +
                                   Compress("zz", 16 + MAX_WBITS),
         true},
        {"close-delimited", Head("") + "hello", false},
        // Without a length a deflate stream ends the body where it ends; a
        // gzip body may hold a further member, so only the close ends it.
        {"deflate (zlib) without a length", Head("Content-Encoding: deflate\r\n") + Compress("zz", MAX_WBITS), true},
        {"raw deflate without a length", Head("Content-Encoding: deflate\r\n") + Compress("zz", -MAX_WBITS), true},
        {"gzip without a length", Head("Content-Encoding: gzip\r\n") + Compress("zz", 16 + MAX_WBITS), false},
    };
    for (const auto& c : cases) {
        CStringSink sink;
        CHttpResponseDecoder decoder(sink);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c.response.data());
        ASSERT_EQ(0, decoder.Feed(bytes, c.response.size() - 1)) << c.name;
        EXPECT_FALSE(decoder.Complete()) << c.name << ": one byte short";
        ASSERT_EQ(0, decoder.Feed(bytes + c.response.size() - 1, 1)) << c.name;
        EXPECT_EQ(c.wholeByFraming, decoder.Complete()) << c.name;
        if (c.wholeByFraming) {
            EXPECT_EQ(0, decoder.Feed(reinterpret_cast<const uint8_t*>("junk"), 4)) << c.name << ": bytes after it";
        }
        EXPECT_EQ(0, decoder.Finish()) << c.name;
        EXPECT_EQ(sink.body.size(), decoder.BodyBytes()) << c.name;
    }
}

TEST(ResponseDecoder, ReportsASinkThatCannotWrite) {
    CStringSink sink;
    sink.failAfter = 2;
    CHttpResponseDecoder decoder(sink);
    const std::string raw = Head("") + "abcdef";
    EXPECT_EQ(HTTP_ERR_WRITE, decoder.Feed(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    EXPECT_EQ(HTTP_ERR_WRITE, decoder.Finish()) << "a failure sticks";
}
