// The chain's parameters with their bound on URL retrieval.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#define SECURITY_WIN32
// Schannel's newer credentials (SCH_CREDENTIALS), which name what is refused.
#define SCHANNEL_USE_BLACKLISTS
#include "net/Tls.h"

#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>

#include "core/Sha256.h"
#include "core/SystemLibrary.h"
#include "core/Waiting.h"

namespace {

// Runs a TLS client over a caller's transport with Schannel and judges the server's certificate
// apart from the handshake. Handshake comes first: it makes the credentials and the context, sizes
// the records and moves any bytes received past its end into cipher_. CheckServer then reads the
// certificate from that context and has a background CServerCheck build and judge the chain. Send
// encrypts record by record; Receive goes from the transport through cipher_ and DecryptSome to
// plain_, and from there to the caller. Failures leave their codes in report_, and the destructor
// releases the handles.
struct CTlsApi {
    ACQUIRE_CREDENTIALS_HANDLE_FN_A Acquire;
    INITIALIZE_SECURITY_CONTEXT_FN_A Initialize;
    DELETE_SECURITY_CONTEXT_FN DeleteContext;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentials;
    FREE_CONTEXT_BUFFER_FN FreeBuffer;
    QUERY_CONTEXT_ATTRIBUTES_FN_A Query;
    ENCRYPT_MESSAGE_FN Encrypt;
    DECRYPT_MESSAGE_FN Decrypt;
    APPLY_CONTROL_TOKEN_FN ApplyControl;
    decltype(&::CertGetCertificateChain) GetChain;
    decltype(&::CertVerifyCertificateChainPolicy) VerifyPolicy;
    decltype(&::CertFreeCertificateChain) FreeChain;
    decltype(&::CertFreeCertificateContext) FreeCertificate;
    decltype(&::CertDuplicateCertificateContext) DuplicateCertificate;
    decltype(&::CertNameToStrA) NameToString;
};

// Resolves the whole table once, on the first call, and keeps the outcome for the run. The &&
// chain stops at the first function not found, so callers get either a complete table or nullptr
// and need not test single entries. The table is static, so a background check may go on using it
// after its CTls is gone.
const CTlsApi* TlsApi() {
    static CTlsApi api;
    static const bool loaded = [] {
        HMODULE secur32 = LoadSystemLibrary("secur32.dll");
        HMODULE crypt32 = LoadSystemLibrary("crypt32.dll");
        return ResolveFunction(secur32, "AcquireCredentialsHandleA", &api.Acquire) &&
               ResolveFunction(secur32, "InitializeSecurityContextA", &api.Initialize) &&
               ResolveFunction(secur32, "DeleteSecurityContext", &api.DeleteContext) &&
               ResolveFunction(secur32, "FreeCredentialsHandle", &api.FreeCredentials) &&
               ResolveFunction(secur32, "FreeContextBuffer", &api.FreeBuffer) &&
               ResolveFunction(secur32, "QueryContextAttributesA", &api.Query) &&
               ResolveFunction(secur32, "EncryptMessage", &api.Encrypt) &&
               ResolveFunction(secur32, "DecryptMessage", &api.Decrypt) &&
               ResolveFunction(secur32, "ApplyControlToken", &api.ApplyControl) &&
               ResolveFunction(crypt32, "CertGetCertificateChain", &api.GetChain) &&
               ResolveFunction(crypt32, "CertVerifyCertificateChainPolicy", &api.VerifyPolicy) &&
               ResolveFunction(crypt32, "CertFreeCertificateChain", &api.FreeChain) &&
               ResolveFunction(crypt32, "CertFreeCertificateContext", &api.FreeCertificate) &&
               ResolveFunction(crypt32, "CertDuplicateCertificateContext", &api.DuplicateCertificate) &&
               ResolveFunction(crypt32, "CertNameToStrA", &api.NameToString);
    }();
    return loaded ? &api : nullptr;
}

// An SSPI handle is two pointer-sized integers, which is what the class stores; these casts keep
// the SSPI types out of the header. The array reference makes the compiler refuse storage of
// another length.
CredHandle* Credentials(uintptr_t (&handle)[2]) { return reinterpret_cast<CredHandle*>(handle); }
CtxtHandle* Context(uintptr_t (&handle)[2]) { return reinterpret_cast<CtxtHandle*>(handle); }

// With ISC_REQ_ALLOCATE_MEMORY Schannel allocates the output tokens itself, so output buffers go
// in as null with length 0, and what comes back must be given to FreeBuffer. ISC_REQ_STREAM asks
// for the stream form that Send and DecryptSome rely on.
const DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// The largest handshake message taken: a server's certificates, and more.
const size_t kMaxHandshakeBytes = 64 * 1024;

// Sends a token that Schannel allocated and frees it whether or not the sending worked. An empty
// token counts as sent, since not every handshake step has something to say. The buffer is cleared
// afterwards, so no caller can free it twice.
bool SendToken(const CTlsApi& api, CTlsTransport& transport, SecBuffer& out) {
    const bool sent = out.cbBuffer == 0 || out.pvBuffer == nullptr ||
                      transport.SendAll(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
    if (out.pvBuffer != nullptr)
        api.FreeBuffer(out.pvBuffer);
    out.pvBuffer = nullptr;
    out.cbBuffer = 0;
    return sent;
}

// What a call of InitializeSecurityContext left of its input (the next
// message's start, or application data) stays in bytes; the rest goes.
void KeepExtra(const SecBuffer& extra, std::vector<char>* bytes) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer <= bytes->size())
        bytes->erase(bytes->begin(), bytes->end() - extra.cbBuffer);
    else
        bytes->clear();
}

