#pragma once

// A body sink into a string, for the decoder's tests and fuzz targets; it
// can refuse writes past a length, as a full disk would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/HttpResponse.h"

class CStringSink : public IBodySink {
public:
    bool Write(const uint8_t* data, size_t length) override {
        if (failAfter >= 0 && body.size() + length > static_cast<size_t>(failAfter))
            return false;
        body.append(reinterpret_cast<const char*>(data), length);
        return true;
    }
    std::string body;
    long failAfter = -1;
};
