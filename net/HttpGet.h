#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "core/Thread.h"
#include "net/Http.h"

// Notifications of a download, sent synchronously to its notify window.
#define WM_HTTPGET_FAILED (WM_USER + 50)  // wParam: code; lParam: null or the download
#define WM_HTTPGET_DATA (WM_USER + 51)    // wParam: raw block length; lParam: the download
#define WM_HTTPGET_DONE (WM_USER + 52)    // wParam: 0; lParam: the download

class CHttpGet;

class CHttpGetThread final : public CThread {
public:
    explicit CHttpGetThread(CHttpGet* owner_) : owner(owner_) {}
    void Run() override;

    CHttpGet* owner;
};

// Downloads one file with one HTTP/1.1 GET: the worker receives block by
// block into "<target>.tmp" and tells the window of each block; at the end
// the decoded body goes to the target file.
class CHttpGet : public CHttp {
public:
    enum { PATH_SIZE = 256, REQUEST_SIZE = 2048 };

    explicit CHttpGet(HWND notifyWindow_);
    ~CHttpGet();

    void Get(const char* path, const char* targetFile, int32_t kind_);
    void Resume();

    void OnData(const char* buffer, int32_t length);
    void OnComplete();
    void OnReceiveError(int32_t code);

    // Releases a download from the window thread. A running worker still
    // touches the object after its last notification returns, so the delete
    // waits until that thread has ended; the caller never blocks.
    static void Release(CHttpGet* download);

    int32_t kind;
    FILE* tempFile;
    int32_t totalBytes;
    HWND notifyWindow;
    char targetPath[PATH_SIZE];
    char tempPath[PATH_SIZE];
    CHttpGetThread* receiverThread;

private:
    int32_t StoreBody();
};
