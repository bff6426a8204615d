// The response decoder alone: raw bytes in, body bytes or a failure code out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Compress.h"
#include "StringSink.h"
#include "net/HttpResponse.h"
#include "proxy/ProxyAuth.h"

namespace {


// The body and the status are filled in on failure too, so a test can check how much reached the
// sink before the code was given.
struct Outcome {
    int32_t code;
    std::string body;
    int status;
};

// How a decoder learns its body limit: when it is made, or afterwards, as
// the download sets it.
enum class LimitSet { AT_START, LATER };

// Feeds the response in the pieces that the cuts (offsets, rising) make, as
// a slow server or the receive blocks would, each piece in a heap buffer of
// exactly its size so that the sanitizers see any read past it; gives what
// reached the sink, failure or not.
Outcome DecodeCut(const std::string& raw, const std::vector<size_t>& cuts,
                  uint64_t limit = CHttpResponseDecoder::NO_LIMIT, LimitSet set = LimitSet::AT_START) {
    CStringSink sink;
    // For LATER the decoder starts without a limit, and the real one is set before the first byte
    // is fed. Both ways must lead to the same outcome.
    CHttpResponseDecoder decoder(sink, set == LimitSet::AT_START ? limit : CHttpResponseDecoder::NO_LIMIT);
    if (set == LimitSet::LATER)
        decoder.SetBodyLimit(limit);
    int32_t rc = 0;
    size_t at = 0;
    // Runs once more than there are cuts, for the piece after the last one. Ten bytes with cuts at
    // 2 and 5 give the pieces 0 to 2, 2 to 5 and 5 to 10. A failure ends the feeding at once.
    for (size_t i = 0; i <= cuts.size() && rc == 0; ++i) {
        // A cut past the end counts as the end, so the iterators below stay inside the response.
        const size_t end = i < cuts.size() ? std::min(cuts[i], raw.size()) : raw.size();
        // Skips empty pieces: a cut at 0, a repeated cut or one behind the place already reached.
        if (end <= at)
            continue;
        const std::vector<uint8_t> piece(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                         raw.begin() + static_cast<std::ptrdiff_t>(end));
        rc = decoder.Feed(piece.data(), piece.size());
        at = end;
    }
    // Finish stands for the server closing the connection. It is left out after a failure, so the
    // code returned is the one that Feed gave.
    if (rc == 0)
        rc = decoder.Finish();
    return {rc, sink.body, decoder.StatusCode()};
}

// Pieces of one size.
Outcome Decode(const std::string& raw, size_t piece, uint64_t limit = CHttpResponseDecoder::NO_LIMIT,
               LimitSet set = LimitSet::AT_START) {
    // Seven bytes in pieces of 3 give the cuts 3 and 6, so pieces of 3, 3 and 1. A piece as long
    // as the response or longer gives no cut, and the response goes in whole. The piece must not
    // be 0, or the loop would not advance.
    std::vector<size_t> cuts;
    for (size_t at = piece; at < raw.size(); at += piece)
        cuts.push_back(at);
    return DecodeCut(raw, cuts, limit, set);
}

// All that zlib itself makes of a stream, also of a cut one.
std::string InflateAll(const std::string& data, int windowBits) {
    // Zeroed fields select zlib's own allocator, which inflateInit2 reads from the structure.
    z_stream z = {};
    // The window bits choose the format: 16 + MAX_WBITS reads gzip, MAX_WBITS a zlib wrapper, and
    // a negative number raw deflate. They must match those the data was compressed with.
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
        // Takes what this call produced before looking at how it ended, since a last call can both
        // give bytes and report the end or an error.
        out.append(buffer, sizeof buffer - z.avail_out);
        // Room left in the buffer with no input left means that zlib has given all it can. This is
        // how a cut stream ends, as it never reports Z_STREAM_END.
        if (z.avail_out != 0 && z.avail_in == 0)
            break;
    }
    inflateEnd(&z);
    return out;
}

// Each field passed in must bring its own CR LF; the CR LF added here is the empty line that ends
// the header. With no fields the result is the status line and that empty line.
std::string Head(const std::string& fields, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n";
}

