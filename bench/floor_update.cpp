// The floor of an update: the work that the design requires and nothing
// else, to measure the updater against side by side. Shows a window of the
// status window's class styles (a visible, topmost tool window, 180 by 40,
// painting nothing), asks for the version information and then the update
// over loopback; a worker receives each with one recv of at most 1024 bytes
// per block and sends one synchronous message per block to the window, whose
// handler only counts; the raw response goes to a temporary file, the body is
// copied once to the target, its signature checked as the updater checks it,
// and the update started through the shell.
//
//   floor_update.exe <update file name>
#include <windows.h>
#include <shellapi.h>
#include <winsock.h>

#include <cstdio>
#include <string>

#include "FloorWindow.h"
#include "Loopback.h"
#include "PatcherSettings.h"
#include "trust/UpdateVerifier.h"

namespace {

const UINT WM_FLOOR_BLOCK = WM_APP + 1;
const UINT WM_FLOOR_DONE = WM_APP + 2;

struct Download {
    std::string path;
    std::string target;
    HWND window;
    long long blocks;
};

LRESULT CALLBACK FloorProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_FLOOR_BLOCK:
        reinterpret_cast<Download*>(lParam)->blocks += 1;
        return 0;
    case WM_FLOOR_DONE:
        PostQuitMessage(static_cast<int>(wParam));
        return 0;
    default:
        return DefWindowProcA(w, message, wParam, lParam);
    }
}

// Receives one response into "<target>.tmp", then copies its body once to
// the target. Returns false when anything fails.
bool Receive(Download* d) {
    SOCKET s = ConnectLoopback(UPDATE_PORT);
    if (s == INVALID_SOCKET)
        return false;
    SendAll(s, "GET " + d->path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string temp = d->target + ".tmp";
    FILE* raw = std::fopen(temp.c_str(), "wb");
    char block[1024];
    for (;;) {
        const int n = recv(s, block, sizeof block, 0);
        if (n <= 0)
            break;
        std::fwrite(block, 1, static_cast<size_t>(n), raw);
        SendMessageA(d->window, WM_FLOOR_BLOCK, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(d));
    }
    closesocket(s);
    std::fclose(raw);

    raw = std::fopen(temp.c_str(), "rb");
    FILE* out = std::fopen(d->target.c_str(), "wb");
    static char copy[64 * 1024];
    size_t n = std::fread(copy, 1, sizeof copy, raw);
    const size_t headerEnd = std::string(copy, n).find("\r\n\r\n");
    const size_t skip = headerEnd == std::string::npos ? n : headerEnd + 4;
    std::fwrite(copy + skip, 1, n - skip, out);
    while ((n = std::fread(copy, 1, sizeof copy, raw)) > 0)
        std::fwrite(copy, 1, n, out);
    std::fclose(out);
    std::fclose(raw);
    std::remove(temp.c_str());
    return true;
}

DWORD WINAPI Worker(LPVOID parameter) {
    Download* d = static_cast<Download*>(parameter);
    Download info = {"/Validate/getversion.php", "verinfo.cfg", d->window, 0};
    const bool ok = Receive(&info) && Receive(d);
    SendMessageA(d->window, WM_FLOOR_DONE, ok ? 0 : 1, 0);
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int show) {
    HWND w = CreateFloorWindow(instance, show, FloorProc, "StoneleafFloorUpdate");

    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    Download update = {std::string("/Updates/") + commandLine, commandLine, w, 0};
    HANDLE worker = CreateThread(nullptr, 0, Worker, &update, 0, nullptr);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0))
        DispatchMessageA(&message);
    const int failed = static_cast<int>(message.wParam);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    WSACleanup();
    if (failed)
        return 1;
    CVerifiedFile verified;
    if (!verified.Verify(update.target.c_str()))
        return 1;
    ShellExecuteA(nullptr, "", update.target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    verified.Close();
    return 0;
}
