#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "PatcherSettings.h"
#include "app/StatusModel.h"
#include "app/StatusWindow.h"
#include "app/UpdateSequence.h"
#include "trust/UpdateVerifier.h"

TEST(FailureReport, Text) {
    char text[256];
    FormatFailureReport(100, text, sizeof text);
    EXPECT_EQ(std::string("There was a problem in retrieving an update.  Error Code = [100].  Please contact ") +
                  SUPPORT_ADDRESS + " and provide error code for assistance.",
              text);
    FormatFailureReport(INT32_MIN, text, sizeof text);
    EXPECT_NE(nullptr, std::strstr(text, "[-2147483648]"));
}

// ---- the status window, in this process --------------------------------------

namespace {

class StatusWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RegisterPatcherClass(GetModuleHandleA(nullptr));
        ASSERT_EQ(1, CreatePatcherWindow(GetModuleHandleA(nullptr), SW_SHOWNORMAL));
        Pump();
    }
    static void Pump() {
        MSG m;
        for (int i = 0; i < 20; ++i) {
            // An idle window stays invalid, so WM_PAINT keeps coming: bounded.
            for (int n = 0; n < 50 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++n)
                DispatchMessageA(&m);
            Sleep(5);
        }
    }
    static void Repaint(bool erase) {
        InvalidateRgn(g_hWnd, nullptr, erase ? TRUE : FALSE);
        UpdateWindow(g_hWnd);
        GdiFlush();
    }
    static COLORREF Pixel(int x, int y) {
        HDC dc = GetDC(g_hWnd);
        const COLORREF c = GetPixel(dc, x, y);
        ReleaseDC(g_hWnd, dc);
        return c;
    }
    // Counts pixels of the text area that are dark, that is, ink.
    static int DarkPixels() {
        HDC dc = GetDC(g_hWnd);
        int dark = 0;
        for (int y = 2; y < 18; ++y)
            for (int x = 2; x < 150; ++x) {
                const COLORREF c = GetPixel(dc, x, y);
                if (GetRValue(c) < 0x80 && GetGValue(c) < 0x80 && GetBValue(c) < 0x80)
                    ++dark;
            }
        ReleaseDC(g_hWnd, dc);
        return dark;
    }
    static RECT Client() {
        RECT r;
        GetClientRect(g_hWnd, &r);
        return r;
    }
};

const COLORREF kCyan = RGB(0, 255, 255);

}  // namespace

TEST_F(StatusWindow, ClassAndWindowProperties) {
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExA(GetModuleHandleA(nullptr), "Stoneleaf Patcher", &wc));
    EXPECT_EQ(static_cast<UINT>(CS_HREDRAW | CS_VREDRAW), wc.style);
    EXPECT_EQ(PatcherWndProc, wc.lpfnWndProc);
    EXPECT_EQ(0, wc.cbClsExtra);
    EXPECT_EQ(0, wc.cbWndExtra);
    EXPECT_EQ(reinterpret_cast<HBRUSH>(6), wc.hbrBackground);
    EXPECT_EQ(LoadCursorA(nullptr, IDC_ARROW), wc.hCursor);
    EXPECT_NE(nullptr, wc.hIcon) << "icon group 107 is loaded";
    EXPECT_EQ(nullptr, wc.lpszMenuName);

    char text[64];
    GetWindowTextA(g_hWnd, text, sizeof text);
    EXPECT_STREQ("Stoneleaf Patcher", text);
    const DWORD style = static_cast<DWORD>(GetWindowLongA(g_hWnd, GWL_STYLE));
    EXPECT_EQ(static_cast<DWORD>(WS_OVERLAPPEDWINDOW), style & WS_OVERLAPPEDWINDOW);
    EXPECT_TRUE(style & WS_VISIBLE);
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongA(g_hWnd, GWL_EXSTYLE));
    EXPECT_EQ(0x88u, exStyle & 0x88u);
    RECT r;
    GetWindowRect(g_hWnd, &r);
    EXPECT_EQ(180, r.right - r.left);
    EXPECT_EQ(40, r.bottom - r.top);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN) / 2 - 90, r.left);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN) / 2 - 20, r.top);
    EXPECT_LT(Client().right, 180) << "the outer size includes the frame";
    EXPECT_EQ(nullptr, GetWindow(g_hWnd, GW_OWNER));
    EXPECT_EQ(nullptr, GetMenu(g_hWnd));
}

TEST_F(StatusWindow, PaintsEachPhase) {
    // Idle: nothing is drawn and the window stays invalid.
    g_phase = PHASE_IDLE;
    InvalidateRgn(g_hWnd, nullptr, TRUE);
    SendMessageA(g_hWnd, WM_PAINT, 0, 0);
    RECT update;
    EXPECT_TRUE(GetUpdateRect(g_hWnd, &update, FALSE)) << "an idle paint leaves the update region";

    // Checking: the text, black, on the window colour.
    g_phase = PHASE_CHECKING;
    Repaint(true);
    EXPECT_FALSE(GetUpdateRect(g_hWnd, &update, FALSE));
    const COLORREF background = GetSysColor(COLOR_WINDOW);
    EXPECT_GT(DarkPixels(), 50) << "the checking text is drawn";
    EXPECT_EQ(background, Pixel(Client().right - 2, Client().bottom - 2));

    // Downloading half of it: the cyan bar up to x 89, the text over it.
    g_phase = PHASE_DOWNLOADING;
    g_serverVersion = 7;
    g_updateSize = 1000;
    g_receivedBytes = 500;
    Repaint(true);
    const int bottom = Client().bottom - 1;
    EXPECT_EQ(kCyan, Pixel(0, bottom));
    EXPECT_EQ(kCyan, Pixel(88, bottom));
    if (Client().right > 90) {
        EXPECT_EQ(background, Pixel(89, bottom)) << "the bar's right edge is 89";
    }
    EXPECT_GT(DarkPixels(), 50) << "the download text is drawn over the bar";

    // No bytes yet, with erasing: no bar.
    g_receivedBytes = 0;
    Repaint(true);
    EXPECT_EQ(background, Pixel(0, bottom));
    g_phase = PHASE_IDLE;
}

// ---- the held update program -------------------------------------------------

TEST(VerifiedFile, HoldsTheFileAgainstWritersAndDeleters) {
    const char kName[] = "held-update.exe";
    FILE* f = std::fopen(kName, "wb");
    std::fputs("MZ not really a program", f);
    std::fclose(f);

    CVerifiedFile verified;
    EXPECT_FALSE(verified.Verify(kName)) << "an unsigned file is not accepted";
    SetLastError(0xdeadbeef);
    HANDLE writer = CreateFileA(kName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
    EXPECT_FALSE(DeleteFileA(kName)) << "nobody deletes or replaces it while it is held";
    HANDLE reader = CreateFileA(kName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, reader) << "readers, such as the shell starting it, may open it";
    CloseHandle(reader);

    verified.Close();
    EXPECT_TRUE(DeleteFileA(kName));
    EXPECT_FALSE(verified.Verify("no-such-update.exe"));
}
