#include "app/ProcessGuard.h"

#include <windows.h>

#include <cstdio>

#include "core/Handles.h"
#include "core/Sha256.h"
#include "core/SystemLibrary.h"

void RestrictDllSearchToSystem() {
    // Windows 8 and later, and Vista and 7 with KB2533623, have the call;
    // looked up, so the updater still starts without it. The DLLs that the
    // updater loads itself come from the system folder either way
    // (LoadSystemLibrary); this covers what Windows loads on its behalf.
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFn)(DWORD);
    const DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    SetDefaultDllDirectoriesFn setDirectories = nullptr;
    ResolveFunction(kernel, "SetDefaultDllDirectories", &setDirectories);
    if (setDirectories == nullptr || !setDirectories(kSearchSystem32))
        SetDllDirectoryA("");  // at least not the current folder
}

namespace {

// What names the current folder whatever name reached it (another drive
// letter, subst, a short name, other case): the volume and the folder's
// file number, else the final path Windows resolves, else the folder's text.
bool FolderIdentity(char* out, size_t capacity, size_t* length) {
    CFileHandle folder(CreateFileA(".",
                                   FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS,  // a folder
                                   nullptr));
    if (folder.IsSet()) {
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(folder.Get(), &info) && (info.nFileIndexHigh != 0 || info.nFileIndexLow != 0)) {
            const int n = std::snprintf(out, capacity, "id:%08lx:%08lx%08lx", info.dwVolumeSerialNumber,
                                        info.nFileIndexHigh, info.nFileIndexLow);
            if (n <= 0 || static_cast<size_t>(n) >= capacity)
                return false;
            *length = static_cast<size_t>(n);
            return true;
        }
        const DWORD n = GetFinalPathNameByHandleA(folder.Get(), out, static_cast<DWORD>(capacity), FILE_NAME_NORMALIZED);
        if (n > 0 && n < capacity) {
            CharLowerBuffA(out, n);
            *length = n;
            return true;
        }
    }
    const DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(capacity), out);
    if (n == 0 || n >= capacity)
        return false;
    CharLowerBuffA(out, n);  // one folder, however its name is cased
    *length = n;
    return true;
}

}  // namespace

bool TakeFolderLock() {
    char folder[MAX_PATH * 2];
    size_t length = 0;
    if (!FolderIdentity(folder, sizeof folder, &length))
        return true;  // nothing to lock by: go on as a lone updater would
    char name[128];
    std::snprintf(name, sizeof name, "Local\\StoneleafPatcher-%s",
                  Sha256Hex(reinterpret_cast<const uint8_t*>(folder), length).c_str());
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr)
        return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    return true;  // held, on purpose, until the process ends
}
