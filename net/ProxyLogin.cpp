#include "net/ProxyLogin.h"

#include <windows.h>

#include <vector>

#include "core/Log.h"
#include "net/ProxyAuth.h"
#include "net/ProxyCredential.h"

CProxyLogin::~CProxyLogin() {
    if (!basic_.empty())
        SecureZeroMemory(&basic_[0], basic_.size());
}

bool CProxyLogin::Choose(uint32_t offered, const std::string& host, int32_t port) {
    host_ = host;
    port_ = port;
    offered_ = offered;
    // A stronger scheme that cannot start (no ticket for Negotiate, no
    // such package) gives way to the next the proxy offers.
    for (const uint32_t scheme : {PROXY_SCHEME_NEGOTIATE, PROXY_SCHEME_NTLM}) {
        if ((offered & scheme) == 0)
            continue;
        std::unique_ptr<CSspiLogin> sspi(new CSspiLogin);
        if (sspi->Begin(scheme, host, &token_)) {
            sspi_ = std::move(sspi);
            scheme_ = scheme;
            credential_ = "logged_on_user";
            return true;
        }
        sspiStatus_ = sspi->Status();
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

int32_t CProxyLogin::LogIn(CHttpGet* download) {
    tried_ = true;
    if (scheme_ == PROXY_SCHEME_BASIC) {
        rounds_ = 1;
        download->SetProxyAuthorization(basic_);
        return 0;
    }
    std::string token = token_;
    std::vector<std::string> challenges;
    std::string challenge;
    for (;;) {
        ++rounds_;
        const std::string authorization = TokenAuthorization(scheme_, token);
        if (!token.empty())
            SecureZeroMemory(&token[0], token.size());
        if (sspi_->Complete()) {
            download->SetProxyAuthorization(authorization);  // the ordinary request carries the last token
            return 0;
        }
        if (rounds_ >= MAX_ROUNDS)
            return Fail(HTTP_ERR_PROXY_AUTH);
        switch (download->ExchangeLoginRound(authorization, &challenges)) {
        case CHttpGet::LOGIN_ANSWERED:
            return 0;  // the proxy let the round through: that is the download's answer
        case CHttpGet::LOGIN_TOO_SLOW:
            return Fail(HTTP_ERR_STALLED);
        case CHttpGet::LOGIN_CLOSED:
            return Fail(HTTP_ERR_PROXY_AUTH);
        case CHttpGet::LOGIN_CHALLENGED:
            break;
        }
        // A 407 without the scheme's token refuses what was sent.
        if (!ChallengeToken(challenges, scheme_, &challenge))
            return Fail(HTTP_ERR_PROXY_AUTH);
        const bool made = sspi_->Next(challenge, &token);
        SecureZeroMemory(&challenge[0], challenge.size());
        if (!made) {
            sspiStatus_ = sspi_->Status();
            return Fail(HTTP_ERR_PROXY_AUTH);
        }
    }
}

void CProxyLogin::WriteLogLine() const {
    const char* used = scheme_ == PROXY_SCHEME_NEGOTIATE ? "Negotiate"
                       : scheme_ == PROXY_SCHEME_NTLM    ? "NTLM"
                       : scheme_ == PROXY_SCHEME_BASIC   ? "Basic"
                                                         : "none";
    CLogLine line = LogLine("proxy_login");
    line.Text("proxy", (host_ + ":" + std::to_string(port_)).c_str())
        .Text("offered", ProxySchemesText(offered_).c_str())
        .Text("used", used)
        .Text("credential", credential_.empty() ? "none" : credential_.c_str())
        .Number("rounds", rounds_);
    if (sspiStatus_ != 0)
        line.Hex("sspi_status", static_cast<uint32_t>(sspiStatus_));
    if (tried_)
        line.Number("code", code_);
    WriteLog(line);
}
