#include "core/FreshFile.h"

#include <cstdio>
#include <cstring>

namespace {

// Gives the open file the name path, replacing what is there. Windows takes
// a name without a folder as one in the file's own folder.
bool RenameOver(HANDLE file, const char* path) {
    if (std::strpbrk(path, "\\/:") != nullptr)
        return false;
    struct {
        FILE_RENAME_INFO info;
        WCHAR rest[MAX_PATH];  // FileName runs on into this
    } rename = {};
    rename.info.ReplaceIfExists = TRUE;
    const int length = MultiByteToWideChar(CP_ACP, 0, path, -1, rename.info.FileName, MAX_PATH);
    if (length <= 1)
        return false;
    rename.info.FileNameLength = static_cast<DWORD>((length - 1) * sizeof(WCHAR));
    return SetFileInformationByHandle(file, FileRenameInfo, &rename, sizeof rename) != 0;
}

}  // namespace

bool MarkForDeletion(HANDLE file, bool remove) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

HANDLE CreateFreshFile(const char* path, DWORD access, DWORD share) {
    access |= DELETE;
    HANDLE file = CreateFileA(path, access, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS))
        return file;
    // The name is taken, perhaps by a link: make the file beside it, then
    // put it in the name's place.
    char sibling[MAX_PATH];
    const int n = std::snprintf(sibling, sizeof sibling, "%s.%lu.new", path, GetCurrentProcessId());
    if (n < 0 || n >= static_cast<int>(sizeof sibling))
        return INVALID_HANDLE_VALUE;
    file = CreateFileA(sibling, access, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    if (!RenameOver(file, path)) {
        const DWORD error = GetLastError();
        MarkForDeletion(file, true);
        CloseHandle(file);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

bool RemoveFileEntry(const char* path) {
    HANDLE file = CreateFreshFile(path, 0, 0);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool marked = MarkForDeletion(file, true);
    CloseHandle(file);
    return marked;
}
