#pragma once

// Reads whole files into one zero-terminated block.
class CFileUtils {
public:
    CFileUtils() {}
    ~CFileUtils() {}

    // Returns a new block of the file's size + 1 bytes, zero-terminated;
    // the caller releases it with delete[]. Throws EFileUtilsException.
    char* ReadWholeFile(const char* path);
};
