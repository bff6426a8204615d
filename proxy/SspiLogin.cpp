#include "proxy/SspiLogin.h"

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include <cstring>

#include "core/SystemLibrary.h"
#include "proxy/ProxyAuth.h"

namespace {

// The largest token either side may make: more than the largest that
// Windows' Negotiate makes (a Kerberos ticket with its group memberships,
// 48 KiB and some).
const size_t kMaxTokenBytes = 64 * 1024;

struct CSspiApi {
    ACQUIRE_CREDENTIALS_HANDLE_FN_A Acquire;
    INITIALIZE_SECURITY_CONTEXT_FN_A Initialize;
    COMPLETE_AUTH_TOKEN_FN Complete;
    DELETE_SECURITY_CONTEXT_FN DeleteContext;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentials;
};

const CSspiApi* SspiApi() {
    static CSspiApi api;
    static const bool loaded = [] {
        HMODULE dll = LoadSystemLibrary("secur32.dll");
        return ResolveFunction(dll, "AcquireCredentialsHandleA", &api.Acquire) &&
               ResolveFunction(dll, "InitializeSecurityContextA", &api.Initialize) &&
               ResolveFunction(dll, "CompleteAuthToken", &api.Complete) &&
               ResolveFunction(dll, "DeleteSecurityContext", &api.DeleteContext) &&
               ResolveFunction(dll, "FreeCredentialsHandle", &api.FreeCredentials);
    }();
    return loaded ? &api : nullptr;
}

static_assert(sizeof(CredHandle) == 2 * sizeof(uintptr_t), "CredHandle is two pointers");
static_assert(sizeof(CtxtHandle) == 2 * sizeof(uintptr_t), "CtxtHandle is two pointers");

}  // namespace

CSspiLogin::~CSspiLogin() { Reset(); }

void CSspiLogin::Reset() {
    const CSspiApi* api = SspiApi();
    if (api != nullptr && haveContext_)
        api->DeleteContext(reinterpret_cast<CtxtHandle*>(context_));
    if (api != nullptr && haveCredentials_)
        api->FreeCredentials(reinterpret_cast<CredHandle*>(credentials_));
    haveContext_ = haveCredentials_ = complete_ = false;
}

bool CSspiLogin::Begin(uint32_t scheme, const std::string& host, std::string* token) {
    Reset();
    const CSspiApi* api = SspiApi();
    if (api == nullptr) {
        status_ = static_cast<long>(SEC_E_SECPKG_NOT_FOUND);
        return false;
    }
    char package[16];
    std::strcpy(package, scheme == PROXY_SCHEME_NEGOTIATE ? "Negotiate" : "NTLM");
    TimeStamp expiry;
    // No identity: the logged-on user's own.
    status_ = api->Acquire(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
                           reinterpret_cast<CredHandle*>(credentials_), &expiry);
    if (status_ != SEC_E_OK)
        return false;
    haveCredentials_ = true;
    target_ = "HTTP/" + host;
    return Step(nullptr, token);
}

bool CSspiLogin::Next(const std::string& challenge, std::string* token) {
    if (!haveContext_ || complete_ || challenge.size() > kMaxTokenBytes)
        return false;
    return Step(&challenge, token);
}

bool CSspiLogin::Step(const std::string* challenge, std::string* token) {
    const CSspiApi* api = SspiApi();
    SecBuffer in = {};
    in.BufferType = SECBUFFER_TOKEN;
    if (challenge != nullptr) {
        in.cbBuffer = static_cast<unsigned long>(challenge->size());
        in.pvBuffer = const_cast<char*>(challenge->data());
    }
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &in};
    // The token goes into a buffer of the largest size: not every package
    // allocates one itself (Wine's Kerberos does not).
    std::string made(kMaxTokenBytes, '\0');
    SecBuffer out = {static_cast<unsigned long>(made.size()), SECBUFFER_TOKEN, &made[0]};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    unsigned long attributes = 0;
    TimeStamp expiry;
    CtxtHandle* context = reinterpret_cast<CtxtHandle*>(context_);
    status_ = api->Initialize(reinterpret_cast<CredHandle*>(credentials_), haveContext_ ? context : nullptr,
                              &target_[0], ISC_REQ_CONNECTION, 0, SECURITY_NATIVE_DREP,
                              challenge != nullptr ? &inDesc : nullptr, 0, context, &outDesc, &attributes,
                              &expiry);
    const bool ok = status_ == SEC_E_OK || status_ == SEC_I_CONTINUE_NEEDED || status_ == SEC_I_COMPLETE_NEEDED ||
                    status_ == SEC_I_COMPLETE_AND_CONTINUE;
    if (ok)
        haveContext_ = true;
    if (status_ == SEC_I_COMPLETE_NEEDED || status_ == SEC_I_COMPLETE_AND_CONTINUE) {
        const long completed = api->Complete(context, &outDesc);
        if (completed != SEC_E_OK) {
            SecureZeroMemory(&made[0], made.size());
            status_ = completed;
            return false;
        }
    }
    if (ok && out.cbBuffer <= made.size())
        token->assign(made.data(), out.cbBuffer);
    else
        token->clear();
    SecureZeroMemory(&made[0], made.size());
    if (!ok || out.cbBuffer > made.size())
        return false;
    complete_ = status_ == SEC_E_OK || status_ == SEC_I_COMPLETE_NEEDED;
    return true;
}
