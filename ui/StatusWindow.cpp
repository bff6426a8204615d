#include "ui/StatusWindow.h"

#include <cstring>

#include "ui/BarWidth.h"
#include "ui/GdiHandles.h"
#include "ui/StatusAccessible.h"
#include "ui/StatusLayout.h"
#include "ui/StatusText.h"

int32_t g_phase = PHASE_IDLE;
int32_t g_serverVersion = 0;
int32_t g_updateSize = 0;
int32_t g_receivedBytes = 0;
HWND g_hWnd = nullptr;

namespace {

const char kClassName[] = "Stoneleaf Patcher";
const int kIconGroup = 107;
const int kWidth = 180;
const int kHeight = 40;
const int kTextX = 2;
const int kTextY = 2;
const COLORREF kBarColour = 0x00FFFF00;  // cyan

SequenceMessageHandler g_sequence = nullptr;

// What the last repaint request will show: the phase, and in the download
// phase the bar's right edge. A block that changes neither would repaint the
// same pixels (the bar only grows, and is drawn over what is there), so it
// requests nothing: under load a repaint costs more than the block.
int32_t g_requestedPhase = -1;
int32_t g_requestedEdge = -1;

// What a screen reader has last been told: the phase whose text it has, and
// the bar's percentage.
int32_t g_announcedPhase = PHASE_IDLE;
int32_t g_announcedPercent = -1;

// The bar's right edge that a paint now would draw; -1 when it draws none.
int32_t EdgeShown() { return PhaseRow(g_phase).bar ? BarRightEdge(g_receivedBytes, g_updateSize) : -1; }

void NoteRepaintRequested() {
    g_requestedPhase = g_phase;
    g_requestedEdge = EdgeShown();
}

void Announce(DWORD event, LONG child) {
    if (g_hWnd != nullptr)
        NotifyWinEvent(event, g_hWnd, OBJID_CLIENT, child);
}

HFONT CreateStatusFont() {
    return CreateFontA(14,                // height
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
                       "Arial");
}

// A rectangle cut to the client area; false when nothing of it is left.
bool WithinClient(RECT* rect) {
    RECT client;
    if (!GetClientRect(g_hWnd, &client))
        return false;
    RECT within;
    const bool any = IntersectRect(&within, rect, &client) != FALSE;
    *rect = any ? within : RECT{rect->left, rect->top, rect->left, rect->top};
    return true;
}

}  // namespace

void SetSequenceMessageHandler(SequenceMessageHandler handler) { g_sequence = handler; }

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
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = kClassName;
    wc.hIconSm = nullptr;  // the system takes it from the same group
    RegisterClassExA(&wc);
}

int CreatePatcherWindow(HINSTANCE instance, int showCommand) {
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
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
    SetBkMode(dc, TRANSPARENT);

    char text[64];
    FormatStatusText(g_phase, g_serverVersion, text, sizeof text);
    if (PhaseRow(g_phase).bar) {
        CScopedGdiObject<HBRUSH> brush(CreateSolidBrush(kBarColour));
        RECT bar = {0, 0, BarRightEdge(g_receivedBytes, g_updateSize), kHeight};
        FillRect(dc, &bar, brush.Get());
    }

    CScopedGdiObject<HFONT> font(CreateStatusFont());
    CScopedSelect selected(dc, font.Get());
    SetTextColor(dc, 0);
    TextOutA(dc, kTextX, kTextY, text, static_cast<int>(std::strlen(text)));
}

bool StatusTextRect(RECT* out) {
    if (PhaseRow(g_phase).text == nullptr || g_hWnd == nullptr)
        return false;
    char text[64];
    FormatStatusText(g_phase, g_serverVersion, text, sizeof text);
    SIZE extent = {0, 0};
    if (HDC dc = GetDC(g_hWnd)) {
        CScopedGdiObject<HFONT> font(CreateStatusFont());
        {
            CScopedSelect selected(dc, font.Get());
            GetTextExtentPoint32A(dc, text, static_cast<int>(std::strlen(text)), &extent);
        }
        ReleaseDC(g_hWnd, dc);
    }
    *out = {kTextX, kTextY, kTextX + extent.cx, kTextY + extent.cy};
    return WithinClient(out);
}

bool StatusBarRect(RECT* out) {
    if (!PhaseRow(g_phase).bar || g_hWnd == nullptr)
        return false;
    // The whole of the bar's scale, as far as a complete download fills it.
    *out = {0, 0, BarRightEdge(1, 1), kHeight};
    return WithinClient(out);
}

void StatusPhaseChanged() {
    // A phase after the idle one needs no request: since the idle paint the
    // whole window is still invalid. One with the bar asks each time (a
    // download started again starts its bar again).
    const StatusPhaseRow row = PhaseRow(g_phase);
    if (row.bar || (g_phase != g_announcedPhase && g_announcedPhase != PHASE_IDLE)) {
        InvalidateRgn(g_hWnd, nullptr, TRUE);
        NoteRepaintRequested();
    }
    if (g_phase == g_announcedPhase)
        return;
    g_announcedPhase = g_phase;
    Announce(EVENT_OBJECT_NAMECHANGE, STATUS_CHILD_TEXT);
    if (row.bar) {
        g_announcedPercent = BarPercent(g_receivedBytes, g_updateSize);
        Announce(EVENT_OBJECT_SHOW, STATUS_CHILD_BAR);
    }
}

void StatusProgressChanged() {
    if (g_phase != g_requestedPhase || EdgeShown() != g_requestedEdge) {
        InvalidateRgn(g_hWnd, nullptr, FALSE);
        NoteRepaintRequested();
    }
    if (!PhaseRow(g_phase).bar || g_announcedPhase != g_phase)
        return;
    const int32_t percent = BarPercent(g_receivedBytes, g_updateSize);
    if (percent != g_announcedPercent) {
        g_announcedPercent = percent;
        Announce(EVENT_OBJECT_VALUECHANGE, STATUS_CHILD_BAR);
    }
}

LRESULT CALLBACK PatcherWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        DisconnectStatusAccessible();
        PostQuitMessage(0);
        return 0;
    case WM_PAINT:
        PaintStatus();
        return 0;
    case WM_GETOBJECT: {
        LRESULT answer = 0;
        if (AnswerGetObject(window, wParam, lParam, &answer))
            return answer;
        return DefWindowProcA(window, message, wParam, lParam);
    }
    default:
        // The application's own messages (the start, the download's
        // notifications) are the sequence's. It catches its own errors;
        // this is the last line, so nothing unwinds into the system's
        // message dispatch.
        if (message >= WM_USER && message < WM_APP) {
            try {
                if (g_sequence != nullptr)
                    g_sequence(message, wParam, lParam);
            } catch (...) {
            }
            return 0;
        }
        return DefWindowProcA(window, message, wParam, lParam);
    }
}