std::string Big(size_t n) {
    std::string s;
    // Letter 0 is a, letter 1 is h (7), and letter 13 is o, from (91 + 1) % 26 = 14. The shift by
    // i / 13 makes the pattern repeat after 169 letters instead of 26, so a lost or doubled piece
    // is more likely to show.
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

// Bytes without a pattern, the same at every run.
std::string Noise(size_t n) {
    std::string s(n, '\0');
    // The start value must not be 0, because the shifts and exclusive ors below would then give 0
    // for ever.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Takes the top 8 bits of the 32-bit state as the byte. A fixed start value and a fixed
        // order of steps give the same bytes at every run, so a failure can be repeated.
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Writes a chunk size as the chunked coding wants it, in hex and without a prefix: 16 becomes 10.
std::string Hex(size_t n) {
    // A 64-bit size needs at most 16 hex digits and a terminator, so 24 leaves room.
    char size[24];
    std::snprintf(size, sizeof size, "%zx", n);
    return size;
}

// A zlib stream of one stored block that is not the last: the stream is
// cut short right behind it.
std::string StoredZlibBlock(const std::string& data) {
    // The block's length field has 16 bits, so the data must be shorter than 65536 bytes.
    const size_t n = data.size();
    std::string out = "\x78\x01";
    // Block header: the lowest bit, 0, says that more blocks follow, and the next two, 0, say that
    // the data is stored uncompressed. So the stream still owes its last block and its checksum.
    out += '\0';
    // The length goes low byte first and is followed by its complement, which inflate compares.
    // For 16384, or 0x4000, the four bytes are 00 40 ff bf.
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    return out + data;
}

// A response whose deflate body is a whole zlib stream: data in one stored
// block that is not the last, then an empty last one and the check value.
std::string ResponseOfStoredZlibBlock(const std::string& data) {
    const uLong check = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
                                static_cast<uInt>(data.size()));
    std::string out = Head("Content-Encoding: deflate\r\n") + StoredZlibBlock(data) + std::string("\x01\x00\x00\xff\xff", 5);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((check >> shift) & 0xFF);
    return out;
}

}  // namespace

