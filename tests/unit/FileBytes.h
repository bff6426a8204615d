#pragma once

// A whole file's bytes, for tests; empty when it cannot be read.
#include <cstdio>
#include <string>

inline std::string ReadFileBytes(const std::string& path, bool* exists = nullptr) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (exists)
        *exists = f != nullptr;
    if (f == nullptr)
        return std::string();
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    std::fclose(f);
    return out;
}
