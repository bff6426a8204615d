#pragma once

// A hidden window that receives a download's notifications the way the
// status window does: it counts each block and resumes, and releases the
// download on completion or failure.
#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "net/DownloadRelease.h"
#include "net/HttpGet.h"

// One notification as the window saw it. Consecutive WM_HTTPGET_DATA are
// shown as one, with their lengths summed: how a response is cut into
// blocks is the network's, not the download's.
struct Notification {
    UINT message;
    int code;         // wParam of WM_HTTPGET_FAILED
    long long bytes;  // the summed lengths of WM_HTTPGET_DATA
    bool object;      // lParam held the download
    bool operator==(const Notification& o) const {
        return message == o.message && code == o.code && bytes == o.bytes && object == o.object;
    }
};
std::ostream& operator<<(std::ostream& out, const Notification& n);

// The expected sequences' entries.
inline Notification Data(long long bytes) { return {WM_HTTPGET_DATA, 0, bytes, true}; }
inline Notification Done() { return {WM_HTTPGET_DONE, 0, 0, true}; }
inline Notification Failed(int code, bool object = true) { return {WM_HTTPGET_FAILED, code, 0, object}; }

class CDownloadHarness {
public:
    CDownloadHarness();
    ~CDownloadHarness();
    HWND Window() const { return window_; }
    // Connects a new download to the scenario server and starts it.
    CHttpGet* Start(const std::string& path, const std::string& target, int kind = 1, int maxBody = 1 << 30,
                    CHttpGet::BodySize sizeRule = CHttpGet::BODY_AT_MOST);
    // Pumps messages until the download has ended, or the time is up.
    bool Wait(DWORD timeoutMs = 10000);
    // Pumps messages for a while, so that deferred releases can take effect.
    void Pump(DWORD ms);

    // What the window was told, in order, DATA coalesced.
    const std::vector<Notification>& Sequence() const { return sequence_; }
    // Each WM_HTTPGET_DATA's length, in order.
    const std::vector<int>& BlockLengths() const { return blocks_; }
    // The wait limit given to each download, as the updater always gives
    // one; 0: none.
    uint32_t waitLimitMs = 10000;
    // When set, the scenario server stands for a proxy, asked for the path
    // on this server.
    std::string proxyFor;
    int proxyForPort = 80;
    // What the completion message showed of the download.
    int kind = 0;
    int totalBytes = -1;
    std::string targetPath;
    // Deletes the download inside the handler, as a naive window would; only
    // for proving that the lifetime check sees it.
    bool deleteAtOnce = false;

private:
    static LRESULT CALLBACK Proc(HWND, UINT, WPARAM, LPARAM);
    void Record(const Notification& n);
    bool Ended() const;
    HWND window_;
    std::vector<Notification> sequence_;
    std::vector<int> blocks_;
};

void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