TEST(ResponseDecoder, Cases) {
    const std::string big = Big(100000);
    const std::string gz = Compress(big, 16 + MAX_WBITS);
    const std::string zl = Compress("hello deflate", MAX_WBITS);
    const std::string raw = Compress("hello raw", -MAX_WBITS);
    const std::string longField = "X-Pad: " + std::string(60000, 'p') + "\r\n";
    const std::string halfGz = gz.substr(0, gz.size() / 2);
    // Matches 20000 bytes back: past a 16 KiB window, within gzip's 32 KiB.
    const std::string farRepeat = Noise(20000) + Noise(20000);
    const std::string emptyZlib = Compress("", MAX_WBITS);
    // A whole header of exactly n bytes.
    auto headerOf = [](size_t n) { return "HTTP/1.1 200 OK\r\nX: " + std::string(n - 17 - 3 - 4, 'h') + "\r\n\r\n"; };
    const std::string headerOf65536 = headerOf(65536);
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string stored = Noise(16384);
    // The framing that limit 0 allows, 64 KiB, filled with one chunk extension.
    auto extension = [](size_t wire) { return "0;" + std::string(wire - 2 - 4, 'e') + "\r\n\r\n"; };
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
                                 gz.substr(0, 16) + "\r\n" + Hex(gz.size() - 16) + "\r\n" + gz.substr(16) + "\r\n0\r\n\r\n",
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
        {"bare CR in a header that never ends", "HTTP/1.1 200 OK\r\nX: a\rb", HTTP_ERR_BAD_HEADER, ""},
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
        // The limits at their edges. The framed body may exceed the limit by
        // a sixteenth and 64 KiB: 65642 bytes for a limit of 100.
        {"length at the allowance", Head("Content-Length: 65642\r\n") + Big(65642), HTTP_ERR_TOO_LARGE, Big(100), 100},
        {"length a byte past the allowance", Head("Content-Length: 65643\r\n") + Big(65643), HTTP_ERR_TOO_LARGE, "",
         100},
        {"framing at the allowance", Head("Transfer-Encoding: chunked\r\n") + extension(65536), 0, "", 0},
        {"framing a byte past it", Head("Transfer-Encoding: chunked\r\n") + extension(65537), HTTP_ERR_TOO_LARGE, "",
         0},
        {"gzip header past the allowance", Head("Content-Encoding: gzip\r\n") +
                                               std::string("\x1f\x8b\x08\x10\0\0\0\0\0\xff", 10) +
                                               std::string(70000, 'c'),
         HTTP_ERR_TOO_LARGE, "", 0},
        {"empty deflate blocks past the allowance", [] {
             std::string r = Head("Content-Encoding: deflate\r\n");
             for (int i = 0; i < 14000; ++i)
                 r += std::string("\0\0\0\xff\xff", 5);
             return r;
         }(), HTTP_ERR_TOO_LARGE, "", 0},
        {"header of 64 KiB", headerOf65536 + "body", 0, "body"},
        {"header a byte past 64 KiB", headerOf(65537) + "body", HTTP_ERR_BAD_HEADER, ""},
        {"interim headers count toward 64 KiB", interim + headerOf(65536 - interim.size()) + "body", 0, "body"},
        {"interim headers a byte past 64 KiB", interim + headerOf(65537 - interim.size()) + "body",
         HTTP_ERR_BAD_HEADER, ""},
        {"header cut a byte before 64 KiB", headerOf65536.substr(0, 65535), HTTP_ERR_ENDED_EARLY, ""},
        {"no end of header in 64 KiB exactly", headerOf65536.substr(0, 65532) + "hhhh", HTTP_ERR_BAD_HEADER, ""},
        {"length of 18 digits", Head("Content-Length: 000000000000000002\r\n") + "abc", 0, "ab"},
        {"length of 19 digits", Head("Content-Length: 0000000000000000002\r\n") + "abc", HTTP_ERR_BAD_HEADER, ""},
        {"chunk size of 15 digits", Head("Transfer-Encoding: chunked\r\n") + "000000000000002\r\nab\r\n0\r\n\r\n", 0,
         "ab"},
        {"chunk size of 16 digits", Head("Transfer-Encoding: chunked\r\n") + "0000000000000002\r\nab\r\n0\r\n\r\n",
         HTTP_ERR_BAD_HEADER, ""},
        {"one byte short of its length", Head("Content-Length: 5\r\n") + "hell", HTTP_ERR_ENDED_EARLY, "hell"},

        // Digits and names.
        {"length with a 9", Head("Content-Length: 9\r\n") + "123456789and more", 0, "123456789"},
        {"chunk sizes a, f and F", Head("Transfer-Encoding: chunked\r\n") + "a\r\n" + Big(10) + "\r\nf\r\n" + Big(15) +
                                       "\r\nF\r\n" + Big(15) + "\r\n0\r\n\r\n",
         0, Big(10) + Big(15) + Big(15)},
        {"names in capitals", Head("TRANSFER-ENCODING: CHUNKED\r\nCONTENT-ENCODING: GZIP\r\n") + Hex(gz.size()) + "\r\n" +
                                  gz + "\r\n0\r\n\r\n",
         0, big},
        {"a name as long as content-encoding", Head("Content-Location: /a\r\n") + "body", 0, "body"},
        {"a name a first letter from content-length", Head("Dontent-Length: 2\r\n") + "body", 0, "body"},
        {"a name a last letter from content-length", Head("Content-Lengtx: 2\r\n") + "body", 0, "body"},
        {"blanks around a length", Head("Content-Length:\t 2 \t\r\n") + "abc", 0, "ab"},
        {"no blank before a length", Head("Content-Length:2 \r\n") + "abc", 0, "ab"},
        {"an empty item before a length", Head("Content-Length: ,2\r\n") + "abc", 0, "ab"},
        {"folded length", Head("Content-Length:\r\n 2\r\n") + "abc", 0, "ab"},
        {"one-letter name, no blank", Head("X:y\r\nContent-Length: 1\r\n") + "z", 0, "z"},
        {"empty value", Head("X-A:\r\nContent-Length: 1\r\n") + "z", 0, "z"},
        {"body starting with LF", Head("") + "\nx", 0, "\nx"},

        // Status lines.
        {"status 199 is interim", "HTTP/1.1 199 Hm\r\n\r\n" + Head("Content-Length: 2\r\n") + "ok", 0, "ok"},
        {"status 209", Head("Content-Length: 2\r\n", "209 Odd") + "ok", 0, "ok"},
        {"status 299", Head("Content-Length: 2\r\n", "299 Odd") + "ok", 0, "ok"},
        {"status 300", Head("Content-Length: 2\r\n", "300 Multiple Choices") + "ok", HTTP_ERR_STATUS, ""},
        {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\nok", HTTP_ERR_BAD_HEADER, ""},
        {"two-digit status", "HTTP/1.1 20\r\n\r\nok", HTTP_ERR_BAD_HEADER, ""},
        {"four-digit status", "HTTP/1.1 2000\r\n\r\nok", HTTP_ERR_BAD_HEADER, ""},
        {"reason without its blank", "HTTP/1.1 200OK\r\n\r\nok", HTTP_ERR_BAD_HEADER, ""},
        {"status below 100", "HTTP/1.1 099 Low\r\n\r\nok", HTTP_ERR_BAD_HEADER, ""},
        {"status line cut after HT", "HT", HTTP_ERR_ENDED_EARLY, ""},
        {"one byte that cannot begin HTTP", "X", HTTP_ERR_BAD_HEADER, ""},
        {"status line cut after HTT", "HTT", HTTP_ERR_ENDED_EARLY, ""},

        // Fields refused.
        {"continuation as the first field", Head(" X: y\r\nContent-Length: 1\r\n") + "z", HTTP_ERR_BAD_HEADER, ""},
        {"a bad length, then another field", Head("Content-Length: -1\r\nX: y\r\n") + "z", HTTP_ERR_BAD_HEADER, ""},
        {"no name", Head(": a\r\n") + "z", HTTP_ERR_BAD_HEADER, ""},
        {"blank before the colon", Head("X-A : a\r\n") + "z", HTTP_ERR_BAD_HEADER, ""},
        {"chunked, then identity", Head("Transfer-Encoding: chunked, identity\r\n") + "0\r\n\r\n", HTTP_ERR_DECODE, ""},
        {"identity, then chunked", Head("Transfer-Encoding: identity, chunked\r\n") + "2\r\nab\r\n0\r\n\r\n", 0, "ab"},
        {"gzip twice", Head("Content-Encoding: gzip, gzip\r\n") + Compress(gz, 16 + MAX_WBITS), HTTP_ERR_DECODE, ""},

        // Chunk lines.
        {"blank before a chunk size", Head("Transfer-Encoding: chunked\r\n") + " 2\r\nab\r\n0\r\n\r\n",
         HTTP_ERR_BAD_HEADER, ""},
        {"blanks after a chunk size", Head("Transfer-Encoding: chunked\r\n") + "2\t \r\nab\r\n0\r\n\r\n", 0, "ab"},
        {"chunk size ended by LF", Head("Transfer-Encoding: chunked\r\n") + "2\nab\r\n0\r\n\r\n", HTTP_ERR_BAD_HEADER, ""},
        {"chunk extension ended by LF", Head("Transfer-Encoding: chunked\r\n") + "2;a\nab\r\n0\r\n\r\n",
         HTTP_ERR_BAD_HEADER, ""},
        {"chunk size, CR, no LF", Head("Transfer-Encoding: chunked\r\n") + "2\rxab\r\n0\r\n\r\n", HTTP_ERR_BAD_HEADER, ""},
        {"hex chunk size, CR, no LF", Head("Transfer-Encoding: chunked\r\n") + "ab\rx", HTTP_ERR_BAD_HEADER, ""},
        {"bare CR in a trailer", Head("Transfer-Encoding: chunked\r\n") + "0\r\nT: x\ry\r\n\r\n", HTTP_ERR_BAD_HEADER,
         ""},
        {"CR, no LF, after the last chunk", Head("Transfer-Encoding: chunked\r\n") + "0\r\n\rx", HTTP_ERR_BAD_HEADER, ""},
        {"twenty one-byte chunks", Head("Transfer-Encoding: chunked\r\n") + [] {
             std::string r;
             for (int i = 0; i < 20; ++i)
                 r += "1\r\n" + std::string(1, static_cast<char>('a' + i)) + "\r\n";
             return r + "0\r\n\r\n";
         }(), 0, "abcdefghijklmnopqrst"},
        {"an empty line where a chunk size belongs", Head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n\r\n\r\n",
         HTTP_ERR_BAD_HEADER, "hello"},

        // Compressed bodies.
        {"bytes behind a deflate stream", Head("Content-Encoding: deflate\r\nContent-Length: " +
                                               std::to_string(zl.size() + 4) + "\r\n") + zl + "junk",
         0, "hello deflate"},
        {"bytes behind a deflate stream, no length", Head("Content-Encoding: deflate\r\n") + zl + "junk", 0,
         "hello deflate"},
        {"gzip coding, zlib stream", Head("Content-Encoding: gzip\r\n") + zl, HTTP_ERR_DECODE, ""},
        {"gzip with matches 20000 bytes back", Head("Content-Encoding: gzip\r\n") + Compress(farRepeat, 16 + MAX_WBITS),
         0, farRepeat},
        {"raw stored block whose first bytes pass zlib's check",
         Head("Content-Encoding: deflate\r\n") + std::string("\x01\x17\x00\xe8\xff", 5) + Big(23), 0, Big(23)},
        // ... and whose first byte has zlib's method, 8, in its low three
        // bits (9): zlib's header is the whole low nibble.
        {"raw stored block whose first byte ends in zlib's method",
         Head("Content-Encoding: deflate\r\n") + std::string("\x09\x15\x00\xea\xff", 5) + Big(21), 0, Big(21)},
        {"gzip coding, plain text", Head("Content-Encoding: gzip\r\n") + "plain text", HTTP_ERR_DECODE, ""},
        {"zlib cut right behind a stored block of 16 KiB", Head("Content-Encoding: deflate\r\n") + StoredZlibBlock(stored),
         HTTP_ERR_DECODE, stored},
        {"raw deflate of 65636 zeros", Head("Content-Encoding: deflate\r\n") + Compress(std::string(65636, '\0'), -MAX_WBITS),
         0, std::string(65636, '\0')},
        {"one-byte deflate body", Head("Content-Encoding: deflate\r\n") + "x", HTTP_ERR_DECODE, ""},
        {"empty zlib stream, then 70000 bytes, limit 0", Head("Content-Encoding: deflate\r\n") + emptyZlib +
                                                            std::string(70000, 'j'),
         0, "", 0},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t(1), size_t(3), size_t(1024), c.response.size() + 1}) {
            for (LimitSet set : {LimitSet::AT_START, LimitSet::LATER}) {
                const Outcome got = Decode(c.response, piece, c.limit, set);
                const char* when = set == LimitSet::LATER ? ", limit set later" : "";
                EXPECT_EQ(c.code, got.code) << c.name << ", pieces of " << piece << when;
                EXPECT_TRUE(c.body == got.body) << c.name << ", pieces of " << piece << when << ": body of "
                                                << got.body.size() << " bytes, expected " << c.body.size();
            }
        }
    }
}

