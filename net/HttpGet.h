#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Thread.h"
#include "net/Http.h"
#include "net/HttpResponse.h"
#include "net/PartFile.h"
#include "net/StallClock.h"

// Notifications of a download, sent synchronously to its notify window.
// What each says is also kept in the download (TakeNews): any program on
// the desktop can send or post these numbers, so the window's owner reads
// what happened from there, never from the message.
#define WM_HTTPGET_FAILED (WM_USER + 50)  // wParam: code; lParam: null or the download
#define WM_HTTPGET_DATA (WM_USER + 51)    // wParam: raw block length; lParam: the download
#define WM_HTTPGET_DONE (WM_USER + 52)    // wParam: 0; lParam: the download

// What a download's worker has told its window and the window has not yet
// taken: a block counted, and the end (at most one of each at a time: the
// worker waits for Resume after a block, and ends once).
struct DownloadNews {
    bool data = false;
    int32_t dataBytes = 0;
    UINT end = 0;            // WM_HTTPGET_DONE or WM_HTTPGET_FAILED; 0: not ended
    int32_t code = 0;        // the failure's
    bool withObject = true;  // false: the failure's message carried no download
};

class CHttpGet;

class CHttpGetThread final : public CThread {
public:
    explicit CHttpGetThread(CHttpGet* owner_) : owner(owner_) {}
    void Run() override;

    CHttpGet* owner;
};

// Downloads one file with one HTTP/1.1 GET: the worker receives block by
// block into "<target>.tmp", decodes each block at once into "<target>.part"
// (where a folder holds such a name, "<target>.<1-9>.tmp" or ".part")
// and tells the window of each block. The first block that shows a failure
// ends the download; a body that is whole by its framing, or the end of the
// connection, completes it, and only then the part file becomes the target.
// Both files are the download's own, made new whatever lay under their
// names, and go when it ends (or the process does): only the target stays.
// With a stall limit (SetLimits), a response that brings fewer than 1024
// bytes in any such time, without ending, fails with 18: when the limit
// passes without a byte, or at the first block behind it. The limits' time
// rules can ask more, with the same code: the whole response within the
// limit, or a least average rate from one limit on (net/StallClock.h).
// The object must outlive its worker thread (net/DownloadRelease.h).
class CHttpGet final : public CHttp {
public:
    enum { PATH_SIZE = 256, REQUEST_SIZE = 2048 };
    // What a complete body must be for the target to receive it.
    enum BodySize {
        BODY_AT_MOST,  // up to maxBodyBytes
        BODY_EXACTLY,  // exactly maxBodyBytes; any other completes without a target
    };

    explicit CHttpGet(HWND notifyWindow_);
    ~CHttpGet();

    // maxBodyBytes: the largest decoded body the target may receive; a
    // response past it (or past its allowance on the wire) fails with 16.
    // With BODY_EXACTLY a shorter body completes (totalBytes tells its size)
    // but never appears under the target's name.
    void Get(const char* path, const char* targetFile, int32_t kind_, int32_t maxBodyBytes,
             BodySize sizeRule = BODY_AT_MOST);
    void Resume();
    // The worker's receive of the next block, waiting no longer than the
    // time rules allow.
    char* ReceiveNext(int32_t& count);
    // The server name and port given to the connection name a proxy, which
    // is asked for the path on host and port: the request line carries the
    // whole URL and the Host field that server. Before Connect.
    void SetProxyFor(const char* host, int32_t port);
    // The Proxy-Authorization field's value for the request through a
    // proxy ("Basic ..."); empty: none. Before Get.
    void SetProxyAuthorization(const std::string& value);
    bool LogsInToProxy() const { return !proxyAuthorization_.empty() || loginRounds_ > 0; }

    // One round of a login to the proxy (CHttp::ExchangeRound), after
    // Connect and before Get: the download's request with the
    // Proxy-Authorization field authorization, asking the proxy to keep the
    // connection (Proxy-Connection: keep-alive where Get's says Connection:
    // close). Any answer but a 407 is the download's, and Get sends nothing.
    LoginRound ExchangeLoginRound(const std::string& authorization, std::vector<std::string>* challenges);
    // What the proxy's last answer offered to log in with (its
    // Proxy-Authenticate fields), and the path asked for: on the window
    // thread once the download has ended.
    const std::vector<std::string>& ProxyChallenges() const { return decoder_.ProxyChallenges(); }
    const char* RequestPath() const { return requestPath_; }

    // On the window thread: what the worker has told since it was last
    // taken, taken once; empty when nothing new was told (a message that
    // the worker did not send).
    DownloadNews TakeNews();
    bool HasNews() const { return news_.load() != 0; }

    void OnData(const char* buffer, int32_t length);
    void OnComplete();
    void OnReceiveError(int32_t code);
    // A failure found in the response, in writing, or on the worker: the
    // message carries the object.
    void OnFailure(int32_t code);
    // The worker's: a rule of the stall limit failed (code 18); which one
    // goes into the log.
    void OnStalled();

    // The path that the log names, before Get (which sets it too): a
    // download whose connection fails is told by it as well.
    void SetRequestPath(const char* path);
    // Writes the "download" line of the log: what was asked, what came and
    // how it ended. On the window thread, when the download has ended (in
    // the handler of its last notification, or where starting it failed).
    void LogEnd(int32_t code, const char* text) const;
    // In place of that line for a proxy's 407 that a login answers: the
    // "proxy_challenge" line, which is no failure.
    void LogChallenge() const;
    // The same line for a download that could not even be made.
    static void LogNotMade(const char* path, int32_t code);
    // The body bytes decoded so far (kept or not): read on the window
    // thread once the download has ended.
    uint64_t BodyBytes() const { return decoder_.BodyBytes(); }
    // The answer's status and its Location field (net/HttpResponse.h): on
    // the window thread once the download has ended.
    int32_t StatusCode() const { return decoder_.StatusCode(); }
    const std::string& Location() const { return decoder_.Location(); }

    // Who writes what. Before the worker starts (in Get) and after it has
    // ended (the handler of its last notification), everything here is the
    // window thread's alone. While it runs, the worker writes the files,
    // the decoder, the stall clock and the values for the log, all before
    // it tells the end; the window thread reads them only once it has taken
    // that news (TakeNews: news_'s release by the worker and acquire by the
    // window order the writes before the reads). The news itself is the one
    // thing both touch while the worker runs, by the rule written there. The members set in Get (the kind, the paths,
    // the limits, the login) are read by the worker and written by no one
    // after it starts.
    int32_t kind;
    CPartFile tempFile;  // the raw response; never kept; the worker's while it runs
    int32_t totalBytes;  // set by the worker before its last notification
    HWND notifyWindow;
    char targetPath[PATH_SIZE];
    char tempPath[PATH_SIZE];
    CHttpGetThread* receiverThread;
    char partPath[PATH_SIZE];

private:
    // The request for path, with the login field when authorization is
    // not empty; false when it does not fit REQUEST_SIZE (the login aside).
    bool FormatRequest(const char* path, const std::string& authorization, bool keepAlive,
                       std::string* out) const;
    bool CreateWorkingFile(CPartFile* file, char* path, const char* ending);
    // The worker's: keeps what a notification says, then sends it.
    void Tell(UINT message, int32_t value, bool withObject);
    void EndReceiving();
    void NoteEnd();

    // What the worker has told: written by the worker (the values, then
    // the bit in news_ with release), taken by the window thread (news_
    // exchanged with acquire, then the values).
    enum { NEWS_DATA = 1, NEWS_END = 2 };
    std::atomic<uint32_t> news_{0};
    int32_t newsBytes_ = 0;
    UINT newsEnd_ = 0;
    int32_t newsCode_ = 0;
    bool newsWithObject_ = true;

    CPartFile partFile_;
    CHttpResponseDecoder decoder_;
    BodySize sizeRule_;
    uint64_t maxBodyBytes_;
    CStallClock stall_;
    CStallClock::Rule stallRule_ = CStallClock::RULE_NONE;  // set by the worker before its last notification
    uint64_t stallRate_ = 0;
    std::string originHost_;  // the server behind a proxy
    std::string proxyAuthorization_;
    int loginRounds_ = 0;
    // The start of the answer that a login's round received instead of a
    // 407: the worker's first block.
    std::string answerBegun_;
    bool answerBegunTaken_ = false;
    int32_t originPort_;
    // For the log; the worker sets them before its last notification. The
    // time runs from the download's making, so it takes in the connection.
    char requestPath_[PATH_SIZE];
    uint64_t rawBytes_;
    DWORD startTick_;
    DWORD endTick_;
    bool ended_;
};
