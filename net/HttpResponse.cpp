#include "net/HttpResponse.h"

#include <algorithm>
#include <cstring>


namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EqualsNoCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string Trim(const std::string& s) {
    size_t begin = 0, end = s.size();
    while (begin < end && IsBlank(s[begin])) ++begin;
    while (end > begin && IsBlank(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

// Calls visit for every non-empty element of a comma-separated list, trimmed;
// stops early when visit returns false.
template <typename Visit>
bool ForEachListItem(const std::string& list, Visit visit) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = Trim(list.substr(start, comma - start));
        if (!item.empty() && !visit(item))
            return false;
        start = comma + 1;
    }
    return true;
}

bool ParseDecimal(const std::string& s, uint64_t* out) {
    if (s.empty() || s.size() > 18)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The framed body may exceed the decoded limit by this much; saturates.
uint64_t WireLimit(uint64_t bodyLimit) {
    const uint64_t extra = bodyLimit / 16 + 64 * 1024;
    return bodyLimit > UINT64_MAX - extra ? UINT64_MAX : bodyLimit + extra;
}

}  // namespace

CHttpResponseDecoder::CHttpResponseDecoder(IBodySink& sink, uint64_t bodyLimit)
    : sink_(sink), bodyLimit_(bodyLimit), wireLimit_(WireLimit(bodyLimit)), bodyBytes_(0), wireBytes_(0),
      error_(0), headerDone_(false), bodyDone_(false), headerScanned_(0), headerConsumed_(0), status_(0), framing_(FRAMING_CLOSE), coding_(CODING_IDENTITY),
      contentLength_(0), remaining_(0), chunkState_(CHUNK_SIZE), chunkDigits_(0), zStarted_(false),
      zEnded_(false), zPeekLength_(0) {
    std::memset(&z_, 0, sizeof z_);
}

void CHttpResponseDecoder::SetBodyLimit(uint64_t bodyLimit) {
    bodyLimit_ = bodyLimit;
    wireLimit_ = WireLimit(bodyLimit);
}

const char* CHttpResponseDecoder::FramingName() const {
    if (!headerDone_)
        return "none";
    switch (framing_) {
    case FRAMING_LENGTH: return "length";
    case FRAMING_CHUNKED: return "chunked";
    case FRAMING_CLOSE: break;
    }
    return "close";
}

const char* CHttpResponseDecoder::CodingName() const {
    if (!headerDone_)
        return "none";
    switch (coding_) {
    case CODING_GZIP: return "gzip";
    case CODING_DEFLATE: return "deflate";
    case CODING_IDENTITY: break;
    }
    return "identity";
}

CHttpResponseDecoder::~CHttpResponseDecoder() {
    if (zStarted_)
        inflateEnd(&z_);
}

int32_t CHttpResponseDecoder::Fail(int32_t code) {
    error_ = code;
    return code;
}

int32_t CHttpResponseDecoder::Feed(const uint8_t* data, size_t length) {
    if (error_ != 0)
        return error_;
    while (length > 0 && !headerDone_) {
        size_t used = 0;
        if (const int32_t rc = FeedHeader(data, length, &used))
            return Fail(rc);
        data += used;
        length -= used;
    }
    if (length == 0 || bodyDone_)
        return 0;  // bytes behind the end of the body are not part of it
    // The framed body takes no byte past its allowance, so the outcome is
    // the same however the response is cut into pieces.
    const uint64_t allowance = wireLimit_ - wireBytes_;
    const size_t offered = length > allowance ? static_cast<size_t>(allowance) : length;
    size_t used = 0;
    if (const int32_t rc = FeedFramed(data, offered, &used))
        return Fail(rc);
    wireBytes_ += used;
    if (!bodyDone_ && offered < length)
        return Fail(HTTP_ERR_TOO_LARGE);
    return 0;
}

int32_t CHttpResponseDecoder::FeedHeader(const uint8_t* data, size_t length, size_t* used) {
    // Take no more than the header limit allows, then look for its end,
    // starting three bytes back so that a separator split over two blocks
    // is found.
    const size_t room = MAX_HEADER_BYTES - headerConsumed_ - header_.size();
    const size_t take = length < room ? length : room;
    header_.append(reinterpret_cast<const char*>(data), take);
    // What is plainly not an HTTP/1.x status line is refused at once, not
    // after 64 KiB of it.
    static const char kVersion[] = "HTTP/1.";
    if (header_.compare(0, std::min(header_.size(), sizeof kVersion - 1), kVersion, 0,
                        std::min(header_.size(), sizeof kVersion - 1)) != 0)
        return HTTP_ERR_BAD_HEADER;
    const size_t from = headerScanned_ >= 3 ? headerScanned_ - 3 : 0;
    const size_t end = header_.find("\r\n\r\n", from);
    // Lines end in CR LF and nowhere else: a bare LF or CR would let one
    // reader see a field that another reads as part of the line before.
    const size_t scanEnd = end == std::string::npos ? header_.size() : end + 4;
    for (size_t i = headerScanned_; i < scanEnd; ++i) {
        const char c = header_[i];
        const char before = i > 0 ? header_[i - 1] : '\0';
        if ((c == '\n' && before != '\r') || (before == '\r' && c != '\n'))
            return HTTP_ERR_BAD_HEADER;
    }
    if (end == std::string::npos) {
        // The status line, for the log, once it has come whole.
        const size_t lineEnd = header_.find("\r\n");
        if (lineEnd != std::string::npos)
            statusLine_.assign(header_, 0, std::min<size_t>(lineEnd, MAX_STATUS_LINE));
        headerScanned_ = header_.size();
        *used = take;
        if (headerConsumed_ + header_.size() >= MAX_HEADER_BYTES)
            return HTTP_ERR_BAD_HEADER;
        return 0;
    }
    const size_t headerLength = end + 4;
    // Bytes of this call that lie behind the header go back to the caller.
    *used = take - (header_.size() - headerLength);
    bool interim = false;
    const int32_t rc = ParseHeader(header_.data(), headerLength, &interim);
    // The header counts as read whatever it said.
    headerConsumed_ += headerLength;
    header_.clear();
    headerScanned_ = 0;
    if (rc != 0)
        return rc;
    if (!interim) {
        headerDone_ = true;
        std::string().swap(header_);
        if (framing_ == FRAMING_LENGTH && contentLength_ > wireLimit_)
            return HTTP_ERR_TOO_LARGE;  // announced past the limit: no need to wait for it
        if (framing_ == FRAMING_LENGTH && contentLength_ == 0)
            bodyDone_ = true;
    }
    return 0;
}

// The status line: HTTP/1.0 or HTTP/1.1, a blank, three digits, then a
// blank and the reason or nothing. Sets *lineEnd to its CR.
int32_t CHttpResponseDecoder::ParseStatusLine(const char* text, size_t length, const char** lineEnd) {
    *lineEnd = static_cast<const char*>(std::memchr(text, '\r', length));
    if ((*lineEnd)[1] != '\n')
        return HTTP_ERR_BAD_HEADER;
    const std::string statusLine(text, static_cast<size_t>(*lineEnd - text));
    statusLine_.assign(statusLine, 0, MAX_STATUS_LINE);
    if (statusLine.size() < 12 || (statusLine.compare(0, 9, "HTTP/1.1 ") != 0 && statusLine.compare(0, 9, "HTTP/1.0 ") != 0))
        return HTTP_ERR_BAD_HEADER;
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        const char c = statusLine[static_cast<size_t>(i)];
        if (c < '0' || c > '9')
            return HTTP_ERR_BAD_HEADER;
        status = status * 10 + (c - '0');
    }
    if (statusLine.size() > 12 && statusLine[12] != ' ')
        return HTTP_ERR_BAD_HEADER;
    if (status < 100)
        return HTTP_ERR_BAD_HEADER;
    status_ = status;
    return 0;
}