// Milliseconds left of the limit, 0 once it is used up. The unsigned subtraction stays right when
// the tick count wraps: start 0xFFFFFF00 and now 0x100 give 0x200, 512 ms passed, so a limit of
// 1000 leaves 488.
DWORD Remaining(DWORD start, uint32_t limitMs) {
    const DWORD passed = GetTickCount() - start;
    return passed >= limitMs ? 0 : limitMs - passed;
}

// The X.500 name as text for the report. A name too long for the buffer is cut to 255 characters,
// so the text is for reading and not for comparing names.
std::string NameText(const CTlsApi& api, CERT_NAME_BLOB* name) {
    char text[256] = "";
    api.NameToString(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text, sizeof text);
    return text;
}

// Certificate times are UTC, hence the Z without any conversion. A time that Windows can't convert
// gives an empty text.
std::string TimeText(const FILETIME& time) {
    SYSTEMTIME t;
    char text[32] = "";
    if (FileTimeToSystemTime(&time, &t))
        std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond);
    return text;
}

// Tests bits, not equality, because the value is a mask. Anything without a TLS 1.2 or 1.3 client
// bit counts as older, which Handshake then refuses by the same two bits.
const char* ProtocolName(DWORD protocol) {
    if (protocol & SP_PROT_TLS1_3_CLIENT)
        return "TLS1.3";
    if (protocol & SP_PROT_TLS1_2_CLIENT)
        return "TLS1.2";
    return "older";
}

// The server's chain, built and checked on a thread of its own: fetching
// what the chain needs (an issuer, a revocation list) may block.
class CServerCheck : public CBackgroundWork {
public:
    // Takes over the caller's certificate reference, which the destructor frees. Each byte of the
    // host is widened by way of unsigned char: 0xE9 becomes 0x00E9, where a signed char would give
    // 0xFFE9.
    CServerCheck(const CTlsApi& api, const CERT_CONTEXT* certificate, const std::string& host, uint32_t limitMs)
        : api_(api), certificate_(certificate), limitMs_(limitMs) {
        for (char c : host)
            host_ += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }

