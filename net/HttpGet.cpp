#include "net/HttpGet.h"

#include <climits>
#include <cstring>
#include <vector>

#include "core/Exceptions.h"
#include "net/HttpResponse.h"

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

// Writes the decoded body to the target file and counts it.
class CFileSink : public IBodySink {
public:
    CFileSink(FILE* file, int32_t* total) : file_(file), total_(total) {}
    bool Write(const uint8_t* data, size_t length) override {
        if (length > static_cast<size_t>(INT32_MAX - *total_))
            return false;  // the count is 32 bits wide
        if (std::fwrite(data, 1, length, file_) != length)
            return false;
        *total_ += static_cast<int32_t>(length);
        return true;
    }

private:
    FILE* file_;
    int32_t* total_;
};

// Downloads released while their worker was still running; the thread timer
// deletes each once its worker has ended.
std::vector<CHttpGet*> g_pendingRelease;
UINT_PTR g_reaperTimer = 0;

void CALLBACK ReapEndedDownloads(HWND, UINT, UINT_PTR, DWORD) {
    for (size_t i = 0; i < g_pendingRelease.size();) {
        CHttpGet* download = g_pendingRelease[i];
        if (download->receiverThread->HasEnded()) {
            delete download;
            g_pendingRelease.erase(g_pendingRelease.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    if (g_pendingRelease.empty() && g_reaperTimer != 0) {
        KillTimer(nullptr, g_reaperTimer);
        g_reaperTimer = 0;
    }
}

}  // namespace

void CHttpGetThread::Run() {
    int32_t count = 0;
    char* block = nullptr;
    try {
        block = owner->Receive(count);
    } catch (const EBaseException& e) {
        owner->OnReceiveError(e.code);
        return;
    }
    if (count < 0)
        owner->OnReceiveError(HTTP_ERR_RECEIVE);
    else if (count == 0)
        owner->OnComplete();
    else
        owner->OnData(block, count);
}

CHttpGet::CHttpGet(HWND notifyWindow_)
    : kind(0), tempFile(nullptr), totalBytes(0), notifyWindow(notifyWindow_), receiverThread(nullptr) {
    targetPath[0] = '\0';
    tempPath[0] = '\0';
}

CHttpGet::~CHttpGet() {
    if (tempFile != nullptr)
        std::fclose(tempFile);
    delete receiverThread;
}

void CHttpGet::Release(CHttpGet* download) {
    if (download == nullptr)
        return;
    if (download->receiverThread == nullptr || download->receiverThread->HasEnded()) {
        delete download;
        return;
    }
    g_pendingRelease.push_back(download);
    if (g_reaperTimer == 0)
        g_reaperTimer = SetTimer(nullptr, 0, 10, &ReapEndedDownloads);
}

void CHttpGet::Get(const char* path, const char* targetFile, int32_t kind_) {
    kind = kind_;
    std::remove(targetFile);

    char hostLine[256];
    const int hostLength = std::snprintf(hostLine, sizeof hostLine, "Host: %s\r\n", OfficialHostName());
    char request[REQUEST_SIZE];
    const int requestLength = std::snprintf(request, sizeof request, kRequestFormat, path, hostLine);
    if (hostLength < 0 || hostLength >= static_cast<int>(sizeof hostLine) || requestLength < 0 ||
        requestLength >= static_cast<int>(sizeof request))
        throw EHttpGetException(1, "Request does not fit its buffer", 0);
    if (std::strlen(targetFile) + 4 >= sizeof tempPath)
        throw EHttpGetException(2, "Target file name is too long", 0);

    try {
        Send(request);
    } catch (const EHttpException& e) {
        throw EHttpException(e.code, e.message, e.value);
    }

    std::strcpy(targetPath, targetFile);
    std::strcpy(tempPath, targetFile);
    std::strcat(tempPath, ".tmp");

    tempFile = std::fopen(tempPath, "wb");
    if (tempFile == nullptr) {
        try {
            Disconnect();
        } catch (const EBaseException&) {
        }
        throw EHttpGetException(0, "Cannot write inbound socket data to output file", 0);
    }

    receiverThread = new CHttpGetThread(this);
    try {
        // Not Start(), which discards its error: a worker that never came
        // to be must fail the download rather than leave it waiting.
        receiverThread->SetState(TS_START);
    } catch (const EThreadException& e) {
        std::fclose(tempFile);
        tempFile = nullptr;
        try {
            Disconnect();
        } catch (const EBaseException&) {
        }
        throw EHttpGetException(e.code, e.message, 0);
    }
}

void CHttpGet::Resume() {
    if (receiverThread != nullptr)
        receiverThread->Resume();
}

void CHttpGet::OnData(const char* buffer, int32_t length) {
    std::fwrite(buffer, 1, static_cast<size_t>(length), tempFile);
    SendMessageA(notifyWindow, WM_HTTPGET_DATA, static_cast<WPARAM>(length), reinterpret_cast<LPARAM>(this));
}

void CHttpGet::OnReceiveError(int32_t code) {
    std::fclose(tempFile);
    tempFile = nullptr;
    receiverThread->Stop();
    try {
        Disconnect();
    } catch (const EBaseException& e) {
        SendMessageA(notifyWindow, WM_HTTPGET_FAILED, static_cast<WPARAM>(e.code), reinterpret_cast<LPARAM>(this));
        return;
    }
    SendMessageA(notifyWindow, WM_HTTPGET_FAILED, static_cast<WPARAM>(code), 0);
}

// Decodes the raw response in the temporary file into the target file.
// Returns 0 or a failure code; on failure no target file is left.
int32_t CHttpGet::StoreBody() {
    FILE* in = std::fopen(tempPath, "rb");
    if (in == nullptr)
        return HTTP_ERR_WRITE;
    FILE* out = std::fopen(targetPath, "wb");
    if (out == nullptr) {
        std::fclose(in);
        return HTTP_ERR_WRITE;
    }
    CFileSink sink(out, &totalBytes);
    CHttpResponseDecoder decoder(sink);
    int32_t rc = 0;
    uint8_t block[BLOCK_SIZE];
    for (;;) {
        const size_t n = std::fread(block, 1, sizeof block, in);
        if (n == 0)
            break;
        if ((rc = decoder.Feed(block, n)) != 0)
            break;
    }
    if (rc == 0 && std::ferror(in))
        rc = HTTP_ERR_WRITE;
    if (rc == 0)
        rc = decoder.Finish();
    if (std::fclose(out) != 0 && rc == 0)
        rc = HTTP_ERR_WRITE;
    std::fclose(in);
    if (rc != 0) {
        std::remove(targetPath);
        totalBytes = 0;
    }
    return rc;
}

void CHttpGet::OnComplete() {
    receiverThread->Stop();
    try {
        Disconnect();
    } catch (const EBaseException&) {
    }
    std::fclose(tempFile);
    tempFile = nullptr;
    totalBytes = 0;

    const int32_t rc = StoreBody();
    if (rc != 0) {
        // The temporary file keeps the raw response for a look afterwards.
        SendMessageA(notifyWindow, WM_HTTPGET_FAILED, static_cast<WPARAM>(rc), reinterpret_cast<LPARAM>(this));
        return;
    }
    std::remove(tempPath);
    SendMessageA(notifyWindow, WM_HTTPGET_DONE, 0, reinterpret_cast<LPARAM>(this));
}
