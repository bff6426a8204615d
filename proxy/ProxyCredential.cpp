#include "proxy/ProxyCredential.h"

#include <windows.h>
#include <wincred.h>

#include <vector>

#include "core/SystemLibrary.h"

namespace {

struct CCredApi {
    decltype(&::CredReadW) Read;
    decltype(&::CredFree) Free;
};

const CCredApi* CredApi() {
    static CCredApi api;
    static const bool loaded = [] {
        HMODULE dll = LoadSystemLibrary("advapi32.dll");
        return ResolveFunction(dll, "CredReadW", &api.Read) && ResolveFunction(dll, "CredFree", &api.Free);
    }();
    return loaded ? &api : nullptr;
}

std::string Utf8(const wchar_t* text, int length) {
    if (text == nullptr || length == 0)
        return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], bytes, nullptr, nullptr);
    return out;
}

}  // namespace

bool ReadStoredProxyCredential(const std::string& host, int32_t port, std::string* user, std::string* password,
                               std::string* target) {
    const CCredApi* api = CredApi();
    if (api == nullptr)
        return false;
    const std::string names[] = {host + ":" + std::to_string(port), host};
    for (const std::string& name : names) {
        std::vector<wchar_t> wide(name.begin(), name.end());
        wide.push_back(L'\0');
        CREDENTIALW* credential = nullptr;
        if (!api->Read(wide.data(), CRED_TYPE_GENERIC, 0, &credential) || credential == nullptr)
            continue;
        *user = Utf8(credential->UserName, -1);
        if (!user->empty() && user->back() == '\0')
            user->pop_back();
        *password = Utf8(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                         static_cast<int>(credential->CredentialBlobSize / sizeof(wchar_t)));
        // Wipe the secret's copy that the Credential Manager gave.
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        api->Free(credential);
        *target = name;
        return !user->empty();
    }
    return false;
}
