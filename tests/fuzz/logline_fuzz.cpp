// The log line with arbitrary fields: keys of any length, values of any
// bytes, numbers and hex. Every line stays within its bytes and its buffer
// (a guard pattern after the object, and the sanitizers), is one printable
// line ending in CR LF, and reads back by the README's rules: each field
// that was not cut gives back its key and value, a cut one is the last and
// gives back a prefix of its value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "LogLineReader.h"
#include "core/LogLine.h"

namespace {

struct Written {
    std::string key;
    std::string value;  // as the reader should give it back
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each field: a byte for its kind and its key's length, then a length
    // (two bytes) and the value's bytes, or 8 bytes of a number, 4 of hex.
    enum { GUARD = 32 };
    alignas(CLogLine) unsigned char memory[sizeof(CLogLine) + GUARD];
    std::memset(memory, 0x5A, sizeof memory);
    const LogTime time = {2026, 12, 21, 9, 20, 41, 587};
    CLogLine* line = new (memory) CLogLine(time, 688, "proxy");
    std::vector<Written> written;
    size_t at = 0;
    while (at < size) {
        const int kind = data[at] % 3;
        // Keys are the program's own words: letters and underscores, of any length.
        std::string key(static_cast<size_t>(data[at] / 3) % 40 + 1, 'k');
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = "abcdefghijklmnopqrstuvwxyz_"[(data[at] + i * 7) % 27];
        ++at;
        Written field{key, std::string()};
        if (kind == 0) {
            if (size - at < 2)
                break;
            const size_t length = std::min<size_t>(size - at - 2, static_cast<size_t>(data[at]) << 4 | data[at + 1]);
            at += 2;
            field.value.assign(reinterpret_cast<const char*>(data + at), length);
            at += length;
            // In a buffer of exactly its size, so that a read past it shows.
            std::vector<char> value(field.value.begin(), field.value.end());
            line->Text(key.c_str(), value.data(), value.size());
        } else if (kind == 1) {
            if (size - at < 8)
                break;
            int64_t number;
            std::memcpy(&number, data + at, 8);
            at += 8;
            char digits[24];
            std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(number));
            field.value = digits;
            line->Number(key.c_str(), number);
        } else {
            if (size - at < 4)
                break;
            uint32_t number;
            std::memcpy(&number, data + at, 4);
            at += 4;
            char digits[16];
            std::snprintf(digits, sizeof digits, "0x%08lx", static_cast<unsigned long>(number));
            field.value = digits;
            line->Hex(key.c_str(), number);
        }
        written.push_back(field);
    }
    for (size_t i = sizeof(CLogLine); i < sizeof memory; ++i)
        if (memory[i] != 0x5A)
            std::abort();  // wrote past the line
    const std::string text(line->Data(), line->Length());
    if (std::strlen(line->Data()) != line->Length())
        std::abort();  // not terminated where its length says
    ReadLine read;
    if (!ReadLogLine(text, &read))
        std::abort();
    if (read.head != "2026-12-21T09:20:41.587Z 688 proxy" || read.fields.size() > written.size())
        std::abort();
    const bool cut = read.endsInMark || (!read.fields.empty() && read.fields.back().cut);
    if (cut != line->WasCut() || (!cut && read.fields.size() != written.size()))
        std::abort();
    for (size_t i = 0; i < read.fields.size(); ++i) {
        const ReadField& got = read.fields[i];
        if (got.key != written[i].key)
            std::abort();
        if (got.cut ? written[i].value.compare(0, got.value.size(), got.value) != 0 : got.value != written[i].value)
            std::abort();
    }
    line->~CLogLine();
    return 0;
}
