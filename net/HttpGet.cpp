#include "net/HttpGet.h"

#include <cstring>
#include <new>

#include "core/Exceptions.h"
#include "core/FreshFile.h"
#include "core/Log.h"
#include "net/Url.h"

namespace {

const char kRequestHead[] =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-excel, "
    "application/msword, application/x-shockwave-flash, application/x-gsarcade-launch, *\r\n"
    "Accept-Language: en-us\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.0.3705; .NET CLR 1.1.4322)\r\n";

}  // namespace

void CHttpGetThread::Run() {
    // Nothing may leave the worker: a lack of memory (the decoder's header
    // buffer) or anything else becomes a failure of the download.
    try {
        int32_t count = 0;
        char* block = nullptr;
        try {
            block = owner->ReceiveNext(count);
        } catch (const EBaseException& e) {
            owner->OnReceiveError(e.code);
            return;
        }
        if (count < 0 && owner->ReceiveTimedOut())
            owner->OnStalled();  // nothing within what the rules allow
        else if (count < 0 && owner->ReceiveEndedEarly())
            owner->OnFailure(HTTP_ERR_ENDED_EARLY);  // TLS closed without close_notify: never whole
        else if (count < 0)
            owner->OnReceiveError(HTTP_ERR_RECEIVE);
        else if (count == 0)
            owner->OnComplete();
        else
            owner->OnData(block, count);
    } catch (const std::bad_alloc&) {
        owner->OnFailure(HTTP_ERR_NO_MEMORY);
    } catch (...) {
        owner->OnFailure(HTTP_ERR_UNEXPECTED);
    }
}

CHttpGet::CHttpGet(HWND notifyWindow_)
    : kind(0), totalBytes(0), notifyWindow(notifyWindow_), receiverThread(nullptr),
      decoder_(partFile_), sizeRule_(BODY_AT_MOST), maxBodyBytes_(0), originPort_(0), rawBytes_(0),
      startTick_(GetTickCount()), endTick_(0), ended_(false) {
    requestPath_[0] = '\0';
    targetPath[0] = '\0';
    tempPath[0] = '\0';
    partPath[0] = '\0';
}

CHttpGet::~CHttpGet() {
    if (!proxyAuthorization_.empty())
        SecureZeroMemory(&proxyAuthorization_[0], proxyAuthorization_.size());
    delete receiverThread;
}

void CHttpGet::Get(const char* path, const char* targetFile, int32_t kind_, int32_t maxBodyBytes,
                   BodySize sizeRule) {
    kind = kind_;
    SetRequestPath(path);
    RemoveFileEntry(targetFile);

    // Straight to the server, the path and the name its address resolved
    // to; through a proxy, the whole URL and the server as configured.
    // Through a proxy that wants a login, its answer follows the Host line;
    // it never goes straight to the server. A request whose answer a
    // login's last round already received is not sent again.
    CScrubbed request;
    if (!FormatRequest(path, NamesProxy() ? proxyAuthorization_ : std::string(), false, &request.text))
        throw EHttpGetException(HTTPGET_ERR_REQUEST_SIZE, HttpGetErrorText(HTTPGET_ERR_REQUEST_SIZE), 0);
    if (std::strlen(targetFile) + 5 >= sizeof partPath)
        throw EHttpGetException(HTTPGET_ERR_TARGET_NAME, HttpGetErrorText(HTTPGET_ERR_TARGET_NAME), 0);

    if (answerBegun_.empty()) {
        // Kept as it is: whatever the send throws leaves Get as the
        // connection's failure (EHttpException, sliced so), never as one of
        // the download's own (EHttpGetException), which the sequence tells
        // apart by its type.
        try {
            Send(request.text.c_str());
        } catch (const EHttpException& e) {
            throw EHttpException(e.code, e.message, e.value);
        }
    }

    std::strcpy(targetPath, targetFile);
    maxBodyBytes_ = maxBodyBytes > 0 ? static_cast<uint64_t>(maxBodyBytes) : 0;
    sizeRule_ = sizeRule;
    decoder_.SetBodyLimit(maxBodyBytes_);

    if (!CreateWorkingFile(&tempFile, tempPath, "tmp") || !CreateWorkingFile(&partFile_, partPath, "part")) {
        tempFile.Discard();
        DisconnectQuietly();
        throw EHttpGetException(HTTPGET_ERR_OUTPUT_FILE, HttpGetErrorText(HTTPGET_ERR_OUTPUT_FILE), 0);
    }

    stall_.Start(GetTickCount(), Limits().stallMs, Limits().wholeWithinStall, Limits().minRate);
    receiverThread = new CHttpGetThread(this);
    try {
        // Not Start(), which discards its error: a worker that never came
        // to be must fail the download rather than leave it waiting.
        receiverThread->SetState(TS_START);
    } catch (const EThreadException& e) {
        tempFile.Discard();
        partFile_.Discard();
        DisconnectQuietly();
        throw EHttpGetException(HTTPGET_ERR_WORKER, HttpGetErrorText(HTTPGET_ERR_WORKER), e.code);
    }
}

