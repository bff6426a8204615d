#pragma once

// A hidden window that receives a download's notifications the way the
// status window does: it counts each block and resumes, and releases the
// download on completion or failure.
#include <windows.h>

#include <string>
#include <vector>

#include "app/DownloadRelease.h"
#include "net/HttpGet.h"

struct DownloadResult {
    bool done = false;
    bool failed = false;
    int failCode = -1;
    bool failCarriedObject = false;
    int kind = 0;
    int totalBytes = -1;
    std::string targetPath;
    long long dataBytes = 0;
    int dataMessages = 0;
    std::vector<int> blockLengths;
};

class CDownloadHarness {
public:
    CDownloadHarness();
    ~CDownloadHarness();
    HWND Window() const { return window_; }
    // Connects a new download to the scenario server and starts it.
    CHttpGet* Start(const std::string& path, const std::string& target, int kind = 1, int maxBody = 1 << 30);
    // Pumps messages until the download has ended, or the time is up.
    bool Wait(DWORD timeoutMs = 10000);
    // Pumps messages for a while, so that deferred releases can take effect.
    void Pump(DWORD ms);

    DownloadResult result;
    // Deletes the download inside the handler, as a naive window would; only
    // for proving that the lifetime check sees it.
    bool deleteAtOnce = false;

private:
    static LRESULT CALLBACK Proc(HWND, UINT, WPARAM, LPARAM);
    HWND window_;
};

std::string ReadFileBytes(const std::string& path, bool* exists = nullptr);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
