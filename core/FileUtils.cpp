#include "core/FileUtils.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/Exceptions.h"
#include "core/Handles.h"

char* CFileUtils::ReadWholeFile(const char* path) {
    CStream stream(std::fopen(path, "rb"));
    if (!stream.IsSet())
        throw EFileUtilsException(FILEUTILS_ERR_OPEN, "Cannot open file for reading", 0);
    FILE* file = stream.Get();

    // The length of the whole file, whatever the current position.
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0)
        throw EFileUtilsException(FILEUTILS_ERR_LENGTH, "Cannot determine the length of the file", 0);

    char* block = new (std::nothrow) char[static_cast<size_t>(size) + 1];
    if (block == nullptr)
        throw EFileUtilsException(FILEUTILS_ERR_MEMORY, "Not enough memory to read the file", 0);
    std::memset(block, 0, static_cast<size_t>(size) + 1);

    // A short read is not reported: the bytes it did not deliver stay zero.
    (void)std::fread(block, 1, static_cast<size_t>(size), file);
    return block;
}
