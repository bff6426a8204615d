#include "core/SystemLibrary.h"

#include <cstdio>

HMODULE LoadSystemLibrary(const char* name) {
    const DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
    HMODULE module = LoadLibraryExA(name, nullptr, kSearchSystem32);
    if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER)
        return module;
    // Windows without the flag (Vista and 7 without KB2533623): the full
    // path, with the DLL's own dependencies looked up beside it.
    char system[MAX_PATH];
    const UINT length = GetSystemDirectoryA(system, sizeof system);
    if (length == 0 || length >= sizeof system)
        return nullptr;
    char path[MAX_PATH + 32];
    const int n = std::snprintf(path, sizeof path, "%s\\%s", system, name);
    if (n < 0 || n >= static_cast<int>(sizeof path))
        return nullptr;
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
