// The floor of an up-to-date start: only the unavoidable work. Shows a
// 180 by 40 tool window, makes one HTTP GET of the version information on
// loopback, starts the main program and exits.
#include <windows.h>
#include <shellapi.h>
#include <winsock.h>

#include <cstdio>
#include <cstring>

#include "PatcherSettings.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = instance;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = "StoneleafFloor";
    RegisterClassA(&wc);
    HWND w = CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, wc.lpszClassName, "floor", WS_OVERLAPPEDWINDOW,
                             GetSystemMetrics(SM_CXSCREEN) / 2 - 90, GetSystemMetrics(SM_CYSCREEN) / 2 - 20, 180, 40,
                             nullptr, nullptr, instance, nullptr);
    ShowWindow(w, show);
    UpdateWindow(w);

    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(UPDATE_PORT);
    a.sin_addr.s_addr = inet_addr(UPDATE_HOST);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char request[] = "GET /Validate/getversion.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        send(s, request, sizeof request - 1, 0);
        char buffer[1024];
        while (recv(s, buffer, sizeof buffer, 0) > 0) {
        }
    }
    closesocket(s);
    WSACleanup();
    ShellExecuteA(nullptr, "", "StoneleafMgr.exe", "_LINKED_", nullptr, SW_SHOWNORMAL);
    return 0;
}
