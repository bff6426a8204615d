#pragma once

// What the tests of the plain parts share.

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The bytes in a heap buffer of exactly their size, so that the sanitizers
// see a read past the end (a std::string's terminator and spare room would
// hide it).
inline std::vector<uint8_t> Exact(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace
