#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// TLS on a connected socket through Windows' own Schannel (SSPI, from
// SECUR32.DLL in the system folder): the handshake on the window thread,
// bounded and answering its messages, then every byte sent encrypted and
// every byte received decrypted, in the same blocks as without TLS. TLS 1.3
// and 1.2 where Windows has Schannel's newer credentials, else TLS 1.2;
// nothing older. The server's certificate is left to CheckServer, which
// asks the system's chain and its SSL policy for the configured name.

// How a connection carries its bytes: the socket calls of the connection.
class CTlsTransport {
public:
    // Sends all of data; false on a failure.
    virtual bool SendAll(const char* data, size_t length) = 0;
    // Receives some bytes into out: with limitMs 0 as a receive of the
    // connection (its own time-out), else within limitMs while the window
    // answers. Returns the count, 0 at the end, -1 on a failure or past the
    // limit.
    virtual int ReceiveSome(char* out, int capacity, uint32_t limitMs) = 0;

protected:
    ~CTlsTransport() {}
};

class CTls {
public:
    enum Result {
        TLS_OK,
        TLS_FAILED,      // no secure connection: the handshake failed, or the server speaks no TLS (code 21)
        TLS_TIMED_OUT,   // the handshake did not end within its limit
        TLS_UNTRUSTED,   // the server's certificate is not trusted for the name (code 22)
    };
    // What the log's tls line tells.
    struct Report {
        std::string protocol = "none";
        const char* credentials = "none";  // which kind Schannel took: sch_credentials, schannel_cred
        std::string cipher;
        std::string subject, issuer, notBefore, notAfter, sha256;
        uint32_t chainStatus = 0;
        uint32_t policyStatus = 0;
        long status = 0;  // the last SECURITY_STATUS that failed, 0 when none did
        uint32_t handshakeMs = 0;
    };

    CTls() {}
    ~CTls();
    CTls(const CTls&) = delete;
    CTls& operator=(const CTls&) = delete;

    // host: the name sent to the server (SNI) and the one its certificate
    // must carry.
    Result Handshake(CTlsTransport& transport, const std::string& host, uint32_t limitMs);
    // The server's certificate: its chain by the system (the machine's and
    // the user's roots count; revocation as Windows knows it, within
    // limitMs), and the SSL policy for host.
    Result CheckServer(const std::string& host, uint32_t limitMs);

    // Encrypts and sends; false on a failure.
    bool Send(CTlsTransport& transport, const char* data, size_t length);
    // Up to capacity decrypted bytes: the count, 0 at the server's
    // close_notify, -1 on a failure (Truncated() when the connection ended
    // without close_notify, a body cut short by whoever is on the path).
    int Receive(CTlsTransport& transport, char* out, int capacity);
    bool Truncated() const { return truncated_; }
    // A close_notify to the server, quietly.
    void Shutdown(CTlsTransport& transport);

    const Report& GetReport() const { return report_; }

private:
    bool DecryptSome(CTlsTransport& transport);
    bool TakePostHandshake(CTlsTransport& transport);
    void Reset();

    uintptr_t credentials_[2] = {0, 0};
    uintptr_t context_[2] = {0, 0};
    bool haveCredentials_ = false;
    bool haveContext_ = false;
    bool ended_ = false;
    bool truncated_ = false;
    bool tls13_ = false;
    std::string host_;
    uint32_t header_ = 0, trailer_ = 0, maxMessage_ = 0;
    std::vector<char> cipher_;  // received, not yet decrypted
    std::vector<char> plain_;   // decrypted, not yet handed out
    size_t plainAt_ = 0;
    Report report_;
};
