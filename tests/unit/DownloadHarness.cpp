#include "DownloadHarness.h"

#include <cstdio>

#include "TestServer.h"

namespace {
const char kClass[] = "StoneleafDownloadHarness";
}

CDownloadHarness::CDownloadHarness() {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kClass;
    // The result goes unchecked because a second harness in the same process finds the class
    // already registered, and its window is created from that one.
    RegisterClassA(&wc);
    window_ = CreateWindowA(kClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    // Messages sent during creation reach Proc before this pointer is set; they take its default
    // case, which does not touch self.
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

CDownloadHarness::~CDownloadHarness() { DestroyWindow(window_); }

CHttpGet* CDownloadHarness::Start(const std::string& path, const std::string& target, int kind, int maxBody,
                                  CHttpGet::BodySize sizeRule) {
    CHttpGet* download = new CHttpGet(window_);
    download->port = testserver::Port();
    download->SetServerName("127.0.0.1");
    WaitLimits limits;
    limits.stallMs = waitLimitMs;
    download->SetLimits(limits);
    if (!proxyFor.empty())
        download->SetProxyFor(proxyFor.c_str(), proxyForPort);
    download->Connect();
    download->Get(path.c_str(), target.c_str(), kind, maxBody, sizeRule);
    return download;
}

std::ostream& operator<<(std::ostream& out, const Notification& n) {
    const char* name = n.message == WM_HTTPGET_DATA ? "DATA" : n.message == WM_HTTPGET_DONE ? "DONE" : "FAILED";
    return out << name << "(code " << n.code << ", bytes " << n.bytes << (n.object ? ", object)" : ", no object)");
}

// Blocks of 100 and 50 followed by the end are kept as DATA 150, DONE, while blocks_ still holds
// 100 and 50.
void CDownloadHarness::Record(const Notification& n) {
    if (n.message == WM_HTTPGET_DATA && !sequence_.empty() && sequence_.back().message == WM_HTTPGET_DATA)
        sequence_.back().bytes += n.bytes;
    else
        sequence_.push_back(n);
}

bool CDownloadHarness::Ended() const {
    return !sequence_.empty() && sequence_.back().message != WM_HTTPGET_DATA;
}

LRESULT CALLBACK CDownloadHarness::Proc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CDownloadHarness*>(GetWindowLongPtrA(w, GWLP_USERDATA));
    auto* download = reinterpret_cast<CHttpGet*>(lParam);
    switch (message) {
    case WM_HTTPGET_DATA:
        self->Record(Data(static_cast<long long>(wParam)));
        self->blocks_.push_back(static_cast<int>(wParam));
        download->Resume();
        return 0;
    case WM_HTTPGET_DONE:
        self->Record(Done());
        // Copied before the release below, since the download may not be read after it.
        self->kind = download->kind;
        self->totalBytes = download->totalBytes;
        self->targetPath = download->targetPath;
        if (self->deleteAtOnce)
            delete download;
        else
            ReleaseDownload(download);
        return 0;
    case WM_HTTPGET_FAILED:
        self->Record(Failed(static_cast<int>(wParam), download != nullptr));
        ReleaseDownload(download);
        return 0;
    default:
        return DefWindowProcA(w, message, wParam, lParam);
    }
}

bool CDownloadHarness::Wait(DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (!Ended()) {
        // The unsigned difference stays right when the tick count wraps to zero.
        if (GetTickCount() - start > timeoutMs)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG m;
        // Empties the queue, because the wait above does not wake for messages that an earlier
        // peek has already seen.
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&m);
    }
    return true;
}

void CDownloadHarness::Pump(DWORD ms) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&m);
    }
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