bool CHttpGet::FormatRequest(const char* path, const std::string& authorization, bool keepAlive,
                             std::string* out) const {
    // Through a tunnel the request goes as to the server itself.
    const bool viaProxy = NamesProxy() && !Tunnels();
    const std::string target = viaProxy ? HttpUrl(originHost_, originPort_, path) : std::string(path);
    // In TLS the name configured (the one the certificate carries, and by
    // which a CDN picks the site); in plain HTTP the resolver's official name.
    const std::string host = viaProxy             ? HostAndPort(originHost_, originPort_)
                             : !TlsHost().empty() ? TlsHost()
                                                  : std::string(OfficialHostName());
    const std::string head = "GET " + target + " HTTP/1.1\r\n" + kRequestHead + "Host: " + host + "\r\n";
    const char* tail = keepAlive ? "Proxy-Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    const size_t tailLength = std::strlen(tail);
    if (head.size() + tailLength >= REQUEST_SIZE || authorization.size() > MAX_LOGIN_BYTES)
        return false;
    // Made in one piece, so that no copy of a login is left behind by the
    // string's growing.
    static const char kLoginField[] = "Proxy-Authorization: ";
    out->clear();
    out->reserve(head.size() + sizeof kLoginField + authorization.size() + 2 + tailLength);
    out->append(head);
    if (!authorization.empty())
        out->append(kLoginField).append(authorization).append("\r\n");
    out->append(tail);
    return true;
}

CHttp::LoginRound CHttpGet::ExchangeLoginRound(const std::string& authorization,
                                               std::vector<std::string>* challenges) {
    ++loginRounds_;
    CScrubbed request;
    if (!FormatRequest(requestPath_, authorization, true, &request.text))
        return LOGIN_CLOSED;
    RoundAnswer answer;
    const LoginRound round = ExchangeRound(request.text, Limits().RoundBound(), &answer);
    if (round == LOGIN_CHALLENGED)
        challenges->swap(answer.challenges);
    if (round == LOGIN_ANSWERED)
        answerBegun_ = answer.begun;  // the download's own decoder gives its verdict on it
    return round;
}

// "<target>.<ending>", or where a folder (or a link to one) holds that
// name, which the updater neither removes nor writes into, the first of
// "<target>.1.<ending>" to "<target>.9.<ending>" that is not one.
bool CHttpGet::CreateWorkingFile(CPartFile* file, char* path, const char* ending) {
    for (int k = 0; k <= 9; ++k) {
        const int n = k == 0 ? std::snprintf(path, PATH_SIZE, "%s.%s", targetPath, ending)
                             : std::snprintf(path, PATH_SIZE, "%s.%d.%s", targetPath, k, ending);
        if (n < 0 || n >= PATH_SIZE)
            return false;
        if (file->Create(path))
            return true;
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return false;
    }
    return false;
}

