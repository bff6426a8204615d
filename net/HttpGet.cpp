#include "net/HttpGet.h"

#include <cstring>
#include <new>

#include "core/Exceptions.h"
#include "core/FreshFile.h"
#include "core/Log.h"
#include "net/ProxyList.h"

namespace {

const char kRequestFormat[] =
    "GET %s HTTP/1.1\r\n"
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-excel, "
    "application/msword, application/x-shockwave-flash, application/x-gsarcade-launch, *\r\n"
    "Accept-Language: en-us\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.0.3705; .NET CLR 1.1.4322)\r\n"
    "%s"
    "Connection: close\r\n\r\n";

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
            owner->OnFailure(HTTP_ERR_STALLED);  // nothing at all within the limit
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
    const bool viaProxy = NamesProxy();
    const std::string url = viaProxy ? HttpUrl(originHost_, originPort_, path) : std::string();
    const std::string origin = viaProxy ? HostAndPort(originHost_, originPort_) : std::string();
    // Through a proxy that wants a login, its answer follows the Host line;
    // it never goes straight to the server.
    std::string login = viaProxy && !proxyAuthorization_.empty()
                            ? "Proxy-Authorization: " + proxyAuthorization_ + "\r\n"
                            : std::string();
    char hostLine[1024];
    const int hostLength = std::snprintf(hostLine, sizeof hostLine, "Host: %s\r\n%s",
                                         viaProxy ? origin.c_str() : OfficialHostName(), login.c_str());
    char request[REQUEST_SIZE];
    // A login in the request is the user's secret: no copy of it stays
    // behind on the stack or the heap, however this ends.
    struct CScrub {
        std::string& login;
        char* hostLine;
        size_t hostSize;
        char* request;
        size_t requestSize;
        ~CScrub() {
            if (!login.empty())
                SecureZeroMemory(&login[0], login.size());
            SecureZeroMemory(hostLine, hostSize);
            SecureZeroMemory(request, requestSize);
        }
    } scrub{login, hostLine, sizeof hostLine, request, sizeof request};
    const int requestLength =
        std::snprintf(request, sizeof request, kRequestFormat, viaProxy ? url.c_str() : path, hostLine);
    if (hostLength < 0 || hostLength >= static_cast<int>(sizeof hostLine) || requestLength < 0 ||
        requestLength >= static_cast<int>(sizeof request))
        throw EHttpGetException(HTTPGET_ERR_REQUEST_SIZE, HttpGetErrorText(HTTPGET_ERR_REQUEST_SIZE), 0);
    if (std::strlen(targetFile) + 5 >= sizeof partPath)
        throw EHttpGetException(HTTPGET_ERR_TARGET_NAME, HttpGetErrorText(HTTPGET_ERR_TARGET_NAME), 0);

    try {
        Send(request);
    } catch (const EHttpException& e) {
        throw EHttpException(e.code, e.message, e.value);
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

    stall_.Start(GetTickCount(), WaitLimit(), wholeWithinLimit_, minRate_);
    receiverThread = new CHttpGetThread(this);
    try {
        // Not Start(), which discards its error: a worker that never came
        // to be must fail the download rather than leave it waiting.
        receiverThread->SetState(TS_START);
    } catch (const EThreadException& e) {
        tempFile.Discard();
        partFile_.Discard();
        DisconnectQuietly();
        throw EHttpGetException(e.code, e.message, 0);
    }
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

void CHttpGet::SetTimeRules(bool wholeWithinLimit, uint32_t minRate) {
    wholeWithinLimit_ = wholeWithinLimit;
    minRate_ = minRate;
}

char* CHttpGet::ReceiveNext(int32_t& count) {
    // Each receive waits no longer than the clock allows: a rule that would
    // fail in the meantime fails when the wait ends. The bound is measured
    // from the last block counted (the receive follows it after no more
    // than the window's handling of that block), so that a download that
    // keeps coming in whole blocks keeps the same bound and the socket's
    // time-out is not set again for every block.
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
    // A proxy that wants a login says so with 407; from the server itself
    // that is an error status like any other.
    if (rc == HTTP_ERR_STATUS && NamesProxy() && decoder_.StatusCode() == 407)
        rc = HTTP_ERR_PROXY_AUTH;
    SendMessageA(notifyWindow, WM_HTTPGET_DATA, static_cast<WPARAM>(length), reinterpret_cast<LPARAM>(this));
    if (rc != 0)
        OnFailure(rc);
    else if (decoder_.Complete())
        OnComplete();  // no need to wait for the server to close
    else if (stall_.Failed(GetTickCount()))
        OnFailure(HTTP_ERR_STALLED);  // it comes, but too slowly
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
        SendMessageA(notifyWindow, WM_HTTPGET_FAILED, static_cast<WPARAM>(e.code), reinterpret_cast<LPARAM>(this));
        return;
    }
    SendMessageA(notifyWindow, WM_HTTPGET_FAILED, static_cast<WPARAM>(code), 0);
}

void CHttpGet::OnFailure(int32_t code) {
    NoteEnd();
    EndReceiving();
    tempFile.Discard();
    partFile_.Discard();
    totalBytes = 0;
    SendMessageA(notifyWindow, WM_HTTPGET_FAILED, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(this));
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
        OnFailure(HTTP_ERR_WRITE);
        return;
    }
    // The limit given to Get keeps the body within 32 bits.
    totalBytes = static_cast<int32_t>(decoder_.BodyBytes());
    NoteEnd();
    SendMessageA(notifyWindow, WM_HTTPGET_DONE, 0, reinterpret_cast<LPARAM>(this));
}

void CHttpGet::SetRequestPath(const char* path) {
    std::snprintf(requestPath_, sizeof requestPath_, "%s", path);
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
    WriteLog(line);
}
