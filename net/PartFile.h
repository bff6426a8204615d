#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "core/Handles.h"
#include "net/HttpResponse.h"

// The decoded body of a download, written beside its target as "<target>.part"
// and renamed to the target only when the download completes. Until then the
// file is marked for deletion, so Windows removes it when the handle closes,
// also when the process ends in the middle: the target appears whole or not
// at all, and no part file outlives the updater.
class CPartFile final : public IBodySink {
public:
    enum { PATH_SIZE = 256 };

    CPartFile();
    ~CPartFile();  // discards what was written
    CPartFile(const CPartFile&) = delete;
    CPartFile& operator=(const CPartFile&) = delete;

    bool Create(const char* path);
    bool Write(const uint8_t* data, size_t length) override;
    // Moves the body to targetPath, replacing what is there. False when it
    // cannot; the part file is gone either way.
    bool Commit(const char* targetPath);
    void Discard();

    bool IsOpen() const { return handle_.IsSet(); }

private:
    CFileHandle handle_;
    char path_[PATH_SIZE];
};
