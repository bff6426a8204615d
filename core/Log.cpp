#include "core/Log.h"

#include <shlobj.h>

#include <cstdio>
#include <cwchar>

namespace {

LogTime LogTimeOf(const SYSTEMTIME& t) {
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

// The log's handle; none when it could not be opened. Kept open for the
// run and closed by the system when the process ends.
HANDLE g_log = INVALID_HANDLE_VALUE;

// The local application data folder. SHGetFolderPath is in every Windows
// the updater runs on, and from Vista on it asks the known-folder API for
// the same folder; unlike SHGetKnownFolderPath it needs no COM allocator
// (OLE32) to free its answer.
bool LocalAppDataFolder(wchar_t* out) {
    return SUCCEEDED(SHGetFolderPathW(nullptr,              // no window for a prompt
                                      CSIDL_LOCAL_APPDATA,  // the user's, not roaming
                                      nullptr,              // the process's own user
                                      SHGFP_TYPE_CURRENT,   // where it is now
                                      out));                // MAX_PATH wide characters
}

// A path built piece by piece; an append that does not fit fails.
struct CLogPath {
    wchar_t text[MAX_PATH] = L"";
    size_t length = 0;

    bool Append(const wchar_t* piece) {
        const size_t n = std::wcslen(piece);
        if (n >= MAX_PATH - length)
            return false;
        std::wmemcpy(text + length, piece, n + 1);
        length += n;
        return true;
    }
};

// A folder that is there (made now, or before); a file of its name is not.
bool FolderThere(const wchar_t* path) {
    if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

void OpenLog(const char* productName) {
    if (g_log != INVALID_HANDLE_VALUE)
        return;
    wchar_t folder[MAX_PATH];
    if (!LocalAppDataFolder(folder))
        return;
    wchar_t product[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, productName, -1, product, MAX_PATH) == 0)
        return;
    // The folders, made one by one, then the two file names.
    CLogPath path;
    if (!path.Append(folder) || !path.Append(L"\\") || !path.Append(product) || !FolderThere(path.text) ||
        !path.Append(L"\\Patcher") || !FolderThere(path.text) || !path.Append(L"\\patcher.log"))
        return;
    CLogPath older = path;
    if (!older.Append(L".1"))
        return;

    // Rotated at the start of a run only, so that one run's lines stay in
    // one file. Another updater that holds the file open makes the rename
    // fail: this run then appends, and a later one rotates.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.text, GetFileExInfoStandard, &data) &&
        (data.nFileSizeHigh != 0 || data.nFileSizeLow > LOG_ROTATE_BYTES))
        MoveFileExW(path.text, older.text, MOVEFILE_REPLACE_EXISTING);

    g_log = CreateFileW(path.text,
                        FILE_APPEND_DATA | FILE_READ_DATA,   // writes go to the end; reading lets it lock
                        FILE_SHARE_READ | FILE_SHARE_WRITE,  // others may read and append too
                        nullptr,                             // not inherited by the programs started
                        OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL,
                        nullptr);
}

CLogLine LogLine(const char* event) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    return CLogLine(LogTimeOf(now), GetCurrentProcessId(), event);
}

void WriteLog(const CLogLine& line) {
    if (g_log == INVALID_HANDLE_VALUE)
        return;
    // On Windows a write through a handle that may only append goes to the
    // end of the file as one piece, whoever else appends. Under Wine two
    // updaters' writes can land at the same offset, one line over another:
    // a lock on a byte far past any end orders the writers. It is tried for
    // at most about 50 ms; the line is written either way.
    OVERLAPPED region = {};
    region.OffsetHigh = 0x7FFFFFFF;
    bool locked = false;
    for (int attempt = 0; attempt < 50 && !locked; ++attempt) {
        locked = LockFileEx(g_log, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &region) != 0;
        if (!locked && GetLastError() != ERROR_LOCK_VIOLATION)
            break;  // not a lock held by another: waiting would not help
        if (!locked)
            Sleep(1);
    }
    DWORD written = 0;
    WriteFile(g_log, line.Data(), static_cast<DWORD>(line.Length()), &written, nullptr);
    if (locked)
        UnlockFileEx(g_log, 0, 1, 0, &region);
}

void FormatLogTime(const FILETIME& utc, char* out, size_t capacity) {
    SYSTEMTIME t;
    if (FileTimeToSystemTime(&utc, &t))
        FormatLogTime(LogTimeOf(t), out, capacity);
    else
        std::snprintf(out, capacity, "none");
}
