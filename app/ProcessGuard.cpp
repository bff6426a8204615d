#include "app/ProcessGuard.h"

#include <windows.h>

#include <cstdio>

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

bool TakeFolderLock() {
    char folder[MAX_PATH * 2];
    const DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder)
        return true;  // no name to lock: go on as a lone updater would
    CharLowerBuffA(folder, length);  // one folder, however its name is cased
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