// The header's fields from p to end (its last CR LF): a line that starts
// with a blank continues the one before. What frames and codes the body
// goes to fields; the Location and the Proxy-Authenticate fields are kept.
int32_t CHttpResponseDecoder::ReadFields(const char* p, const char* end, HeaderFields* fields) {
    proxyChallenges_.clear();  // the last header's alone
    location_.clear();
    locationFields_ = 0;
    std::string name, value;
    auto finishField = [&]() -> bool {
        if (name.empty())
            return true;
        const std::string v = Trim(value);
        if (EqualsNoCase(name, "content-length")) {
            bool ok = ForEachListItem(v, [&](const std::string& item) {
                uint64_t n = 0;
                if (!ParseDecimal(item, &n) || (fields->haveLength && n != fields->length))
                    return false;
                fields->haveLength = true;
                fields->length = n;
                return true;
            });
            if (!ok || v.empty())
                return false;
        } else if (EqualsNoCase(name, "transfer-encoding")) {
            fields->transferEncoding += fields->transferEncoding.empty() ? v : ", " + v;
        } else if (EqualsNoCase(name, "content-encoding")) {
            fields->contentEncoding += fields->contentEncoding.empty() ? v : ", " + v;
        } else if (EqualsNoCase(name, "location")) {
            // Two of them name no one place.
            location_ = ++locationFields_ == 1 && v.size() <= MAX_LOCATION_BYTES ? v : std::string();
        } else if (EqualsNoCase(name, "proxy-authenticate")) {
            if (proxyChallenges_.size() < MAX_PROXY_CHALLENGES)
                proxyChallenges_.push_back(v.size() <= MAX_PROXY_CHALLENGE_BYTES
                                               ? v
                                               : v.substr(0, MAX_PROXY_CHALLENGE_BYTES) + kProxyChallengeCut);
        }
        name.clear();
        value.clear();
        return true;
    };
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
        if (eol == nullptr || eol[1] != '\n')
            return HTTP_ERR_BAD_HEADER;
        const std::string line(p, static_cast<size_t>(eol - p));
        p = eol + 2;
        if (line.empty())
            return HTTP_ERR_BAD_HEADER;
        if (IsBlank(line[0])) {
            if (name.empty())
                return HTTP_ERR_BAD_HEADER;
            value += ' ' + line;
            continue;
        }
        if (!finishField())
            return HTTP_ERR_BAD_HEADER;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || IsBlank(line[colon - 1]))
            return HTTP_ERR_BAD_HEADER;
        name = line.substr(0, colon);
        value = line.substr(colon + 1);
    }
    return finishField() ? 0 : HTTP_ERR_BAD_HEADER;
}

