#pragma once

// Reads a log line back by the rules the README gives for it, for the tests
// and the fuzz target: the head, then key=value fields, a value quoted when
// it starts with a double quote, \xNN for a byte, a cut field ending in the
// mark, and a line whose last field had no room ending in a blank and the
// mark.

#include <string>
#include <vector>

#include "core/LogLine.h"

struct ReadField {
    std::string key;
    std::string value;  // unescaped; without the mark when cut
    bool cut = false;
};

struct ReadLine {
    std::string head;  // time, process id and event
    std::vector<ReadField> fields;
    bool endsInMark = false;  // a field with no room for its key was left out
};

inline bool ReadHexDigit(char c, int* value) {
    if (c >= '0' && c <= '9')
        *value = c - '0';
    else if (c >= 'a' && c <= 'f')
        *value = c - 'a' + 10;
    else
        return false;
    return true;
}

// False when the line breaks a rule: not CR LF at its end alone, a byte
// outside printable ASCII, more than MAX_BYTES, a field after a cut one, an
// escape that is not \xNN, or a quote that does not close.
inline bool ReadLogLine(const std::string& line, ReadLine* out) {
    *out = ReadLine();
    if (line.size() > size_t(CLogLine::MAX_BYTES) || line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)
        return false;
    const std::string text = line.substr(0, line.size() - 2);
    for (char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    const std::string mark = CLogLine::CUT_MARK;
    size_t at = 0;
    for (int blanks = 0; blanks < 2; ++blanks) {
        at = text.find(' ', at);
        if (at == std::string::npos)
            return false;
        ++at;
    }
    at = text.find(' ', at);
    out->head = text.substr(0, at);
    while (at != std::string::npos && at < text.size()) {
        if (!out->fields.empty() && out->fields.back().cut)
            return false;
        ++at;  // the blank
        if (text.compare(at, std::string::npos, mark) == 0) {
            out->endsInMark = true;
            return true;
        }
        const size_t equals = text.find('=', at);
        if (equals == std::string::npos)
            return false;
        ReadField field;
        field.key = text.substr(at, equals - at);
        size_t end;
        std::string raw;
        if (equals + 1 < text.size() && text[equals + 1] == '"') {
            const size_t close = text.find('"', equals + 2);
            if (close == std::string::npos)
                return false;
            raw = text.substr(equals + 2, close - equals - 2);
            end = close + 1;
            if (end < text.size() && text[end] != ' ')
                return false;
        } else {
            end = text.find(' ', equals + 1);
            raw = text.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
        }
        if (raw.size() >= mark.size() && raw.compare(raw.size() - mark.size(), mark.size(), mark) == 0) {
            field.cut = true;
            raw.resize(raw.size() - mark.size());
        }
        for (size_t i = 0; i < raw.size(); ++i) {
            int high = 0, low = 0;
            if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'x') {
                if (i + 3 >= raw.size() || !ReadHexDigit(raw[i + 2], &high) || !ReadHexDigit(raw[i + 3], &low))
                    return false;
                field.value += static_cast<char>(high * 16 + low);
                i += 3;
            } else {
                field.value += raw[i];
            }
        }
        out->fields.push_back(field);
        at = end;
    }
    return true;
}