// Cuts that must change nothing: where the fuzz target found outcomes that
// hung on the cut, and where a coding's buffer is exactly full.
TEST(ResponseDecoder, CutsThatChangeNothing) {
    const std::string longInterim = "HTTP/1.1 100 Continue\r\nX: " + std::string(60000, 'i') + "\r\n\r\n";
    const std::string final = Head("Content-Length: 2\r\n") + "ok";
    const struct {
        const char* name;
        std::string response;
        std::vector<size_t> cuts;
        int32_t code;
        std::string body;
    } cases[] = {
        {"status line cut after HT", final, {2}, 0, "ok"},
        // zlib's output buffer exactly full at the cut (a 16 KiB stored
        // block), the stream's end in the next piece: inflate's answer of no
        // progress there is no error.
        {"zlib cut right behind a whole stored block of 16 KiB", ResponseOfStoredZlibBlock(Big(16384)),
         {Head("Content-Encoding: deflate\r\n").size() + 7 + 16384}, 0, Big(16384)},
        {"status line cut after HTT", final, {3}, 0, "ok"},
        {"long interim header without its last byte", longInterim + final, {longInterim.size() - 1}, 0, "ok"},
        {"and without its last four", longInterim + final, {longInterim.size() - 4, longInterim.size() + 3}, 0, "ok"},
    };
    for (const auto& c : cases) {
        const Outcome got = DecodeCut(c.response, c.cuts);
        EXPECT_EQ(c.code, got.code) << c.name;
        EXPECT_EQ(c.body, got.body) << c.name;
    }
}

