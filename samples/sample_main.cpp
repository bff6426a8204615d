// A sample "StoneleafMgr.exe" for the demonstration: shows which version
// "sl.ver" records and how it was started, then closes itself after the
// number of seconds in STONELEAF_SAMPLE_SECONDS (or stays until closed).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/FileUtils.h"
#include "core/SimpleXml.h"
#include "app/DecimalValue.h"

namespace {

// Filled by WinMain before the window exists; WM_PAINT only reads it.
char g_text[256];

LRESULT CALLBACK Proc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        SetBkMode(dc, TRANSPARENT);
        TextOutA(dc, 12, 16, g_text, static_cast<int>(std::strlen(g_text)));
        EndPaint(w, &ps);
        return 0;
    }
    case WM_TIMER:
        // Destroying the window also ends its timer and sends WM_DESTROY, whose quit message ends
        // the loop in WinMain.
        DestroyWindow(w);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(w, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int show) {
    int version = 0;
    // Anything thrown while reading leaves version at 0, and the window still opens.
    try {
        CSimpleXml reader;
        reader.LoadFromFile("sl.ver");
        char value[32];
        reader.GetValue("localversion", value, sizeof value);
        version = ParseDecimalValue(value);
    } catch (...) {
    }
    // A long command line is cut to fit: at most 255 characters and the terminator.
    std::snprintf(g_text, sizeof g_text, "Stoneleaf Manager, version %d (started with \"%s\")", version, commandLine);

    WNDCLASSA wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    // A class brush given as a system colour must be its index plus one.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = "StoneleafSampleManager";
    RegisterClassA(&wc);
    HWND w = CreateWindowA(wc.lpszClassName, "Stoneleaf Manager", WS_OVERLAPPEDWINDOW, 80, 80, 420, 100, nullptr,
                           nullptr, instance, nullptr);
    if (w == nullptr)
        return 0;
    ShowWindow(w, show);
    // "3" gives a 3000 ms timer. Text that is not a number gives 0, which Windows raises to its
    // shortest interval, so the window closes almost at once.
    if (const char* seconds = std::getenv("STONELEAF_SAMPLE_SECONDS"))
        SetTimer(w, 1, static_cast<UINT>(std::atoi(seconds) * 1000), nullptr);
    MSG m;
    // WM_QUIT returns 0 and an error -1; both end the loop.
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return 0;
}
