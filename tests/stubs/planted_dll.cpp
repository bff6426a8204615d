// A DLL planted in the updater's folder under the name of a system DLL. When
// loaded it writes "planted-dll.loaded" beside itself; its exports are
// forwarded to the real socket library, so a program that loads it works on.
#include <windows.h>

#include <cstring>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    char path[MAX_PATH + 32];
    const DWORD length = GetModuleFileNameA(instance, path, MAX_PATH);
    char* slash = length > 0 && length < MAX_PATH ? std::strrchr(path, '\\') : nullptr;
    if (slash == nullptr)
        return TRUE;
    std::strcpy(slash + 1, "planted-dll.loaded");
    HANDLE marker = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE)
        CloseHandle(marker);
    return TRUE;
}
