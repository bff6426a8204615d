#include "proxy/ProxyLogin.h"

#include <windows.h>

#include <new>
#include <vector>

#include "core/Log.h"
#include "core/Waiting.h"
#include "proxy/ProxyAuth.h"
#include "proxy/ProxyCredential.h"
#include "proxy/SspiLogin.h"

namespace {

void Scrub(std::string* secret) {
    if (!secret->empty())
        SecureZeroMemory(&(*secret)[0], secret->size());
}

}  // namespace

// One step of the package on a thread of its own: the first token, or the
// answer to a challenge. A step that is given up on goes on alone with
// what it holds.
class CSspiStepWork : public CBackgroundWork {
public:
    void Run() override { made = first ? login.Begin(scheme, host, &token) : login.Next(challenge, &token); }

    CSspiLogin login;
    uint32_t scheme = 0;
    std::string host;
    bool first = true;
    std::string challenge;
    std::string token;
    bool made = false;

private:
    ~CSspiStepWork() override {
        Scrub(&token);
        Scrub(&challenge);
    }
};

CProxyLogin::~CProxyLogin() {
    Scrub(&basic_);
    if (sspi_ != nullptr)
        sspi_->Release();
}

bool CProxyLogin::Choose(uint32_t offered, const std::string& host, int32_t port, uint32_t waitMs) {
    host_ = host;
    port_ = port;
    offered_ = offered;
    waitMs_ = waitMs;
    // A stronger scheme that cannot start (no ticket for Negotiate, no
    // such package) gives way to the next the proxy offers.
    for (const uint32_t scheme : {PROXY_SCHEME_NEGOTIATE, PROXY_SCHEME_NTLM}) {
        if ((offered & scheme) == 0)
            continue;
        CSspiStepWork* work = new (std::nothrow) CSspiStepWork;
        if (work == nullptr)
            break;
        work->scheme = scheme;
        work->host = host;
        const bool done = RunAnswering(work, waitMs) == WAIT_END_DONE;
        if (done && work->made) {
            sspi_ = work;
            scheme_ = scheme;
            credential_ = "logged_on_user";
            return true;
        }
        if (done)
            sspiStatus_ = work->login.Status();
        else
            sspiTimedOut_ = true;
        work->Release();
    }
    if ((offered & PROXY_SCHEME_BASIC) != 0) {
        std::string user, password, target;
        if (ReadStoredProxyCredential(host, port, &user, &password, &target)) {
            basic_ = BasicAuthorization(user, password);
            SecureZeroMemory(&password[0], password.size());
            scheme_ = PROXY_SCHEME_BASIC;
            credential_ = target;
            sspiStatus_ = 0;
            return true;
        }
        credential_ = "none_stored";
    }
    return false;
}

bool CProxyLogin::IsFor(const CHttpGet& download) const {
    return download.NamesProxy() && download.serverName == host_ && download.port == port_;
}

int32_t CProxyLogin::Fail(int32_t code) {
    code_ = code;
    return code;
}

int32_t CProxyLogin::LogIn(CHttpGet* download) { return Rounds(download, download); }

int32_t CProxyLogin::LogInToTunnel(CHttp* connection) { return Rounds(connection, nullptr); }

int32_t CProxyLogin::Rounds(CHttp* connection, CHttpGet* download) {
    tried_ = true;
    std::vector<std::string> challenges;
    const auto exchange = [&](const std::string& authorization) {
        return download != nullptr ? download->ExchangeLoginRound(authorization, &challenges)
                                   : connection->ExchangeTunnelRound(authorization, &challenges);
    };
    // The CONNECT with Basic's field or the last token: the proxy's answer
    // to it ends the login.
    const auto last = [&](const std::string& authorization) {
        switch (exchange(authorization)) {
        case CHttp::LOGIN_ANSWERED:
            return 0;
        case CHttp::LOGIN_TOO_SLOW:
            return Fail(HTTP_ERR_STALLED);
        default:
            return Fail(HTTP_ERR_PROXY_AUTH);
        }
    };
    if (scheme_ == PROXY_SCHEME_BASIC) {
        rounds_ = 1;
        if (download == nullptr)
            return last(basic_);
        download->SetProxyAuthorization(basic_);
        return 0;
    }
    for (;;) {
        ++rounds_;
        std::string authorization = TokenAuthorization(scheme_, sspi_->token);
        Scrub(&sspi_->token);
        if (sspi_->login.Complete()) {
            int32_t code = 0;
            if (download == nullptr)
                code = last(authorization);
            else
                download->SetProxyAuthorization(authorization);  // the ordinary request carries the last token
            Scrub(&authorization);
            return code;
        }
        if (rounds_ >= MAX_ROUNDS) {
            Scrub(&authorization);
            return Fail(HTTP_ERR_PROXY_AUTH);
        }
        const CHttp::LoginRound round = exchange(authorization);
        Scrub(&authorization);
        switch (round) {
        case CHttp::LOGIN_ANSWERED:
            return 0;  // the proxy let the round through: that is the download's answer
        case CHttp::LOGIN_TOO_SLOW:
            return Fail(HTTP_ERR_STALLED);
        case CHttp::LOGIN_CLOSED:
            return Fail(HTTP_ERR_PROXY_AUTH);
        case CHttp::LOGIN_CHALLENGED:
            break;
        }
        // A 407 without the scheme's token refuses what was sent; one whose
        // field was cut is not read at all.
        bool cut = false;
        if (!ChallengeToken(challenges, scheme_, &sspi_->challenge, &cut)) {
            challengeCut_ = cut;
            return Fail(HTTP_ERR_PROXY_AUTH);
        }
        sspi_->first = false;
        if (RunAnswering(sspi_, waitMs_) != WAIT_END_DONE) {
            // The step goes on alone, holding its own reference.
            sspiTimedOut_ = true;
            sspi_->Release();
            sspi_ = nullptr;
            return Fail(HTTP_ERR_STALLED);
        }
        Scrub(&sspi_->challenge);
        if (!sspi_->made) {
            sspiStatus_ = sspi_->login.Status();
            return Fail(HTTP_ERR_PROXY_AUTH);
        }
    }
}

void CProxyLogin::WriteLogLine(const char* verdict) const {
    CLogLine line = LogLine("proxy_login");
    line.Text("proxy", (host_ + ":" + std::to_string(port_)).c_str())
        .Text("offered", ProxySchemesText(offered_).c_str())
        .Text("used", scheme_ != 0 ? ProxySchemesText(scheme_).c_str() : "none")
        .Text("credential", credential_.empty() ? "none" : credential_.c_str())
        .Number("rounds", rounds_);
    if (sspiStatus_ != 0)
        line.Hex("sspi_status", static_cast<uint32_t>(sspiStatus_));
    if (sspiTimedOut_)
        line.Text("sspi_wait", "timed_out");
    if (challengeCut_)
        line.Text("challenge", "cut");
    if (tried_)
        line.Number("code", code_);
    if (verdict != nullptr)
        line.Text("verdict", verdict);
    WriteLog(line);
}