void CHttpGet::SetProxyAuthorization(const std::string& value) { proxyAuthorization_ = value; }

char* CHttpGet::ReceiveNext(int32_t& count) {
    // Each receive waits no longer than the clock allows: a rule that would
    // fail in the meantime fails when the wait ends. The bound is measured
    // from the last block counted (the receive follows it after no more
    // than the window's handling of that block), so that a download that
    // keeps coming in whole blocks keeps the same bound and the socket's
    // time-out is not set again for every block.
    if (!answerBegun_.empty() && !answerBegunTaken_) {
        answerBegunTaken_ = true;
        count = static_cast<int32_t>(answerBegun_.size());
        return &answerBegun_[0];
    }
    SetReceiveLimit(stall_.WaitBound(stall_.LastTick()));
    return Receive(count);
}

void CHttpGet::SetProxyFor(const char* host, int32_t port) {
    originHost_ = host;
    originPort_ = port;
    SetNamesProxy(true);
}

void CHttpGet::Resume() {
    if (receiverThread != nullptr)
        receiverThread->Resume();
}

void CHttpGet::OnData(const char* buffer, int32_t length) {
    // The raw block goes to the temporary file, then through the decoder
    // into the part file; the window counts it either way.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
    stall_.Received(static_cast<uint32_t>(length), GetTickCount());
    rawBytes_ += static_cast<uint64_t>(length);
    int32_t rc = 0;
    if (!tempFile.Write(bytes, static_cast<size_t>(length)))
        rc = HTTP_ERR_WRITE;
    else
        rc = decoder_.Feed(bytes, static_cast<size_t>(length));
    if (rc == HTTP_ERR_WRITE)
        NoteSystemError(GetLastError());  // the file's, before anything else can change it
    // A proxy that wants a login says so with 407; from the server itself
    // that is an error status like any other.
    if (rc == HTTP_ERR_STATUS && NamesProxy() && !Tunnels() && decoder_.StatusCode() == 407)
        rc = HTTP_ERR_PROXY_AUTH;
    Tell(WM_HTTPGET_DATA, length, true);
    if (rc != 0)
        OnFailure(rc);
    else if (decoder_.Complete())
        OnComplete();  // no need to wait for the server to close
    else if (stall_.Failed(GetTickCount()))
        OnStalled();  // it comes, but too slowly
}

// Ends receiving: no further Run, the connection closed.
void CHttpGet::EndReceiving() {
    receiverThread->Stop();
    DisconnectQuietly();
}

void CHttpGet::NoteEnd() {
    endTick_ = GetTickCount();
    ended_ = true;
}

void CHttpGet::OnReceiveError(int32_t code) {
    NoteEnd();
    tempFile.Discard();
    partFile_.Discard();
    receiverThread->Stop();
    try {
        Disconnect();
    } catch (const EBaseException& e) {
        Tell(WM_HTTPGET_FAILED, e.code, true);
        return;
    }
    Tell(WM_HTTPGET_FAILED, code, false);
}

void CHttpGet::OnFailure(int32_t code) {
    NoteEnd();
    EndReceiving();
    tempFile.Discard();
    partFile_.Discard();
    totalBytes = 0;
    Tell(WM_HTTPGET_FAILED, code, true);
}

void CHttpGet::OnComplete() {
    // Reached with the body whole by its framing, or when the connection
    // has ended: then the decoder still has to agree.
    const int32_t rc = decoder_.Finish();
    if (rc != 0) {
        OnFailure(rc);
        return;
    }
    EndReceiving();
    tempFile.Discard();
    // A body of the wrong size never takes the target's name, so nothing
    // unchecked lies there even for a moment.
    if (sizeRule_ == BODY_EXACTLY && decoder_.BodyBytes() != maxBodyBytes_)
        partFile_.Discard();
    else if (!partFile_.Commit(targetPath)) {
        NoteSystemError(GetLastError());
        OnFailure(HTTP_ERR_WRITE);
        return;
    }
    // The limit given to Get keeps the body within 32 bits.
    totalBytes = static_cast<int32_t>(decoder_.BodyBytes());
    NoteEnd();
    Tell(WM_HTTPGET_DONE, 0, true);
}