// The body's framing: chunked takes precedence over a length; no transfer
// coding but chunked (and identity) can be undone.
int32_t CHttpResponseDecoder::DecideFraming(const HeaderFields& fields) {
    framing_ = fields.haveLength ? FRAMING_LENGTH : FRAMING_CLOSE;
    contentLength_ = remaining_ = fields.length;
    bool chunkedLast = false;
    bool unknownTransfer = false;
    ForEachListItem(fields.transferEncoding, [&](const std::string& item) {
        if (chunkedLast)
            unknownTransfer = true;  // chunked must be the last coding
        if (EqualsNoCase(item, "chunked"))
            chunkedLast = true;
        else if (!EqualsNoCase(item, "identity"))
            unknownTransfer = true;
        return true;
    });
    if (unknownTransfer)
        return HTTP_ERR_DECODE;
    if (chunkedLast) {
        framing_ = FRAMING_CHUNKED;
        remaining_ = 0;
    }
    return 0;
}

// The body's content coding: identity, or one of gzip and deflate.
int32_t CHttpResponseDecoder::DecideCoding(const HeaderFields& fields) {
    int codings = 0;
    const bool ok = ForEachListItem(fields.contentEncoding, [&](const std::string& item) {
        if (EqualsNoCase(item, "identity"))
            return true;
        if (++codings > 1)
            return false;
        if (EqualsNoCase(item, "gzip") || EqualsNoCase(item, "x-gzip"))
            coding_ = CODING_GZIP;
        else if (EqualsNoCase(item, "deflate"))
            coding_ = CODING_DEFLATE;
        else
            return false;
        return true;
    });
    return ok ? 0 : HTTP_ERR_DECODE;
}

int32_t CHttpResponseDecoder::ParseHeader(const char* text, size_t length, bool* interim) {
    const char* lineEnd = nullptr;
    if (const int32_t rc = ParseStatusLine(text, length, &lineEnd))
        return rc;
    HeaderFields fields;
    if (const int32_t rc = ReadFields(lineEnd + 2, text + length - 2, &fields))
        return rc;
    if (status_ >= 100 && status_ < 200) {
        *interim = true;
        return 0;
    }
    if ((status_ < 200 || status_ > 299) && status_ != alsoRead_)
        return HTTP_ERR_STATUS;
    if (status_ == 204) {
        // No Content: no body, whatever follows the header or its fields say.
        framing_ = FRAMING_LENGTH;
        contentLength_ = remaining_ = 0;
        return 0;
    }
    if (const int32_t rc = DecideFraming(fields))
        return rc;
    return DecideCoding(fields);
}