    // Builds the chain twice: first with revocation, to find a certificate known to be revoked,
    // then without it, for the policy and the remaining trust errors. Every early return leaves
    // checked false, so a step that fails counts as a refusal.
    void Run() override {
        CERT_CHAIN_PARA para = {};
        para.cbSize = sizeof para;
        LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
        // With one usage listed, the AND match means that the chain must be valid for server
        // authentication; a certificate issued for other purposes only is flagged in the trust
        // status.
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
        para.dwUrlRetrievalTimeout = limitMs_;
        // Revocation, as Windows knows it within the bound: only a
        // certificate known revoked refuses.
        const CERT_CHAIN_CONTEXT* chain = nullptr;
        if (!api_.GetChain(nullptr,  // the current user's engine: the machine's and the user's roots
                           certificate_,
                           nullptr,  // now
                           certificate_->hCertStore,  // what the server sent
                           &para,
                           CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                           nullptr,
                           &chain)) {
            policyStatus = GetLastError();
            return;
        }
        // All the status bits are kept for the report, but only the revoked bit decides here. An
        // offline or unknown revocation state goes on to the second chain.
        chainStatus = chain->TrustStatus.dwErrorStatus;
        api_.FreeChain(chain);
        if (chainStatus & CERT_TRUST_IS_REVOKED) {
            policyStatus = static_cast<uint32_t>(CRYPT_E_REVOKED);
            return;
        }
        // The rest of the rules on the chain without revocation: not every
        // implementation of the policy lets an unknown revocation pass
        // (Wine's refuses it, whatever the flags).
        chain = nullptr;
        if (!api_.GetChain(nullptr, certificate_, nullptr, certificate_->hCertStore, &para, 0, nullptr, &chain)) {
            policyStatus = GetLastError();
            return;
        }
        HTTPSPolicyCallbackData ssl = {};
        ssl.cbStruct = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        // The policy wants a writable, null-terminated wide string. host_ is a member, so the
        // pointer stays good throughout the call.
        ssl.pwszServerName = &host_[0];
        CERT_CHAIN_POLICY_PARA policy = {};
        policy.cbSize = sizeof policy;
        policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status = {};
        status.cbSize = sizeof status;
        // Two results are involved: the return value says whether the policy could be evaluated at
        // all, and status.dwError holds its verdict. Reading the call's success as trust would
        // accept a refused certificate.
        if (!api_.VerifyPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
            policyStatus = GetLastError();
        else
            policyStatus = status.dwError;
        // The chain's own verdict too, which not every policy reads whole
        // (Wine's lets a chain without its root pass): anything but an
        // unknown revocation refuses.
        const DWORD errors = chain->TrustStatus.dwErrorStatus;
        // The trust status lies inside the chain, so it had to be copied out before this call.
        api_.FreeChain(chain);
        // A policy error already set is kept, being the more exact one. Otherwise the first
        // matching bit picks the code: a partial chain (0x10000) that is also out of date (0x1)
        // has errors 0x10001 and reports CERT_E_CHAINING. CERT_E_UNTRUSTEDROOT stands for all
        // remaining errors, and chainStatus keeps the exact bits.
        if (policyStatus == 0 && errors != CERT_TRUST_NO_ERROR) {
            chainStatus |= errors;
            policyStatus = static_cast<uint32_t>((errors & CERT_TRUST_IS_PARTIAL_CHAIN) ? CERT_E_CHAINING
                                                 : (errors & CERT_TRUST_IS_NOT_TIME_VALID) ? CERT_E_EXPIRED
                                                                                          : CERT_E_UNTRUSTEDROOT);
        }
        checked = policyStatus == 0;
    }

    // Read once the wait has ended with WAIT_END_DONE.
    bool checked = false;
    uint32_t chainStatus = 0;
    uint32_t policyStatus = 0;

private:
    // Private, so the object can't be deleted directly or live on the stack; its end comes through
    // the base class, after Release.
    ~CServerCheck() override { api_.FreeCertificate(certificate_); }

    const CTlsApi& api_;
    const CERT_CONTEXT* certificate_;
    std::wstring host_;
    const uint32_t limitMs_;
};

}  // namespace

CTls::~CTls() { Reset(); }

// Releases only what the flags say was made, and the context before the credentials it was made
// from. The flags are then cleared, so a second call does nothing.
void CTls::Reset() {
    const CTlsApi* api = TlsApi();
    if (api != nullptr && haveContext_)
        api->DeleteContext(Context(context_));
    if (api != nullptr && haveCredentials_)
        api->FreeCredentials(Credentials(credentials_));
    haveContext_ = haveCredentials_ = false;
}

