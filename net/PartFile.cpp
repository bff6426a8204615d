/*
 * Grows a file that Windows deletes on close, until Commit lifts that mark, closes the handle and
 * renames the file onto its target; Create must have succeeded before Write or Commit can.
 */
#include "net/PartFile.h"

#include <cstring>

#include "core/FreshFile.h"

CPartFile::CPartFile() { path_[0] = '\0'; }

CPartFile::~CPartFile() { Discard(); }

bool CPartFile::Create(const char* path) {
    Discard();
    if (std::strlen(path) >= sizeof path_)
        return false;
    std::strcpy(path_, path);
    // New, whatever was planted under the name; no sharing while it grows.
    handle_.Reset(CreateFreshFile(path_, GENERIC_WRITE, 0));
    if (!handle_.IsSet())
        return false;
    if (!MarkForDeletion(handle_.Get(), true)) {
        handle_.Reset();
        RemoveFileEntry(path_);
        return false;
    }
    return true;
}

bool CPartFile::Write(const uint8_t* data, size_t length) {
    if (!handle_.IsSet())
        return false;
    while (length > 0) {
        // WriteFile counts in a DWORD, so a longer buffer goes out in pieces of at most 256 MiB.
        const DWORD piece = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        // A write of zero bytes counts as a failure, or the loop would never end.
        if (!WriteFile(handle_.Get(), data, piece, &written, nullptr) || written == 0)
            return false;
        data += written;
        length -= written;
    }
    return true;
}

bool CPartFile::Commit(const char* targetPath) {
    if (!handle_.IsSet())
        return false;
    // Must come before the close, which would otherwise delete the file.
    if (!MarkForDeletion(handle_.Get(), false)) {
        Discard();
        return false;
    }
    // Released, so that handle_ does not close it a second time.
    const bool closed = CloseHandle(handle_.Release()) != 0;  // a failed close may mean a lost write
    if (closed && MoveFileExA(path_, targetPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    RemoveFileEntry(path_);
    return false;
}

void CPartFile::Discard() {
    handle_.Reset();  // marked for deletion: the file goes with the handle
}