void CHttpGet::Tell(UINT message, int32_t value, bool withObject) {
    if (message == WM_HTTPGET_DATA) {
        newsBytes_ = value;
        news_.fetch_or(NEWS_DATA, std::memory_order_release);
    } else {
        newsEnd_ = message;
        newsCode_ = value;
        newsWithObject_ = withObject;
        news_.fetch_or(NEWS_END, std::memory_order_release);
    }
    SendMessageA(notifyWindow, message, static_cast<WPARAM>(value), withObject ? reinterpret_cast<LPARAM>(this) : 0);
}

DownloadNews CHttpGet::TakeNews() {
    DownloadNews news;
    const uint32_t told = news_.exchange(0, std::memory_order_acquire);
    if (told & NEWS_DATA) {
        news.data = true;
        news.dataBytes = newsBytes_;
    }
    if (told & NEWS_END) {
        news.end = newsEnd_;
        news.code = newsCode_;
        news.withObject = newsWithObject_;
    }
    return news;
}

void CHttpGet::SetRequestPath(const char* path) {
    std::snprintf(requestPath_, sizeof requestPath_, "%s", path);
}

void CHttpGet::LogNotMade(const char* path, int32_t code) {
    WriteLog(LogLine("download").Text("path", path).Number("code", code).Text("text", HttpErrorText(code)));
}

void CHttpGet::OnStalled() {
    // The wait ended at the bound that the first rule to fail set; one that
    // ended a moment early counts as the silence it waited out.
    const uint32_t now = GetTickCount();
    const CStallClock::Rule rule = stall_.FailedRule(now);
    stallRule_ = rule != CStallClock::RULE_NONE ? rule : CStallClock::RULE_SILENT;
    stallRate_ = stall_.Rate(now);
    // A wait past its bound, however the rule found it: the same error
    // whether the socket's wait ran out or a block came too late.
    NoteSystemError(WSAETIMEDOUT);
    OnFailure(HTTP_ERR_STALLED);
}

void CHttpGet::LogChallenge() const {
    const std::string& status = decoder_.StatusLine();
    WriteLog(LogLine("proxy_challenge")
                 .Text("path", requestPath_)
                 .Text("proxy", (serverName + ":" + std::to_string(port)).c_str())
                 .Text("status", status.data(), status.size())
                 .Number("ms", static_cast<int64_t>((ended_ ? endTick_ : GetTickCount()) - startTick_)));
}

void CHttpGet::LogEnd(int32_t code, const char* text) const {
    const std::string& status = decoder_.StatusLine();
    CLogLine line = LogLine("download");
    line.Text("path", requestPath_)
        .Text("status", status.data(), status.size())
        .Number("header_bytes", static_cast<int64_t>(decoder_.HeaderBytes()))
        .Text("framing", decoder_.FramingName())
        .Text("coding", decoder_.CodingName())
        .Number("raw_bytes", static_cast<int64_t>(rawBytes_))
        .Number("body_bytes", static_cast<int64_t>(decoder_.BodyBytes()))
        .Number("ms", static_cast<int64_t>((ended_ ? endTick_ : GetTickCount()) - startTick_))
        .Number("code", code);
    if (text != nullptr)
        line.Text("text", text);
    // Which of the stall limit's rules ended the download.
    if (code == HTTP_ERR_STALLED && stallRule_ != CStallClock::RULE_NONE) {
        line.Text("stall", CStallClock::RuleName(stallRule_));
        if (stallRule_ == CStallClock::RULE_BELOW_MIN_RATE)
            line.Number("rate", static_cast<int64_t>(stallRate_)).Number("min_rate", Limits().minRate);
    }
    if (code != 0 && SystemError() != 0)
        line.Number("error", SystemError());
    WriteLog(line);
}
