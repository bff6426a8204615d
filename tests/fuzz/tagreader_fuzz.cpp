// The tag reader with arbitrary text, tag and capacity: it never reads or
// writes outside them, its value is NUL-terminated within the capacity, and
// a value it finds is the text between the first opening tag and the next
// closing one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/SimpleXml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Byte 0: capacity; byte 1: tag length; then the tag, then the text.
    if (size < 2)
        return 0;
    const size_t capacity = data[0];
    const size_t tagLength = data[1] % 40;
    if (size < 2 + tagLength)
        return 0;
    std::string tag(reinterpret_cast<const char*>(data + 2), tagLength);
    tag = tag.substr(0, std::strlen(tag.c_str()));  // a C string
    std::string text(reinterpret_cast<const char*>(data + 2 + tagLength), size - 2 - tagLength);
    text = text.substr(0, std::strlen(text.c_str()));

    std::vector<char> value(capacity + 1, '\x7f');  // one guard byte behind the capacity
    CSimpleXml reader;
    const int32_t result = reader.FindValue(text.c_str(), tag.c_str(), value.data(), static_cast<int32_t>(capacity));
    if (value[capacity] != '\x7f')
        std::abort();  // wrote past the capacity
    if (capacity > 0 && std::memchr(value.data(), '\0', capacity) == nullptr)
        std::abort();  // not terminated within it
    if (result != 0 && capacity > 0) {
        const std::string open = "<" + tag + ">", close = "</" + tag + ">";
        const size_t start = text.find(open);
        if (start == std::string::npos)
            std::abort();
        const size_t end = text.find(close, start + open.size());
        if (end == std::string::npos || text.substr(start + open.size(), end - start - open.size()) != value.data())
            std::abort();
    }
    return 0;
}