TEST(ResponseDecoder, StatusCodes) {
    const struct {
        std::string response;
        int32_t code;
        // The status of the last status line read. After a 100 the final 299 takes its place,
        // while a 199 with nothing behind it stays and the response counts as ended early.
        int status;
    } cases[] = {
        {Head("", "200 OK"), 0, 200},
        {"HTTP/1.1 100 Continue\r\n\r\n" + Head("", "299 Odd"), 0, 299},
        {Head("", "404 Not Found"), HTTP_ERR_STATUS, 404},
        {Head("", "199 Interim"), HTTP_ERR_ENDED_EARLY, 199},
    };
    for (const auto& c : cases) {
        // A piece as long as the response gives no cut, so it goes in with a single Feed.
        const Outcome got = Decode(c.response, c.response.size());
        EXPECT_EQ(c.code, got.code) << c.response;
        EXPECT_EQ(c.status, got.status) << c.response;
    }
}

// What the download's log line tells of a response: its status line (once
// it has come whole), its framing and coding once the header is read
// ("none" before), and the header's length.
TEST(ResponseDecoder, NamesWhatItRead) {
    const std::string gz = Compress("zz", 16 + MAX_WBITS);
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n";
    const struct {
        std::string response;
        const char *statusLine, *framing, *coding;
        int status;
        uint64_t headerBytes;
    } cases[] = {
        {Head("Content-Length: 5\r\n") + "hello", "HTTP/1.1 200 OK", "length", "identity", 200,
         Head("Content-Length: 5\r\n").size()},
        {Head("Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", "HTTP/1.1 200 OK", "chunked", "identity", 200,
         Head("Transfer-Encoding: chunked\r\n").size()},
        {Head("Content-Encoding: gzip\r\n") + gz, "HTTP/1.1 200 OK", "close", "gzip", 200,
         Head("Content-Encoding: gzip\r\n").size()},
        {"HTTP/1.1 200 OK\r\nContent-Len", "HTTP/1.1 200 OK", "none", "none", 0, 28},
        {notFound + "gone", "HTTP/1.1 404 Not Found", "none", "none", 404, notFound.size()},
        {"HTTP/1.1 099 X\r\n\r\n", "HTTP/1.1 099 X", "none", "none", 0, 18},
        {"ICY 200 OK\r\n\r\n", "", "none", "none", 0, 14},  // refused before a status line is taken
        {"HTTP/1.1 200 " + std::string(300, 'r') + "\r\n\r\n", nullptr, "close", "identity", 200, 317},
    };
    for (const auto& c : cases) {
        CStringSink sink;
        CHttpResponseDecoder decoder(sink);
        const std::vector<uint8_t> bytes(c.response.begin(), c.response.end());
        decoder.Feed(bytes.data(), bytes.size());
        if (c.statusLine != nullptr)
            EXPECT_EQ(c.statusLine, decoder.StatusLine()) << c.response;
        else
            EXPECT_EQ(c.response.substr(0, CHttpResponseDecoder::MAX_STATUS_LINE), decoder.StatusLine());
        EXPECT_STREQ(c.framing, decoder.FramingName()) << c.response;
        EXPECT_STREQ(c.coding, decoder.CodingName()) << c.response;
        EXPECT_EQ(c.status, decoder.StatusCode()) << c.response;
        EXPECT_EQ(c.headerBytes, decoder.HeaderBytes()) << c.response;
    }
}

// During a proxy's login its 407 is read to the end of its body, so that
// the next request can follow on the same connection; any other refusal
// still fails at its header.
TEST(ResponseDecoder, ReadsTheBodyOfALoginsRefusal) {
    const struct {
        std::string response;
        // The result of Feed alone, without Finish. The third row has 2 of its 4 body bytes and
        // still gives 0, since more could follow.
        int32_t code;
        bool whole;
    } cases[] = {
        {Head("Proxy-Authenticate: NTLM YWJj\r\nContent-Length: 4\r\n", "407 Proxy Authentication Required") + "page",
         0, true},
        {Head("Transfer-Encoding: chunked\r\n", "407 Proxy Authentication Required") + "4\r\npage\r\n0\r\n\r\n", 0,
         true},
        {Head("Content-Length: 4\r\n", "407 Proxy Authentication Required") + "pa", 0, false},
        {Head("Content-Length: 4\r\n", "502 Bad Gateway") + "page", HTTP_ERR_STATUS, false},
    };
    for (const auto& c : cases) {
        CStringSink sink;
        CHttpResponseDecoder decoder(sink);
        // Must come before Feed, because a refusal is decided as soon as the header has been read.
        // It covers just the status named, so the 502 row still fails.
        decoder.ReadBodyOfStatus(407);
        const std::vector<uint8_t> bytes(c.response.begin(), c.response.end());
        EXPECT_EQ(c.code, decoder.Feed(bytes.data(), bytes.size())) << c.response;
        // Complete is what tells that the next request may go out; a code of 0 is not enough, as
        // the third row shows.
        EXPECT_EQ(c.whole, decoder.Complete()) << c.response;
    }
}

// The Proxy-Authenticate fields a response keeps: its final header's
// alone (an interim one's are forgotten), each by its name whatever the
// other fields, up to MAX_PROXY_CHALLENGES, an empty one as it is.
TEST(ResponseDecoder, KeepsTheFinalHeadersChallenges) {
    const std::string refused = "407 Proxy Authentication Required";
    std::string nine;
    for (int i = 0; i < 9; ++i)
        nine += "Proxy-Authenticate: S" + std::to_string(i) + "\r\n";
    const struct {
        const char* name;
        std::string response;
        std::vector<std::string> challenges;
    } cases[] = {
        {"an interim header's forgotten",
         "HTTP/1.1 100 Continue\r\nProxy-Authenticate: Basic\r\n\r\n" +
             Head("Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n", refused),
         {"NTLM"}},
        {"by its name, among others", Head("Content-Length: 4\r\nProxy-Authenticate: NTLM\r\nX-A: b\r\n", refused),
         {"NTLM"}},
        {"one", Head("Proxy-Authenticate: Negotiate\r\n", refused), {"Negotiate"}},
        {"an empty one", Head("Proxy-Authenticate:\r\n", refused), {""}},
        {"nine keep eight", Head(nine, refused), {"S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7"}},
        {"none", Head("Content-Length: 0\r\n", refused), {}},
    };
    for (const auto& c : cases) {
        CStringSink sink;
        CHttpResponseDecoder decoder(sink);
        decoder.ReadBodyOfStatus(407);
        const std::vector<uint8_t> bytes(c.response.begin(), c.response.end());
        decoder.Feed(bytes.data(), bytes.size());
        EXPECT_EQ(c.challenges, decoder.ProxyChallenges()) << c.name;
    }
}

// A challenge as long as a large domain's: read whole up to the field's
// limit, and one past it kept cut, so that it never yields a token.
TEST(ResponseDecoder, KeepsLongChallengesWholeOrMarkedCut) {
    // The limit covers the whole field value, with NTLM and its blank as the first 5 characters.
    // So limit - 5 token characters are meant to fill it, and one more passes it.
    const size_t limit = CHttpResponseDecoder::MAX_PROXY_CHALLENGE_BYTES;
    const struct {
        const char* name;
        size_t tokenChars;  // base64 characters after "NTLM "
        // Whether a token may be taken from the challenge. In the rows it is the opposite of cut,
        // so a token is never read from a shortened field.
        bool read;
        bool cut;
    } cases[] = {
        {"764 characters", 764, true, false},
        {"768 characters, past the old cut", 768, true, false},
        {"4,000 characters", 4000, true, false},
        {"the field at its limit", limit - 5, true, false},
        {"the field a byte past it", limit - 4, false, true},
        {"20,000 characters", 20000, false, true},
    };
    for (const auto& c : cases) {
        // Base64 turns 3 bytes into 4 characters: 764 characters come from 573 bytes, with no
        // padding at the end.
        const std::string token = ToBase64(std::string(c.tokenChars / 4 * 3, '\x5a')).substr(0, c.tokenChars);
        const std::string response =
            Head("Proxy-Authenticate: NTLM " + token + "\r\nContent-Length: 0\r\n", "407 Proxy Authentication Required");
        CStringSink sink;
        CHttpResponseDecoder decoder(sink);
        decoder.ReadBodyOfStatus(407);
        const std::vector<uint8_t> bytes(response.begin(), response.end());
        // A challenge that is too long is not an error of the response; the header is still
        // accepted, and the cut shows when the token is asked for.
        ASSERT_EQ(0, decoder.Feed(bytes.data(), bytes.size())) << c.name;
        ASSERT_EQ(1u, decoder.ProxyChallenges().size()) << c.name;
        // Bounds what is kept, however long the field is: at most one byte more than the limit.
        EXPECT_GE(limit + 1, decoder.ProxyChallenges()[0].size()) << c.name;
        std::string read;
        bool cut = false;
        EXPECT_EQ(c.read, ChallengeToken(decoder.ProxyChallenges(), PROXY_SCHEME_NTLM, &read, &cut)) << c.name;
        EXPECT_EQ(c.cut, cut) << c.name;
        std::string expected;
        // Compares the decoded bytes, since ChallengeToken gives the token after decoding and not
        // as base64. For a cut challenge there is nothing to compare.
        if (c.read && FromBase64(token, &expected)) {
            EXPECT_EQ(expected, read) << c.name;
        }
    }
}

// A failure is told by the block that shows it, not at the close.
TEST(ResponseDecoder, FailsAtTheBlockThatShowsIt) {
    const std::string gz = Compress("member", 16 + MAX_WBITS);
    // Each of these has its fault within the bytes given: junk behind a gzip member, text where a
    // gzip header belongs, and a field without a colon.
    const std::string cases[] = {
        Head("Content-Encoding: gzip\r\n") + gz + "junk",
        Head("Content-Encoding: gzip\r\n") + "plain text",
        "HTTP/1.1 200 OK\r\nX\r\n\r\n",
    };
    for (const auto& raw : cases) {
        CStringSink sink;
        CHttpResponseDecoder decoder(sink);
        const std::vector<uint8_t> bytes(raw.begin(), raw.end());
        // Finish is not called, so the failure has to come from Feed itself. A download can then
        // stop at once instead of waiting for the close.
        EXPECT_NE(0, decoder.Feed(bytes.data(), bytes.size())) << raw;
    }
}

// A body whole by its framing is known at its last byte, so the download
// need not wait for the server to close; one byte earlier it is not.
TEST(ResponseDecoder, KnowsWhenTheBodyIsWhole) {
    const struct {
        const char* name;
        std::string response;
        // False where just the close can end the body. Such a response is still good, so Finish
        // gives 0 for it as well.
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
        // Holds back the last byte, so that the same decoder can be asked both just before the end
        // and right at it.
        const std::vector<uint8_t> bytes(c.response.begin(), c.response.end() - 1);
        const uint8_t last = static_cast<uint8_t>(c.response.back());
        ASSERT_EQ(0, decoder.Feed(bytes.data(), bytes.size())) << c.name;
        // Holds for rows of both kinds. With gzip and a length the missing byte belongs to the
        // trailer, so the text may have come out already and the body is still not whole.
        EXPECT_FALSE(decoder.Complete()) << c.name << ": one byte short";
        ASSERT_EQ(0, decoder.Feed(&last, 1)) << c.name;
        EXPECT_EQ(c.wholeByFraming, decoder.Complete()) << c.name;
        // Just these rows can have bytes after the body. For the others the junk would itself be
        // body or a broken gzip member.
        if (c.wholeByFraming) {
            EXPECT_EQ(0, decoder.Feed(reinterpret_cast<const uint8_t*>("junk"), 4)) << c.name << ": bytes after it";
        }
        EXPECT_EQ(0, decoder.Finish()) << c.name;
        // BodyBytes counts what reached the sink, after decoding: 2 for zz, whatever its
        // compressed size. The junk fed after a whole body must be in neither number.
        EXPECT_EQ(sink.body.size(), decoder.BodyBytes()) << c.name;
    }
}

TEST(ResponseDecoder, ReportsASinkThatCannotWrite) {
    CStringSink sink;
    // Set before the first Feed, so the sink refuses while the body is being passed on and the
    // header has already been accepted.
    sink.failAfter = 2;
    CHttpResponseDecoder decoder(sink);
    const std::string raw = Head("") + "abcdef";
    // The whole response goes in at once, and the failed write has to come back from this very
    // call.
    EXPECT_EQ(HTTP_ERR_WRITE, decoder.Feed(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    // The body is close-delimited, so the close would otherwise be a good end; the earlier failure
    // must win over it.
    EXPECT_EQ(HTTP_ERR_WRITE, decoder.Finish()) << "a failure sticks";
}

// Two edges the wider tables pass by: the wire's allowance past a limit of
// 1000 (a sixteenth and 64 KiB: a Content-Length one byte past it is
// refused at the header), and chunk data whose CR is not followed by LF,
// in pieces of three bytes.
TEST(ResponseDecoder, TheWiresAllowanceAndAChunksEnd) {
    {
        CStringSink sink;
        CHttpResponseDecoder decoder(sink, 1000);
        const std::string head = Head("Content-Length: 66599\r\n");
        const std::vector<uint8_t> bytes(head.begin(), head.end());
        EXPECT_EQ(HTTP_ERR_TOO_LARGE, decoder.Feed(bytes.data(), bytes.size()));
        EXPECT_EQ(0u, decoder.BodyBytes());
    }
    {
        CStringSink sink;
        CHttpResponseDecoder decoder(sink, 1000);
        const std::string head = Head("Content-Length: 66598\r\n");
        const std::vector<uint8_t> bytes(head.begin(), head.end());
        EXPECT_EQ(0, decoder.Feed(bytes.data(), bytes.size())) << "within the allowance, until the body grows past it";
    }
    CStringSink sink;
    CHttpResponseDecoder decoder(sink);
    const std::string response = Head("Transfer-Encoding: chunked\r\n") + "2\r\nab\rx0\r\n\r\n";
    int32_t rc = 0;
    for (size_t at = 0; at < response.size() && rc == 0; at += 3) {
        const std::string piece = response.substr(at, 3);
        rc = decoder.Feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    }
    EXPECT_EQ(HTTP_ERR_BAD_HEADER, rc);
}
