#pragma once

#include <cstdint>

// The code of ESimpleXmlException.
enum {
    SIMPLEXML_ERR_NO_TEXT = 0,  // "XML Buffer has not been defined."
};

// Finds the value between the first "<tag>" and the next "</tag>" by plain,
// case-sensitive text search. No document structure is parsed.
class CSimpleXml {
public:
    CSimpleXml();
    ~CSimpleXml();
    CSimpleXml(const CSimpleXml&) = delete;
    CSimpleXml& operator=(const CSimpleXml&) = delete;

    void LoadFromFile(const char* path);  // throws EFileUtilsException
    int32_t GetValue(const char* tag, char* out, int32_t capacity);  // throws ESimpleXmlException
    int32_t FindValue(const char* text, const char* tag, char* out, int32_t capacity);
    void FreeBuffer();

    const char* buffer;
    int32_t bufferLength;
};