CTls::Result CTls::Handshake(CTlsTransport& transport, const std::string& host, uint32_t limitMs) {
    const DWORD start = GetTickCount();
    host_ = host;
    const CTlsApi* api = TlsApi();
    if (api == nullptr) {
        report_.status = static_cast<long>(SEC_E_SECPKG_NOT_FOUND);
        return TLS_FAILED;
    }
    // TLS 1.3 and 1.2 through the newer credentials where Windows has them
    // (from Windows 10 1809 on), else TLS 1.2 through the older ones; the
    // newer ones name what is refused, the older ones what is allowed.
    // The certificate is checked here, after the handshake, for the
    // configured name; no client certificate is offered.
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS refused = {};
    refused.grbitDisabledProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT |
                                     SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS newer = {};
    newer.dwVersion = SCH_CREDENTIALS_VERSION;
    newer.dwFlags = flags;
    newer.cTlsParameters = 1;
    newer.pTlsParameters = &refused;
    SCHANNEL_CRED older = {};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    older.dwFlags = flags;
    TimeStamp expiry;
    SECURITY_STATUS status = api->Acquire(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                          &newer, nullptr, nullptr, Credentials(credentials_), &expiry);
    report_.credentials = "sch_credentials";
    if (status != SEC_E_OK) {
        report_.credentials = "schannel_cred";
        status = api->Acquire(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &older,
                              nullptr, nullptr, Credentials(credentials_), &expiry);
    }
    if (status != SEC_E_OK) {
        report_.status = status;
        return TLS_FAILED;
    }
    haveCredentials_ = true;

    std::vector<char> in;
    bool first = true;
    bool askedAgain = false;
    for (;;) {
        SecBuffer inBuffers[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()},
                                  {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
        SecBuffer outBuffer = {0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
        ULONG attributes = 0;
        status = api->Initialize(Credentials(credentials_), first ? nullptr : Context(context_),
                                 const_cast<char*>(host.c_str()), kContextFlags, 0, 0, first ? nullptr : &inDesc, 0,
                                 Context(context_), &outDesc, &attributes, &expiry);
        if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK))
            haveContext_ = true;
        first = false;
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
            if (!SendToken(*api, transport, outBuffer)) {
                report_.status = static_cast<long>(SEC_E_INTERNAL_ERROR);
                return TLS_FAILED;
            }
            // What the server sent past this message is the next one's start
            // (or, at the end, the first application data).
            KeepExtra(inBuffers[1], &in);
            if (status == SEC_E_OK)
                break;
            if (!in.empty())
                continue;
        } else if (status == SEC_E_INCOMPLETE_MESSAGE) {
            // More of the server's message to come.
        } else if (status == SEC_I_INCOMPLETE_CREDENTIALS && !askedAgain) {
            // The server asks for a client certificate: go on without one.
            askedAgain = true;
            continue;
        } else {
            if (outBuffer.pvBuffer != nullptr)
                SendToken(*api, transport, outBuffer);  // an alert, where Schannel made one
            report_.status = status;
            return TLS_FAILED;
        }
        if (in.size() >= kMaxHandshakeBytes) {
            report_.status = static_cast<long>(SEC_E_INCOMPLETE_MESSAGE);
            return TLS_FAILED;
        }
        const DWORD left = Remaining(start, limitMs);
        char chunk[4096];
        const int got = left == 0 ? -1 : transport.ReceiveSome(chunk, sizeof chunk, left);
        if (got < 0 && Remaining(start, limitMs) == 0)
            return TLS_TIMED_OUT;
        if (got <= 0) {
            report_.status = static_cast<long>(SEC_E_INCOMPLETE_MESSAGE);
            return TLS_FAILED;  // the server ended or failed the handshake
        }
        in.insert(in.end(), chunk, chunk + got);
    }
    report_.handshakeMs = GetTickCount() - start;
    cipher_.assign(in.begin(), in.end());

    SecPkgContext_StreamSizes sizes = {};
    if (api->Query(Context(context_), SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK) {
        report_.status = static_cast<long>(SEC_E_INTERNAL_ERROR);
        return TLS_FAILED;
    }
    header_ = sizes.cbHeader;
    trailer_ = sizes.cbTrailer;
    maxMessage_ = sizes.cbMaximumMessage;
    SecPkgContext_ConnectionInfo info = {};
    if (api->Query(Context(context_), SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
        report_.protocol = ProtocolName(info.dwProtocol);
        tls13_ = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
        char cipher[48];
        std::snprintf(cipher, sizeof cipher, "0x%04lx/%lu", static_cast<unsigned long>(info.aiCipher),
                      static_cast<unsigned long>(info.dwCipherStrength));
        report_.cipher = cipher;
        if (!(info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT))) {
            report_.status = static_cast<long>(SEC_E_UNSUPPORTED_FUNCTION);
            return TLS_FAILED;  // an older protocol than asked for
        }
    }
    return TLS_OK;
}

