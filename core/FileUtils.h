#pragma once

// The codes of EFileUtilsException.
enum {
    FILEUTILS_ERR_OPEN = 0,    // "Cannot open file for reading"
    FILEUTILS_ERR_LENGTH = 1,  // "Cannot determine the length of the file"
    FILEUTILS_ERR_MEMORY = 2,  // "Not enough memory to read the file"
};

// Reads whole files into one zero-terminated block.
class CFileUtils {
public:
    CFileUtils() {}
    ~CFileUtils() {}

    // Returns a new block of the file's size + 1 bytes, zero-terminated;
    // the caller releases it with delete[]. Throws EFileUtilsException.
    char* ReadWholeFile(const char* path);
};
