#include "policy/PolicyRegistry.h"

#include <windows.h>

#include "core/SystemLibrary.h"

namespace {

struct CRegistryApi {
    decltype(&::RegOpenKeyExA) Open;
    decltype(&::RegQueryValueExA) Query;
    decltype(&::RegCloseKey) Close;
};

const CRegistryApi* RegistryApi() {
    static CRegistryApi api;
    static const bool loaded = [] {
        HMODULE dll = LoadSystemLibrary("advapi32.dll");
        return ResolveFunction(dll, "RegOpenKeyExA", &api.Open) &&
               ResolveFunction(dll, "RegQueryValueExA", &api.Query) && ResolveFunction(dll, "RegCloseKey", &api.Close);
    }();
    return loaded ? &api : nullptr;
}

// The values present under one root's key; the error that kept it closed,
// or 0.
uint32_t ReadKey(const CRegistryApi& api, HKEY root, const std::string& path, PolicyWhere where,
                 std::vector<PolicyValue>* values) {
    HKEY key = nullptr;
    const LONG opened = api.Open(root, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (opened != ERROR_SUCCESS)
        return static_cast<uint32_t>(opened);
    for (int name = 0; name < POLICY_COUNT; ++name) {
        // A string of MAX_POLICY_TEXT characters and its NUL fits; a longer
        // one is too long, whatever it holds.
        BYTE data[MAX_POLICY_TEXT + 2] = {};
        DWORD size = sizeof data - 1;
        DWORD type = REG_NONE;
        const LONG got = api.Query(key, PolicyValueName(name), nullptr, &type, data, &size);
        if (got != ERROR_SUCCESS && got != ERROR_MORE_DATA)
            continue;  // not there, or not to be read: as not set
        PolicyValue value;
        value.name = name;
        value.where = where;
        if (type == REG_DWORD && got == ERROR_SUCCESS && size == sizeof(DWORD)) {
            value.kind = PolicyValue::KIND_DWORD;
            value.number = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        } else if (type == REG_SZ) {
            value.kind = PolicyValue::KIND_STRING;
            const char* text = reinterpret_cast<const char*>(data);
            size_t length = 0;
            while (length < size && length < MAX_POLICY_TEXT + 1 && text[length] != '\0')
                ++length;
            // (What a read too long for the buffer left there is not the value.)
            value.tooLong = got == ERROR_MORE_DATA || length > MAX_POLICY_TEXT;
            if (!value.tooLong)
                value.text.assign(text, length);
        }
        values->push_back(value);
    }
    api.Close(key);
    return 0;
}

}  // namespace

std::string PolicyKeyPath(const char* company, const char* product) {
    return std::string("Software\\Policies\\") + company + "\\" + product + "\\Patcher";
}

PolicyRead ReadPolicy(const std::string& keyPath) {
    PolicyRead read;
    const CRegistryApi* api = RegistryApi();
    if (api == nullptr) {
        read.machineError = read.userError = ERROR_PROC_NOT_FOUND;
        return read;
    }
    read.machineError = ReadKey(*api, HKEY_LOCAL_MACHINE, keyPath, POLICY_MACHINE, &read.values);
    read.userError = ReadKey(*api, HKEY_CURRENT_USER, keyPath, POLICY_USER, &read.values);
    return read;
}
