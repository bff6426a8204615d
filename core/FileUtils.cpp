#include "core/FileUtils.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/Exceptions.h"

namespace {

// Closes the stream on every path out of ReadWholeFile.
class CFileCloser {
public:
    explicit CFileCloser(FILE* file) : file_(file) {}
    ~CFileCloser() { std::fclose(file_); }
    CFileCloser(const CFileCloser&) = delete;
    CFileCloser& operator=(const CFileCloser&) = delete;

private:
    FILE* file_;
};

}  // namespace

char* CFileUtils::ReadWholeFile(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        throw EFileUtilsException(0, "Cannot open file for reading", 0);
    CFileCloser closer(file);

    // The length of the whole file, whatever the current position.
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0)
        throw EFileUtilsException(1, "Cannot determine the length of the file", 0);

    char* block = new (std::nothrow) char[static_cast<size_t>(size) + 1];
    if (block == nullptr)
        throw EFileUtilsException(2, "Not enough memory to read the file", 0);
    std::memset(block, 0, static_cast<size_t>(size) + 1);

    // A short read is not reported: the bytes it did not deliver stay zero.
    (void)std::fread(block, 1, static_cast<size_t>(size), file);
    return block;
}
