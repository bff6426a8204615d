// The floor of an up-to-date start: only the unavoidable work. Shows a
// 180 by 40 tool window, makes one HTTP GET of the version information on
// loopback, starts the main program and exits.
#include <windows.h>
#include <shellapi.h>
#include <winsock.h>

#include <cstdio>

#include "FloorWindow.h"
#include "Loopback.h"
#include "PatcherSettings.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    CreateFloorWindow(instance, show, DefWindowProcA, "StoneleafFloor");

    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    SOCKET s = ConnectLoopback(UPDATE_PORT);
    if (s != INVALID_SOCKET) {
        SendAll(s, "GET /Validate/getversion.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        char buffer[1024];
        while (recv(s, buffer, sizeof buffer, 0) > 0) {
        }
    }
    closesocket(s);
    WSACleanup();
    ShellExecuteA(nullptr, "", "StoneleafMgr.exe", "_LINKED_", nullptr, SW_SHOWNORMAL);
    return 0;
}
