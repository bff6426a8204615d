/*
 * Shows the updater's progress in a small topmost window, drawn from globals that the update
 * sequence changes. RegisterPatcherClass must run before CreatePatcherWindow, since the window is
 * made from the class name. PatcherWndProc then routes what arrives: paint messages to
 * PaintStatus, the start and download messages to HandleSequenceMessage, and those it has no case
 * for to Windows. Painting only reads the globals, so a change shows at the next paint.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "app/BarWidth.h"
#include "app/GdiHandles.h"
#include "app/StatusModel.h"
#include "app/StatusWindow.h"
#include "app/UpdateSequence.h"
#include "net/HttpGet.h"

int32_t g_phase = PHASE_IDLE;
int32_t g_localVersion = 0;
int32_t g_serverVersion = 0;
int32_t g_updateSize = 0;
int32_t g_receivedBytes = 0;
HWND g_hWnd = nullptr;
HINSTANCE g_hInst = nullptr;

namespace {

const char kClassName[] = "Stoneleaf Patcher";
const int kIconGroup = 107;
const int kWidth = 180;
const int kHeight = 40;
// A COLORREF is laid out as 0x00BBGGRR, so this is full blue and green without red.
const COLORREF kBarColour = 0x00FFFF00;  // cyan

}  // namespace

void RegisterPatcherClass(HINSTANCE instance) {
    WNDCLASSEXA wc;
    std::memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = PatcherWndProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(kIconGroup));
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    // A system colour index can stand in for a brush here; Windows wants one added to it, so that
    // index 0 is not taken for a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = kClassName;
    wc.hIconSm = nullptr;  // the system takes it from the same group
    RegisterClassExA(&wc);
}

int CreatePatcherWindow(HINSTANCE instance, int showCommand) {
    g_hInst = instance;
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    // kWidth and kHeight are the outer size, frame and title bar included. Messages sent during
    // this call find g_hWnd still null, because it is assigned only on return.
    g_hWnd = CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_TOPMOST,
                             kClassName,
                             kClassName,  // title
                             WS_OVERLAPPEDWINDOW,
                             screenWidth / 2 - kWidth / 2,
                             screenHeight / 2 - kHeight / 2,
                             kWidth, kHeight,
                             nullptr,  // no parent
                             nullptr,  // no menu
                             instance,
                             nullptr);  // no creation data
    if (g_hWnd == nullptr)
        return 0;
    ShowWindow(g_hWnd, showCommand);
    UpdateWindow(g_hWnd);
    return 1;
}

void PaintStatus() {
    // In the idle phase the update region stays invalid, so the first paint
    // after the phase changes covers the whole window.
    if (g_phase == PHASE_IDLE)
        return;
    CPaintScope paint(g_hWnd);
    const HDC dc = paint.Dc();
    // Leaves the bar visible behind the letters instead of a filled box around them.
    SetBkMode(dc, TRANSPARENT);

    char text[64];
    if (g_phase == PHASE_DOWNLOADING) {
        std::snprintf(text, sizeof text, "Downloading Version %d", static_cast<int>(g_serverVersion));
        CScopedGdiObject<HBRUSH> brush(CreateSolidBrush(kBarColour));
        // With an update size of 0 the quotient is not finite, so the right edge is 0 and nothing
        // is filled. FillRect leaves out the right edge: at 179 the last column painted is 178.
        RECT bar = {0, 0, BarRightEdge(g_receivedBytes, g_updateSize), kHeight};
        FillRect(dc, &bar, brush.Get());
    } else {
        std::snprintf(text, sizeof text, "%s", "Stoneleaf is checking for updates...");
    }

    CScopedGdiObject<HFONT> font(CreateFontA(14,                // height
                                             0,                 // width
                                             0,                 // escapement
                                             0,                 // orientation
                                             FW_NORMAL,
                                             0,                 // italic
                                             0,                 // underline
                                             0,                 // strike-out
                                             ANSI_CHARSET,
                                             OUT_DEFAULT_PRECIS,
                                             CLIP_DEFAULT_PRECIS,
                                             DEFAULT_QUALITY,
                                             FF_MODERN | DEFAULT_PITCH,
                                             "Arial"));
    // Declared after font, so it is destroyed first: a font should not be deleted while it is
    // still selected into a device context.
    CScopedSelect selected(dc, font.Get());
    SetTextColor(dc, 0);
    TextOutA(dc, 2, 2, text, static_cast<int>(std::strlen(text)));
}

LRESULT CALLBACK PatcherWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        // Puts WM_QUIT in the queue, which makes GetMessage return 0 and lets the message loop
        // end.
        PostQuitMessage(0);
        return 0;
    case WM_PAINT:
        PaintStatus();
        return 0;
    case WM_PATCHER_START:
    case WM_HTTPGET_FAILED:
    case WM_HTTPGET_DATA:
    case WM_HTTPGET_DONE:
        // The sequence catches its own errors; this is the last line, so
        // nothing unwinds into the system's message dispatch.
        try {
            HandleSequenceMessage(message, wParam, lParam);
        } catch (...) {
        }
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}
