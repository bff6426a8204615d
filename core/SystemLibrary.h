#pragma once

#include <windows.h>

// Loads a DLL of Windows from the system folder only, never from the
// updater's own folder or the current one, where anyone who can write there
// could plant a DLL of the same name. Null when it cannot be loaded.
HMODULE LoadSystemLibrary(const char* name);

// Looks up a function of a loaded DLL as a typed pointer; false when the
// DLL or the function is missing.
template <typename F>
bool ResolveFunction(HMODULE module, const char* name, F* out) {
    FARPROC address = module != nullptr ? GetProcAddress(module, name) : nullptr;
    *out = reinterpret_cast<F>(reinterpret_cast<void*>(address));
    return address != nullptr;
}
