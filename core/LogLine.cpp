#include "core/LogLine.h"

#include <cstdio>
#include <cstring>

namespace {

// A backslash stands as it is (paths are full of them), except before an x,
// where it would read as the start of an escape.
bool Printable(unsigned char c, unsigned char next) {
    return c >= 0x20 && c < 0x7F && c != '"' && !(c == '\\' && next == 'x');
}

// A value that ends in the cut mark itself has the mark's [ escaped, so that
// only a field that was cut ends in the mark.
bool EndsInCutMark(const char* value, size_t length, size_t i) {
    const size_t mark = std::strlen(CLogLine::CUT_MARK);
    return value[i] == '[' && length - i == mark && std::memcmp(value + i, CLogLine::CUT_MARK, mark) == 0;
}

bool NeedsQuotes(const char* value, size_t length) {
    if (length == 0)
        return true;
    for (size_t i = 0; i < length; ++i)
        if (value[i] == ' ')
            return true;
    return false;
}

}  // namespace

void FormatLogTime(const LogTime& t, char* out, size_t capacity) {
    std::snprintf(out, capacity, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
}

CLogLine::CLogLine(const LogTime& time, uint32_t processId, const char* event) : length_(0), cut_(false) {
    // A time out of its fields' ranges is longer than a real one; the head
    // is then cut where its buffer ends, and its length is what the buffer holds.
    char head[64];
    FormatLogTime(time, head, sizeof head);
    const size_t timeLength = std::strlen(head);
    std::snprintf(head + timeLength, sizeof head - timeLength, " %lu ", static_cast<unsigned long>(processId));
    Put(head, std::strlen(head));
    if (!Put(event, std::strlen(event)))
        CutHere();
    Close();
}

bool CLogLine::Put(const char* text, size_t length, size_t reserve) {
    if (cut_)
        return false;
    const size_t room = length_ + reserve < CONTENT_BYTES ? CONTENT_BYTES - length_ - reserve : 0;
    if (length > room) {
        cut_ = true;
        return false;
    }
    std::memcpy(text_ + length_, text, length);
    length_ += length;
    return true;
}

// The line always ends in CR LF; there is room kept for them.
void CLogLine::Close() {
    text_[length_] = '\r';
    text_[length_ + 1] = '\n';
    text_[length_ + 2] = '\0';
}

// The mark goes into the kept room: the content is at most CONTENT_BYTES.
void CLogLine::CutHere() {
    cut_ = true;
    const size_t mark = std::strlen(CUT_MARK);
    std::memcpy(text_ + length_, CUT_MARK, mark);
    length_ += mark;
}

CLogLine& CLogLine::Text(const char* key, const char* value) {
    return Text(key, value, value != nullptr ? std::strlen(value) : 0);
}

CLogLine& CLogLine::Text(const char* key, const char* value, size_t length) {
    if (cut_)
        return *this;
    if (value == nullptr)
        length = 0;
    const size_t start = length_;
    if (!Put(" ", 1) || !Put(key, std::strlen(key)) || !Put("=", 1)) {
        // Not even the key fits: the line ends with the mark alone, after a
        // blank, so that the field before it reads whole.
        length_ = start;
        text_[length_++] = ' ';
        CutHere();
        Close();
        return *this;
    }
    // A quoted value keeps a byte of the content's room for its closing quote.
    const bool quoted = NeedsQuotes(value, length);
    const size_t reserve = quoted ? 1 : 0;
    if (quoted && !Put("\"", 1, reserve)) {
        CutHere();
        Close();
        return *this;
    }
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        char escaped[5];
        size_t n = 1;
        const unsigned char next = i + 1 < length ? static_cast<unsigned char>(value[i + 1]) : 0;
        if (Printable(c, next) && !EndsInCutMark(value, length, i))
            escaped[0] = static_cast<char>(c);
        else
            n = static_cast<size_t>(std::snprintf(escaped, sizeof escaped, "\\x%02x", c));
        if (!Put(escaped, n, reserve)) {
            CutHere();
            break;
        }
    }
    if (quoted) {
        // Whole, the quote has its byte of the content's room; cut, it goes
        // into the kept room after the mark.
        text_[length_++] = '"';
    }
    Close();
    return *this;
}

CLogLine& CLogLine::Number(const char* key, int64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
    return Text(key, digits);
}

CLogLine& CLogLine::Hex(const char* key, uint32_t value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "0x%08lx", static_cast<unsigned long>(value));
    return Text(key, digits);
}
