#pragma once

// One line of the updater's log, built in place: the UTC time to the
// millisecond, the process id, the event's name, then key=value fields, and
// CR LF. Never allocates and never throws. Plain C++: the log's file calls
// are apart (core/Log.h).
//
// Values are written in printable ASCII: a byte outside it, a quote, or a
// backslash before an x becomes \xNN (two lower-case hex digits), and so
// does the [ of a value that ends in CUT_MARK; a value that is empty or holds
// a blank is quoted.
// A line holds at most MAX_BYTES: the field that does not fit is cut and
// ends in CUT_MARK (then its closing quote, if it has one), and fields after
// it are left out; a field with no room even for its key is left out and
// the line ends in a blank and the mark. Only a cut field ends in the mark.
//
// The invariant, whatever the fields: while nothing is cut the content (the
// line without CR LF) is at most CONTENT_BYTES, a quoted field's closing
// quote included; once cut it gains at most the mark, a blank or a closing
// quote, which the kept room holds, and the line with CR LF is at most
// MAX_BYTES.

#include <cstddef>
#include <cstdint>

struct LogTime {
    int year, month, day, hour, minute, second, millisecond;
};

// The time as a line's first field shows it: 2026-12-21T09:20:41.587Z.
void FormatLogTime(const LogTime& time, char* out, size_t capacity);

class CLogLine {
public:
    enum { MAX_BYTES = 1024 };
    static constexpr const char* CUT_MARK = "[cut]";

    CLogLine(const LogTime& time, uint32_t processId, const char* event);

    CLogLine& Text(const char* key, const char* value);
    // At most length bytes of value, which need not end in a null.
    CLogLine& Text(const char* key, const char* value, size_t length);
    CLogLine& Number(const char* key, int64_t value);
    CLogLine& Hex(const char* key, uint32_t value);  // 0x and eight digits

    // The whole line, CR LF included.
    const char* Data() const { return text_; }
    size_t Length() const { return length_ + 2; }
    bool WasCut() const { return cut_; }

private:
    // Room for content; the rest is kept for a blank or a closing quote with
    // the mark, and CR LF.
    enum { CONTENT_BYTES = MAX_BYTES - 2 - 6 };

    // Appends text when it fits in the content's room less reserve bytes;
    // else writes nothing and marks the line cut.
    bool Put(const char* text, size_t length, size_t reserve = 0);
    void Close();
    void CutHere();

    char text_[MAX_BYTES + 1];
    size_t length_;
    bool cut_;
};