int32_t CHttpResponseDecoder::FeedFramed(const uint8_t* data, size_t length, size_t* used) {
    switch (framing_) {
    case FRAMING_CLOSE: {
        *used = length;
        const int32_t rc = FeedContent(data, length);
        // A deflate stream ends where its data says so; a gzip body may
        // hold another member, so only the close ends it.
        if (rc == 0 && coding_ == CODING_DEFLATE && zEnded_)
            bodyDone_ = true;
        return rc;
    }
    case FRAMING_LENGTH: {
        const size_t take = remaining_ < length ? static_cast<size_t>(remaining_) : length;
        remaining_ -= take;
        if (remaining_ == 0)
            bodyDone_ = true;
        *used = take;
        return FeedContent(data, take);
    }
    case FRAMING_CHUNKED:
        return FeedChunked(data, length, used);
    }
    return HTTP_ERR_BAD_HEADER;
}

int32_t CHttpResponseDecoder::FeedChunked(const uint8_t* data, size_t length, size_t* used) {
    size_t i = 0;
    while (i < length && chunkState_ != CHUNK_DONE) {
        const uint8_t c = data[i];
        switch (chunkState_) {
        case CHUNK_SIZE: {
            const int digit = HexDigit(c);
            if (digit >= 0) {
                if (++chunkDigits_ > 15)
                    return HTTP_ERR_BAD_HEADER;
                remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
            } else if (chunkDigits_ == 0) {
                return HTTP_ERR_BAD_HEADER;
            } else if (c == ';' || c == ' ' || c == '\t') {
                chunkState_ = CHUNK_EXTENSION;
            } else if (c == '\r') {
                chunkState_ = CHUNK_SIZE_LF;
            } else {
                return HTTP_ERR_BAD_HEADER;
            }
            ++i;
            break;
        }
        case CHUNK_EXTENSION:
            if (c == '\r')
                chunkState_ = CHUNK_SIZE_LF;
            else if (c == '\n')
                return HTTP_ERR_BAD_HEADER;
            ++i;
            break;
        case CHUNK_SIZE_LF:
            if (c != '\n')
                return HTTP_ERR_BAD_HEADER;
            chunkDigits_ = 0;
            chunkState_ = remaining_ == 0 ? CHUNK_TRAILER_LINE_START : CHUNK_DATA;
            ++i;
            break;
        case CHUNK_DATA: {
            const size_t avail = length - i;
            const size_t take = remaining_ < avail ? static_cast<size_t>(remaining_) : avail;
            if (const int32_t rc = FeedContent(data + i, take))
                return rc;
            remaining_ -= take;
            i += take;
            if (remaining_ == 0)
                chunkState_ = CHUNK_DATA_CR;
            break;
        }
        case CHUNK_DATA_CR:
            if (c != '\r')
                return HTTP_ERR_BAD_HEADER;
            chunkState_ = CHUNK_DATA_LF;
            ++i;
            break;
        case CHUNK_DATA_LF:
            if (c != '\n')
                return HTTP_ERR_BAD_HEADER;
            chunkState_ = CHUNK_SIZE;
            ++i;
            break;
        case CHUNK_TRAILER_LINE_START:
            // Trailer fields are skipped; an empty line ends the body.
            chunkState_ = c == '\r' ? CHUNK_FINAL_LF : CHUNK_TRAILER_LINE;
            ++i;
            break;
        case CHUNK_TRAILER_LINE:
            if (c == '\r')
                chunkState_ = CHUNK_TRAILER_LF;
            ++i;
            break;
        case CHUNK_TRAILER_LF:
            if (c != '\n')
                return HTTP_ERR_BAD_HEADER;
            chunkState_ = CHUNK_TRAILER_LINE_START;
            ++i;
            break;
        case CHUNK_FINAL_LF:
            if (c != '\n')
                return HTTP_ERR_BAD_HEADER;
            chunkState_ = CHUNK_DONE;
            ++i;
            break;
        case CHUNK_DONE:
            break;
        }
    }
    if (chunkState_ == CHUNK_DONE)
        bodyDone_ = true;
    *used = i;
    return 0;
}

int32_t CHttpResponseDecoder::FeedContent(const uint8_t* data, size_t length) {
    if (length == 0)
        return 0;
    if (coding_ == CODING_IDENTITY)
        return Emit(data, length);
    return Inflate(data, length);
}

int32_t CHttpResponseDecoder::Emit(const uint8_t* data, size_t length) {
    // The sink takes the body up to the limit and nothing past it, however
    // the response was cut into pieces.
    const uint64_t room = bodyLimit_ - bodyBytes_;
    const size_t take = length > room ? static_cast<size_t>(room) : length;
    if (take > 0 && !sink_.Write(data, take))
        return HTTP_ERR_WRITE;
    bodyBytes_ += take;
    return take < length ? HTTP_ERR_TOO_LARGE : 0;
}