// Needs the context of a successful Handshake. The certificate's names, times and hash are
// reported before the check starts, so they are there for a refused server too.
CTls::Result CTls::CheckServer(const std::string& host, uint32_t limitMs) {
    const CTlsApi* api = TlsApi();
    const CERT_CONTEXT* certificate = nullptr;
    if (api == nullptr ||
        api->Query(Context(context_), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK ||
        certificate == nullptr) {
        report_.policyStatus = static_cast<uint32_t>(SEC_E_NO_CREDENTIALS);
        return TLS_UNTRUSTED;
    }
    report_.subject = NameText(*api, &certificate->pCertInfo->Subject);
    report_.issuer = NameText(*api, &certificate->pCertInfo->Issuer);
    report_.notBefore = TimeText(certificate->pCertInfo->NotBefore);
    report_.notAfter = TimeText(certificate->pCertInfo->NotAfter);
    report_.sha256 = Sha256Hex(certificate->pbCertEncoded, certificate->cbCertEncoded);
    // The check holds its own reference, so that it may go on alone.
    CServerCheck* check = new CServerCheck(*api, certificate, host, limitMs);
    // Bounds the wait as a whole, while limitMs inside the check bounds its retrievals. Without
    // WAIT_END_DONE the thread may still be writing its results, so they are not read and the
    // server counts as untrusted.
    const bool done = RunAnswering(check, limitMs) == WAIT_END_DONE;
    const bool trusted = done && check->checked;
    if (done) {
        report_.chainStatus = check->chainStatus;
        report_.policyStatus = check->policyStatus;
    } else {
        report_.policyStatus = static_cast<uint32_t>(CRYPT_E_REVOCATION_OFFLINE);
    }
    // Gives up this method's reference; the results had to be copied out before, as the object may
    // be gone afterwards.
    check->Release();
    return trusted ? TLS_OK : TLS_UNTRUSTED;
}

// Needs the sizes from a successful Handshake. The data is split into records of at most
// maxMessage_ bytes: if that is 16384, 40000 bytes go out as 16384, 16384 and 7232. A length of 0
// sends nothing and returns true. After a failure some records may already have gone out, so the
// call can't simply be repeated.
bool CTls::Send(CTlsTransport& transport, const char* data, size_t length) {
    const CTlsApi* api = TlsApi();
    if (api == nullptr || !haveContext_)
        return false;
    std::vector<char> message;
    while (length > 0) {
        const size_t part = length < maxMessage_ ? length : maxMessage_;
        // Header, data and trailer lie next to each other because Encrypt works in place and the
        // record is sent as one block. The caller's data is copied and stays unchanged.
        message.assign(header_ + part + trailer_, 0);
        std::memcpy(message.data() + header_, data, part);
        SecBuffer buffers[4] = {{header_, SECBUFFER_STREAM_HEADER, message.data()},
                                {static_cast<unsigned long>(part), SECBUFFER_DATA, message.data() + header_},
                                {trailer_, SECBUFFER_STREAM_TRAILER, message.data() + header_ + part},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = api->Encrypt(Context(context_), 0, &desc, 0);
        if (status != SEC_E_OK) {
            report_.status = status;
            return false;
        }
        // Encrypt sets the real lengths, and the trailer can come out shorter than trailer_.
        // Sending the full message size would put stray bytes between records.
        if (!transport.SendAll(message.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer))
            return false;
        data += part;
        length -= part;
    }
    return true;
}

// Decrypts what the cipher buffer holds of whole records into the plain
// buffer; false when it needs more, or at the end (ended_) or a failure.
bool CTls::DecryptSome(CTlsTransport& transport) {
    const CTlsApi* api = TlsApi();
    if (cipher_.empty())
        return false;
    SecBuffer buffers[4] = {{static_cast<unsigned long>(cipher_.size()), SECBUFFER_DATA, cipher_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    // An alert record (TLS's content type 21, in the clear before TLS 1.3).
    const bool alert = static_cast<unsigned char>(cipher_[0]) == 21;
    const SECURITY_STATUS status = api->Decrypt(Context(context_), &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE)
        return false;
    if (status == SEC_I_CONTEXT_EXPIRED) {
        ended_ = true;  // the server's close_notify: an orderly end
        return false;
    }
    // In TLS 1.3 the server's messages after the handshake (a session
    // ticket, a key update) come back to be given to the context; before
    // it, this is a renegotiation, which is refused with the rest.
    const bool postHandshake = status == SEC_I_RENEGOTIATE && tls13_;
    if (status != SEC_E_OK && !postHandshake) {
        // (Only an empty plain buffer is ever decrypted into.)
        report_.status = status;
        ended_ = true;
        cipher_.clear();
        return false;
    }
    std::vector<char> extra;
    size_t decrypted = 0;
    for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr) {
            plain_.insert(plain_.end(), static_cast<char*>(b.pvBuffer), static_cast<char*>(b.pvBuffer) + b.cbBuffer);
            decrypted += b.cbBuffer;
        }
        if (b.BufferType == SECBUFFER_EXTRA && b.pvBuffer != nullptr)
            extra.assign(static_cast<char*>(b.pvBuffer), static_cast<char*>(b.pvBuffer) + b.cbBuffer);
    }
    cipher_.swap(extra);
    if (postHandshake)
        return TakePostHandshake(transport);
    // Windows tells the server's close_notify by SEC_I_CONTEXT_EXPIRED;
    // Wine's Schannel decrypts the alert to nothing with SEC_E_OK. The record
    // is authenticated either way: no one on the path can end it so.
    if (alert && decrypted == 0) {
        ended_ = true;
        return false;
    }
    return true;
}

// The context takes the message that follows (what DecryptMessage left
// over); what it has to answer goes to the server, and what the server sent
// behind the message is decrypted next.
bool CTls::TakePostHandshake(CTlsTransport& transport) {
    const CTlsApi* api = TlsApi();
    SecBuffer inBuffers[2] = {{static_cast<unsigned long>(cipher_.size()), SECBUFFER_TOKEN, cipher_.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outBuffer = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
    ULONG attributes = 0;
    TimeStamp expiry;
    const SECURITY_STATUS status =
        api->Initialize(Credentials(credentials_), Context(context_), const_cast<char*>(host_.c_str()), kContextFlags,
                        0, 0, &inDesc, 0, Context(context_), &outDesc, &attributes, &expiry);
    const bool sent = SendToken(*api, transport, outBuffer);
    if (status != SEC_E_OK || !sent) {
        report_.status = status != SEC_E_OK ? status : static_cast<long>(SEC_E_INTERNAL_ERROR);
        ended_ = true;
        cipher_.clear();
        return false;
    }
    KeepExtra(inBuffers[1], &cipher_);
    return true;
}

int CTls::Receive(CTlsTransport& transport, char* out, int capacity) {
    for (;;) {
        if (plainAt_ < plain_.size()) {
            const size_t available = plain_.size() - plainAt_;
            const size_t n = available < static_cast<size_t>(capacity) ? available : static_cast<size_t>(capacity);
            std::memcpy(out, plain_.data() + plainAt_, n);
            plainAt_ += n;
            if (plainAt_ == plain_.size()) {
                plain_.clear();
                plainAt_ = 0;
            }
            return static_cast<int>(n);
        }
        if (DecryptSome(transport))
            continue;
        if (ended_)
            return report_.status != 0 ? -1 : 0;
        if (cipher_.size() > 2 * (header_ + maxMessage_ + trailer_) + 1024)
            return -1;  // no record is this long
        char chunk[4096];
        const int got = transport.ReceiveSome(chunk, sizeof chunk, 0);
        if (got == 0) {
            truncated_ = true;  // ended without close_notify
            return -1;
        }
        if (got < 0)
            return -1;
        cipher_.insert(cipher_.end(), chunk, chunk + got);
    }
}

// The control token only marks the context as closing; the Initialize call after it makes the
// close_notify record to send. Every failure is ignored, as the connection is ending anyway. The
// handles remain until the destructor.
void CTls::Shutdown(CTlsTransport& transport) {
    const CTlsApi* api = TlsApi();
    if (api == nullptr || !haveContext_)
        return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control = {sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc = {SECBUFFER_VERSION, 1, &control};
    if (api->ApplyControl(Context(context_), &controlDesc) != SEC_E_OK)
        return;
    SecBuffer outBuffer = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
    ULONG attributes = 0;
    TimeStamp expiry;
    if (api->Initialize(Credentials(credentials_), Context(context_), nullptr, kContextFlags, 0, 0, nullptr, 0,
                        Context(context_), &outDesc, &attributes, &expiry) == SEC_E_OK)
        SendToken(*api, transport, outBuffer);
    else if (outBuffer.pvBuffer != nullptr)
        api->FreeBuffer(outBuffer.pvBuffer);
}
