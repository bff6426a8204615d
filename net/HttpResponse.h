#pragma once

// Decodes a raw HTTP/1.x response as it arrives: bytes of the response in,
// bytes of the body out. Skips interim 1xx responses, takes only a 2xx final
// status, undoes chunked framing and gzip or deflate content coding, and
// keeps the body and the raw response within limits. Plain C++, no Windows,
// so it can be tested and fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/Codes.h"

// What ends a Proxy-Authenticate field that was kept cut: a line feed,
// which no field holds.
const char kProxyChallengeCut = '\n';

// Receives the decoded body; returns false when it cannot take the bytes.
class IBodySink {
public:
    virtual bool Write(const uint8_t* data, size_t length) = 0;

protected:
    ~IBodySink() {}
};

class CHttpResponseDecoder {
public:
    enum { MAX_HEADER_BYTES = 64 * 1024 };
    static constexpr uint64_t NO_LIMIT = UINT64_MAX;

    // bodyLimit bounds the decoded body. The coded body on the wire, framing
    // included, may exceed it by a sixteenth plus 64 KiB (chunk lines,
    // trailers, the compressor's worst case); past either bound: code 16.
    explicit CHttpResponseDecoder(IBodySink& sink, uint64_t bodyLimit = NO_LIMIT);
    ~CHttpResponseDecoder();
    CHttpResponseDecoder(const CHttpResponseDecoder&) = delete;
    CHttpResponseDecoder& operator=(const CHttpResponseDecoder&) = delete;

    // Each returns 0, or the failure code; after a failure the decoder takes
    // nothing more and keeps returning that code.
    int32_t Feed(const uint8_t* data, size_t length);
    int32_t Finish();  // the connection has ended

    // Sets the limit before the first Feed.
    void SetBodyLimit(uint64_t bodyLimit);
    // Before the first Feed: a final answer of this status is read like a
    // 2xx, its body to the sink and whole by its framing (a proxy's 407
    // during a login, which keeps the connection for the next request).
    void ReadBodyOfStatus(int32_t status) { alsoRead_ = status; }

    // True once the framing says the body is whole (its Content-Length
    // reached, or the last chunk and its trailer read; without either, the
    // end of a deflate stream): Finish can then give the verdict without
    // waiting for the connection to end.
    bool Complete() const { return headerDone_ && bodyDone_; }

    int32_t StatusCode() const { return status_; }
    uint64_t BodyBytes() const { return bodyBytes_; }

    // For the log, what the response was: the last status line seen (cut at
    // MAX_STATUS_LINE bytes; empty before one has ended), the bytes of all
    // headers so far, interim ones included, and the final header's framing
    // and coding ("none" before it has been read).
    enum { MAX_STATUS_LINE = 160 };
    const std::string& StatusLine() const { return statusLine_; }
    // The Proxy-Authenticate fields of the last header: at most
    // MAX_PROXY_CHALLENGES. Each is kept whole up to
    // MAX_PROXY_CHALLENGE_BYTES, enough for the NTLM or Kerberos challenge
    // of a large domain (the whole header stays within MAX_HEADER_BYTES); a
    // longer one is kept cut there and ends with a line feed
    // (kProxyChallengeCut), which no whole field holds.
    enum { MAX_PROXY_CHALLENGES = 8, MAX_PROXY_CHALLENGE_BYTES = 16 * 1024 };
    const std::vector<std::string>& ProxyChallenges() const { return proxyChallenges_; }
    // The Location field of the last header, when it has exactly one of at
    // most MAX_LOCATION_BYTES; empty otherwise.
    enum { MAX_LOCATION_BYTES = 2048 };
    const std::string& Location() const { return location_; }
    uint64_t HeaderBytes() const { return headerConsumed_ + header_.size(); }
    const char* FramingName() const;
    const char* CodingName() const;

private:
    enum Framing { FRAMING_CLOSE, FRAMING_LENGTH, FRAMING_CHUNKED };
    enum Coding { CODING_IDENTITY, CODING_GZIP, CODING_DEFLATE };
    enum ChunkState {
        CHUNK_SIZE, CHUNK_EXTENSION, CHUNK_SIZE_LF, CHUNK_DATA, CHUNK_DATA_CR, CHUNK_DATA_LF,
        CHUNK_TRAILER_LINE_START, CHUNK_TRAILER_LINE, CHUNK_TRAILER_LF, CHUNK_FINAL_LF, CHUNK_DONE
    };

    int32_t Fail(int32_t code);
    int32_t FeedHeader(const uint8_t* data, size_t length, size_t* used);
    // What the fields say of the body, read before it is decided on.
    struct HeaderFields {
        std::string transferEncoding, contentEncoding;
        bool haveLength = false;
        uint64_t length = 0;
    };
    // The final header's jobs, in order: its status line, its fields, then
    // the body's framing and coding; each returns 0 or the failure code.
    int32_t ParseHeader(const char* text, size_t length, bool* interim);
    int32_t ParseStatusLine(const char* text, size_t length, const char** lineEnd);
    int32_t ReadFields(const char* p, const char* end, HeaderFields* fields);
    int32_t DecideFraming(const HeaderFields& fields);
    int32_t DecideCoding(const HeaderFields& fields);
    int32_t FeedFramed(const uint8_t* data, size_t length, size_t* used);
    int32_t FeedChunked(const uint8_t* data, size_t length, size_t* used);
    int32_t FeedContent(const uint8_t* data, size_t length);
    int32_t Inflate(const uint8_t* data, size_t length);
    int32_t InflateSome(const uint8_t* data, size_t length, size_t* used);
    bool PeekTwo(const uint8_t** data, size_t* length);
    int32_t Emit(const uint8_t* data, size_t length);

    IBodySink& sink_;
    uint64_t bodyLimit_;
    uint64_t wireLimit_;       // of the body as framed on the wire
    uint64_t bodyBytes_;       // decoded and handed to the sink
    uint64_t wireBytes_;       // of the framed body taken so far
    int32_t error_;
    bool headerDone_;
    bool bodyDone_;
    std::string header_;       // the header being collected, interim ones included
    size_t headerScanned_;     // bytes of header_ already searched for the end
    size_t headerConsumed_;    // bytes of earlier (interim) headers
    int32_t status_;
    int32_t alsoRead_ = 0;
    std::string statusLine_;
    std::vector<std::string> proxyChallenges_;
    std::string location_;
    int locationFields_ = 0;
    Framing framing_;
    Coding coding_;
    uint64_t contentLength_;
    uint64_t remaining_;       // of the body, or of the current chunk
    ChunkState chunkState_;
    int chunkDigits_;

    bool zStarted_;
    bool zEnded_;
    uint8_t zPeek_[2];         // the first bytes of a deflate body (zlib or raw?), or of a next gzip member
    size_t zPeekLength_;
    z_stream z_;
    uint8_t out_[16 * 1024];
};