int32_t CHttpResponseDecoder::Inflate(const uint8_t* data, size_t length) {
    while (length > 0) {
        if (zEnded_) {
            if (coding_ != CODING_GZIP)
                return 0;  // bytes behind the end of a deflate stream are ignored
            // A gzip body may hold several members, one after the other (a
            // file compressed in parts); anything else behind a member is
            // not part of it.
            if (!PeekTwo(&data, &length))
                return 0;
            if (zPeek_[0] != 0x1F || zPeek_[1] != 0x8B || inflateReset(&z_) != Z_OK)
                return HTTP_ERR_DECODE;
            zEnded_ = false;
        } else if (!zStarted_) {
            int windowBits = 16 + MAX_WBITS;  // gzip wrapper
            if (coding_ == CODING_DEFLATE) {
                // "deflate" is meant to be zlib-wrapped, but some servers send
                // raw deflate: tell them apart by the zlib header check.
                if (!PeekTwo(&data, &length))
                    return 0;
                const unsigned header = zPeek_[0] * 256u + zPeek_[1];
                const bool wrapped = (zPeek_[0] & 0x0F) == 8 && header % 31 == 0;
                windowBits = wrapped ? MAX_WBITS : -MAX_WBITS;
            }
            if (inflateInit2(&z_, windowBits) != Z_OK)
                return HTTP_ERR_DECODE;
            zStarted_ = true;
        }
        if (zPeekLength_ > 0) {
            // The peeked bytes begin the stream; the few always fit before
            // it can end.
            const size_t n = zPeekLength_;
            zPeekLength_ = 0;
            if (const int32_t rc = InflateSome(zPeek_, n, nullptr))
                return rc;
            continue;
        }
        size_t used = 0;
        if (const int32_t rc = InflateSome(data, length, &used))
            return rc;
        data += used;
        length -= used;
    }
    return 0;
}

// Takes bytes into zPeek_ until it holds two; false while it does not.
bool CHttpResponseDecoder::PeekTwo(const uint8_t** data, size_t* length) {
    while (zPeekLength_ < 2 && *length > 0) {
        zPeek_[zPeekLength_++] = **data;
        ++*data;
        --*length;
    }
    return zPeekLength_ == 2;
}

// Inflates until the input is used up or the stream ends; used, when given,
// receives how much input the stream took.
int32_t CHttpResponseDecoder::InflateSome(const uint8_t* data, size_t length, size_t* used) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(length);
    for (;;) {
        z_.next_out = out_;
        z_.avail_out = sizeof out_;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        // What was decoded before an error is passed on first, so the sink
        // holds the same however the input was cut.
        const size_t produced = sizeof out_ - z_.avail_out;
        if (produced > 0) {
            if (const int32_t rc2 = Emit(out_, produced))
                return rc2;
        }
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return HTTP_ERR_DECODE;
        if (rc == Z_STREAM_END) {
            zEnded_ = true;
            break;
        }
        // A full output buffer may hide more output; otherwise stop once the
        // input is used up.
        if (z_.avail_out != 0 && z_.avail_in == 0)
            break;
        if (produced == 0 && rc == Z_BUF_ERROR) {
            if (z_.avail_in != 0)
                return HTTP_ERR_DECODE;
            break;
        }
    }
    if (used != nullptr)
        *used = length - z_.avail_in;
    else if (z_.avail_in != 0)
        return HTTP_ERR_DECODE;  // the few bytes peeked always fit before a stream can end
    return 0;
}

int32_t CHttpResponseDecoder::Finish() {
    if (error_ != 0)
        return error_;
    if (!headerDone_)
        return Fail(HTTP_ERR_ENDED_EARLY);
    if (framing_ == FRAMING_LENGTH && remaining_ > 0)
        return Fail(HTTP_ERR_ENDED_EARLY);
    if (framing_ == FRAMING_CHUNKED && chunkState_ != CHUNK_DONE)
        return Fail(HTTP_ERR_ENDED_EARLY);
    // A compressed body must hold a whole stream; an empty one stands for
    // an empty body.
    if (coding_ != CODING_IDENTITY && (zStarted_ || zPeekLength_ > 0) && (!zEnded_ || zPeekLength_ > 0))
        return Fail(HTTP_ERR_DECODE);  // cut short, or a stray byte behind a gzip member
    return 0;
}
