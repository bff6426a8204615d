#pragma once

// Compresses test bodies with zlib: windowBits 16 + MAX_WBITS for gzip,
// MAX_WBITS for zlib-wrapped deflate, -MAX_WBITS for raw deflate.
#include <zlib.h>

#include <string>

inline std::string Compress(const std::string& data, int windowBits) {
    z_stream z = {};
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
