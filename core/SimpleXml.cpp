#include "core/SimpleXml.h"

#include <cstring>

#include "core/Exceptions.h"
#include "core/FileUtils.h"

namespace {

// Finds "<" + prefix + tag + ">" in text; returns its first byte or null.
// The tag is matched in place, so names of any length work and nothing is
// allocated.
const char* FindTag(const char* text, const char* prefix, const char* tag, size_t* tagLength) {
    const size_t prefixLength = std::strlen(prefix);
    const size_t nameLength = std::strlen(tag);
    *tagLength = 1 + prefixLength + nameLength + 1;
    for (const char* p = std::strchr(text, '<'); p != nullptr; p = std::strchr(p + 1, '<')) {
        const char* name = p + 1;
        if (std::strncmp(name, prefix, prefixLength) != 0)
            continue;
        if (std::strncmp(name + prefixLength, tag, nameLength) != 0)
            continue;
        if (name[prefixLength + nameLength] == '>')
            return p;
    }
    return nullptr;
}

}  // namespace

CSimpleXml::CSimpleXml() : buffer(nullptr), bufferLength(0) {}

CSimpleXml::~CSimpleXml() { FreeBuffer(); }

void CSimpleXml::LoadFromFile(const char* path) {
    CFileUtils files;
    char* text = nullptr;
    try {
        text = files.ReadWholeFile(path);
    } catch (const EFileUtilsException& e) {
        throw EFileUtilsException(e.code, e.message, e.value);
    }
    FreeBuffer();  // a second load replaces the earlier text
    buffer = text;
    bufferLength = static_cast<int32_t>(std::strlen(text));
}

int32_t CSimpleXml::GetValue(const char* tag, char* out, int32_t capacity) {
    if (buffer == nullptr)
        throw ESimpleXmlException(SIMPLEXML_ERR_NO_TEXT, "XML Buffer has not been defined.", 0);
    return FindValue(buffer, tag, out, capacity);
}

int32_t CSimpleXml::FindValue(const char* text, const char* tag, char* out, int32_t capacity) {
    if (capacity <= 0)
        return 0;  // no room even for the terminator
    out[0] = '\0';
    size_t openLength = 0;
    const char* open = FindTag(text, "", tag, &openLength);
    if (open == nullptr)
        return 0;
    const char* start = open + openLength;
    size_t closeLength = 0;
    const char* close = FindTag(start, "/", tag, &closeLength);
    if (close == nullptr)
        return 0;
    const size_t length = static_cast<size_t>(close - start);
    // A value that does not fit is treated as missing: a cut number would
    // only be a different number.
    if (length >= static_cast<size_t>(capacity))
        return 0;
    std::memcpy(out, start, length);
    out[length] = '\0';
    return static_cast<int32_t>(length);
}

void CSimpleXml::FreeBuffer() {
    delete[] buffer;
    buffer = nullptr;
    bufferLength = 0;
}
