/*
 * Checks the failure text, the status window and the file held for an update, with the window
 * living in the test's own process. The window tests set the shared globals g_phase,
 * g_serverVersion, g_updateSize and g_receivedBytes, then look at the result as painted pixels, as
 * an accessibility tree or as the events raised. One window serves the whole suite, so tests that
 * change the phase set it back to PHASE_IDLE at their end. Messages and hook callbacks are
 * delivered only while a test pumps them. The file test works on a real file in the current
 * directory and tries to open and delete it while it is held.
 */
#include <gtest/gtest.h>

#include <oleacc.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "PatcherSettings.h"
#include "app/UpdateSequence.h"
#include "trust/UpdateVerifier.h"
#include "ui/StatusWindow.h"

TEST(FailureReport, Text) {
    char text[256];
    FormatFailureReport(100, text, sizeof text);
    EXPECT_EQ(std::string("There was a problem in retrieving an update.  Error Code = [100].  Please contact ") +
                  SUPPORT_ADDRESS + " and provide error code for assistance.",
              text);
    // INT32_MIN gives the longest code, eleven characters with its sign, so this also shows that
    // the longest report still fits the buffer.
    FormatFailureReport(INT32_MIN, text, sizeof text);
    EXPECT_NE(nullptr, std::strstr(text, "[-2147483648]"));
}

// ---- the status window, in this process --------------------------------------

namespace {

// The static helpers all work on the one window in g_hWnd, so the state a test leaves behind is
// what the next one starts from.
class StatusWindow : public ::testing::Test {
protected:
    // Runs once before the first window test. The class has to be registered before a window of it
    // can be created, and the pump then lets the messages of creation and showing run before any
    // test looks.
    static void SetUpTestSuite() {
        RegisterPatcherClass(GetModuleHandleA(nullptr));
        ASSERT_EQ(1, CreatePatcherWindow(GetModuleHandleA(nullptr), SW_SHOWNORMAL));
        Pump();
    }
    static void Pump() {
        MSG m;
        // Twenty rounds with a sleep of 5 ms give at least about 100 ms, time for messages and
        // out-of-context events that arrive a little later than the call that caused them.
        for (int i = 0; i < 20; ++i) {
            // An idle window stays invalid, so WM_PAINT keeps coming: bounded.
            for (int n = 0; n < 50 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++n)
                DispatchMessageA(&m);
            Sleep(5);
        }
    }
    // UpdateWindow has WM_PAINT handled before it returns, and GdiFlush completes batched drawing,
    // so the pixels can be read straight afterwards. Erasing matters when less is drawn than
    // before, since the old bar would otherwise stay.
    static void Repaint(bool erase) {
        InvalidateRgn(g_hWnd, nullptr, erase ? TRUE : FALSE);
        UpdateWindow(g_hWnd);
        GdiFlush();
    }
    // Reads from the window itself, so it must be visible and uncovered at that point; otherwise
    // GetPixel returns CLR_INVALID and the comparison fails.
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
        // The area starts at 2,2, where the text begins, and covers 16 rows of 148 pixels.
        for (int y = 2; y < 18; ++y)
            for (int x = 2; x < 150; ++x) {
                const COLORREF c = GetPixel(dc, x, y);
                // All three channels must be dark. The cyan bar has green and blue at 255, so it
                // is not counted as ink and the count also works for text over the bar.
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
    // The class is read back from the system by name, so these are the values it was really
    // registered with.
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
    // Masked, because Windows adds style bits of its own to a top-level window, such as
    // WS_CLIPSIBLINGS.
    EXPECT_EQ(static_cast<DWORD>(WS_OVERLAPPEDWINDOW), style & WS_OVERLAPPEDWINDOW);
    EXPECT_TRUE(style & WS_VISIBLE);
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongA(g_hWnd, GWL_EXSTYLE));
    EXPECT_EQ(0x88u, exStyle & 0x88u);
    RECT r;
    GetWindowRect(g_hWnd, &r);
    EXPECT_EQ(180, r.right - r.left);
    EXPECT_EQ(40, r.bottom - r.top);
    // The window is centred by its outer size, 180 by 40: on a screen of 1920 by 1080 its corner
    // is at 870,520.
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
    // Sent directly rather than through UpdateWindow, so exactly one paint is handled before the
    // update region is examined.
    SendMessageA(g_hWnd, WM_PAINT, 0, 0);
    RECT update;
    EXPECT_TRUE(GetUpdateRect(g_hWnd, &update, FALSE)) << "an idle paint leaves the update region";

    // Checking: the text, black, on the window colour.
    g_phase = PHASE_CHECKING;
    Repaint(true);
    // Painting a phase with content validates the window; otherwise WM_PAINT would keep coming.
    EXPECT_FALSE(GetUpdateRect(g_hWnd, &update, FALSE));
    const COLORREF background = GetSysColor(COLOR_WINDOW);
    // A low bound instead of an exact count, as the number of dark pixels depends on the font and
    // its smoothing.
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
    // A filled rectangle leaves out its right edge, so with the edge at 89 the last cyan column is
    // 88.
    EXPECT_EQ(kCyan, Pixel(88, bottom));
    // The frame's width depends on the system, so column 89 is read only if the client area is
    // wide enough to hold it.
    if (Client().right > 90) {
        EXPECT_EQ(background, Pixel(89, bottom)) << "the bar's right edge is 89";
    }
    EXPECT_GT(DarkPixels(), 50) << "the download text is drawn over the bar";

    // No bytes yet, with erasing: no bar.
    g_receivedBytes = 0;
    // The half-filled bar is still on screen here. With 0 bytes nothing is drawn over it, so only
    // the erasing can bring back the background.
    Repaint(true);
    EXPECT_EQ(background, Pixel(0, bottom));
    g_phase = PHASE_IDLE;
}

// ---- what a screen reader is given ------------------------------------------

namespace {

// A null BSTR becomes an empty string. Characters outside ASCII become '?', so an unexpected one
// shows up as a difference instead of being dropped.
std::string Narrow(BSTR text) {
    std::string out;
    for (UINT i = 0; text != nullptr && i < SysStringLen(text); ++i)
        out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return out;
}

// IAccessible methods take a child id wrapped as VT_I4, and CHILDID_SELF names the object itself.
VARIANT Child(LONG id) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = id;
    return v;
}

// One child as a screen reader reads it: role, name, value, place on screen.
struct SeenChild {
    LONG id;
    LONG role;
    std::string name;
    std::string value;
    RECT place;
};

// The place is left out because it depends on the screen and the font; the tree test checks it
// separately.
bool operator==(const SeenChild& a, const SeenChild& b) {
    return a.id == b.id && a.role == b.role && a.name == b.name && a.value == b.value;
}

std::ostream& operator<<(std::ostream& out, const SeenChild& c) {
    return out << "{child " << c.id << " role 0x" << std::hex << c.role << std::dec << " name \"" << c.name
               << "\" value \"" << c.value << "\"}";
}

// An answer other than S_OK leaves the field at its default, so an empty name or value in an
// expected row also stands for "none given". accLocation returns width and height, which are
// turned into right and bottom edges here.
SeenChild Read(IAccessible* object, LONG id) {
    SeenChild seen = {id, 0, "", "", {0, 0, 0, 0}};
    VARIANT role;
    VariantInit(&role);
    if (object->get_accRole(Child(id), &role) == S_OK && role.vt == VT_I4)
        seen.role = role.lVal;
    BSTR text = nullptr;
    if (object->get_accName(Child(id), &text) == S_OK)
        seen.name = Narrow(text);
    SysFreeString(text);
    // Cleared after the free, so a value call that fails without setting it does not lead to the
    // same string being freed twice.
    text = nullptr;
    if (object->get_accValue(Child(id), &text) == S_OK)
        seen.value = Narrow(text);
    SysFreeString(text);
    LONG x = 0, y = 0, w = 0, h = 0;
    if (object->accLocation(&x, &y, &w, &h, Child(id)) == S_OK)
        seen.place = {x, y, x + w, y + h};
    return seen;
}

// The client area's object, as a screen reader gets it.
IAccessible* ClientObject(HWND window) {
    // The caller owns the returned reference and has to release it; null means that no object was
    // obtained.
    IAccessible* object = nullptr;
    if (FAILED(AccessibleObjectFromWindow(window, OBJID_CLIENT, IID_IAccessible, reinterpret_cast<void**>(&object))))
        return nullptr;
    return object;
}

// The children as AccessibleChildren lists them, each read as above.
std::vector<SeenChild> Children(IAccessible* object) {
    // Starts at -1, so a failed call is reported and then treated as having no children.
    LONG count = -1;
    EXPECT_EQ(S_OK, object->get_accChildCount(&count));
    std::vector<SeenChild> seen;
    if (count <= 0)
        return seen;
    std::vector<VARIANT> listed(static_cast<size_t>(count));
    LONG obtained = 0;
    EXPECT_TRUE(SUCCEEDED(AccessibleChildren(object, 0, count, listed.data(), &obtained)));
    for (LONG i = 0; i < obtained; ++i) {
        // A child that is an object of its own would come as VT_DISPATCH. It is reported here and
        // not read, and VariantClear releases it.
        EXPECT_EQ(VT_I4, listed[i].vt) << "the children are simple elements of the client object";
        if (listed[i].vt == VT_I4)
            seen.push_back(Read(object, listed[i].lVal));
        VariantClear(&listed[i]);
    }
    return seen;
}

// A RECT is mapped as its two corner points, and a null target window means screen coordinates.
// The rectangle is passed by value, so the caller's copy stays in client coordinates.
RECT ScreenRect(HWND window, RECT r) {
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

const LONG kText = ROLE_SYSTEM_STATICTEXT;
const LONG kBar = ROLE_SYSTEM_PROGRESSBAR;

// The events a recording hook has seen for the status window's client area:
// the event, the child, and what the child's name or value was right then.
struct SeenEvent {
    DWORD event;
    LONG child;
    std::string heard;
};

bool operator==(const SeenEvent& a, const SeenEvent& b) {
    return a.event == b.event && a.child == b.child && a.heard == b.heard;
}

std::ostream& operator<<(std::ostream& out, const SeenEvent& e) {
    return out << "{event 0x" << std::hex << e.event << std::dec << " child " << e.child << " \"" << e.heard << "\"}";
}

// Needs no lock: an out-of-context hook calls back on the thread that set it, while that thread
// handles messages, and this is the test's own thread.
std::vector<SeenEvent> g_events;

void CALLBACK RecordEvent(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD, DWORD) {
    // The hook sees events of other windows and objects on this thread too; only those for the
    // status window's client area are recorded.
    if (window != g_hWnd || object != OBJID_CLIENT)
        return;
    IAccessible* found = nullptr;
    VARIANT which;
    VariantInit(&which);
    std::string heard;
    // The object is looked up when the callback runs, so the text is what a reader would hear
    // then, possibly later than the change itself. If the lookup fails the event is still
    // recorded, with an empty text.
    if (SUCCEEDED(AccessibleObjectFromEvent(window, object, child, &found, &which))) {
        const SeenChild seen = Read(found, which.vt == VT_I4 ? which.lVal : child);
        // A name change is heard as the name, the other events as the value. That is why the bar's
        // show event expects "0%".
        heard = event == EVENT_OBJECT_NAMECHANGE ? seen.name : seen.value;
        found->Release();
    }
    g_events.push_back({event, child, heard});
}

}  // namespace

TEST_F(StatusWindow, AccessibleTreeInEachPhase) {
    const RECT client = Client();
    // The bar's place is its full scale, 179 by 40, cut to the client area. It does not grow with
    // the bytes received.
    const RECT wholeBar = ScreenRect(g_hWnd, {0, 0, std::min<LONG>(179, client.right), std::min<LONG>(40, client.bottom)});
    // Each row: the model, and what a screen reader should find: the text,
    // and in the download phase the bar with its value.
    struct Case {
        const char* what;
        int32_t phase, version, size, received;
        const char* text;
        // Null means that the phase has no such child: idle has neither, and checking has the text
        // alone.
        const char* barValue;
    };
    // The percentage is rounded down, so 999 of 1000 is 99%. It stops at 100% for 1500 of 1000,
    // and an expected size of 0 gives 0%.
    const Case cases[] = {
        {"idle: nothing painted, nothing inside", PHASE_IDLE, 0, 0, 0, nullptr, nullptr},
        {"checking", PHASE_CHECKING, 0, 0, 0, "Stoneleaf is checking for updates...", nullptr},
        {"download, nothing yet", PHASE_DOWNLOADING, 7, 1000, 0, "Downloading Version 7", "0%"},
        {"1 byte of 100 (edge 1)", PHASE_DOWNLOADING, 7, 100, 1, "Downloading Version 7", "1%"},
        {"2 bytes of 100 (edge 3)", PHASE_DOWNLOADING, 7, 100, 2, "Downloading Version 7", "2%"},
        {"half (edge 89)", PHASE_DOWNLOADING, 7, 1000, 500, "Downloading Version 7", "50%"},
        {"one short", PHASE_DOWNLOADING, 7, 1000, 999, "Downloading Version 7", "99%"},
        {"complete (edge 179)", PHASE_DOWNLOADING, 7, 1000, 1000, "Downloading Version 7", "100%"},
        {"more than expected (edge 269)", PHASE_DOWNLOADING, 7, 1000, 1500, "Downloading Version 7", "100%"},
        {"nothing expected", PHASE_DOWNLOADING, 7, 0, 300, "Downloading Version 7", "0%"},
        {"a text longer than the window: named whole", PHASE_DOWNLOADING, INT32_MAX, 1000, 250,
         "Downloading Version 2147483647", "25%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_phase = c.phase;
        g_serverVersion = c.version;
        g_updateSize = c.size;
        g_receivedBytes = c.received;
        IAccessible* object = ClientObject(g_hWnd);
        ASSERT_NE(nullptr, object) << "WM_GETOBJECT is answered for the client area";
        const SeenChild self = Read(object, CHILDID_SELF);
        EXPECT_EQ(ROLE_SYSTEM_CLIENT, self.role);
        EXPECT_EQ("Stoneleaf Patcher", self.name) << "the client area itself is the standard object's";
        // The text is child 1 and the bar child 2. The text has no value and the bar no name.
        std::vector<SeenChild> expected;
        if (c.text != nullptr)
            expected.push_back({1, kText, c.text, "", {}});
        if (c.barValue != nullptr)
            expected.push_back({2, kBar, "", c.barValue, {}});
        const std::vector<SeenChild> children = Children(object);
        EXPECT_EQ(expected, children);
        for (const SeenChild& child : children) {
            if (child.role == kBar) {
                EXPECT_TRUE(EqualRect(&wholeBar, &child.place)) << "the bar's place is its scale within the client area";
            } else {
                // An empty rectangle serves to map a single point, the text's start at 2,2. The
                // right edge depends on the font, so it is only bounded, and even the longest text
                // has to stay within the client area.
                const RECT start = ScreenRect(g_hWnd, {2, 2, 2, 2});
                EXPECT_EQ(start.left, child.place.left);
                EXPECT_EQ(start.top, child.place.top);
                EXPECT_GT(child.place.right, child.place.left);
                EXPECT_LE(child.place.right, ScreenRect(g_hWnd, client).right) << "within the client area";
            }
        }
        // A point on the text finds the text, drawn over the bar; a point of
        // the client area past the text's end, the bar in its phase.
        const RECT onText = ScreenRect(g_hWnd, {4, 4, 4, 4});
        VARIANT hit;
        VariantInit(&hit);
        EXPECT_EQ(S_OK, object->accHitTest(onText.left, onText.top, &hit));
        // A result that is not a child id becomes -1, which matches neither expected value.
        EXPECT_EQ(c.phase == PHASE_IDLE ? CHILDID_SELF : 1, hit.vt == VT_I4 ? hit.lVal : -1);
        // The right edge is exclusive, so this is the first column after the text, or the last
        // column of the client area when idle. A text that fills the width leaves no such column,
        // and the check is skipped.
        const LONG past = children.empty() ? ScreenRect(g_hWnd, client).right - 1 : children[0].place.right;
        if (past < ScreenRect(g_hWnd, client).right) {
            VariantInit(&hit);
            EXPECT_EQ(S_OK, object->accHitTest(past, onText.top, &hit));
            EXPECT_EQ(c.phase == PHASE_DOWNLOADING ? 2 : CHILDID_SELF, hit.vt == VT_I4 ? hit.lVal : -1);
        }
        VariantInit(&hit);
        EXPECT_EQ(S_FALSE, object->accHitTest(ScreenRect(g_hWnd, client).right + 5, onText.top, &hit))
            << "outside the client area";
        VARIANT first;
        VariantInit(&first);
        EXPECT_EQ(c.phase == PHASE_IDLE ? S_FALSE : S_OK, object->accNavigate(NAVDIR_FIRSTCHILD, Child(CHILDID_SELF), &first));
        // A child the phase does not show is no child.
        BSTR name = nullptr;
        // One past the last child shown: 1 when idle, 2 while checking, 3 while downloading.
        EXPECT_EQ(E_INVALIDARG, object->get_accName(Child(static_cast<LONG>(expected.size()) + 1), &name));
        object->Release();
    }
    g_phase = PHASE_IDLE;
}

TEST_F(StatusWindow, ScreenReadersAreToldOfEachChange) {
    // The range also takes in event kinds between the three expected ones, so an unwanted one for
    // the client area fails the comparison. Out of context means that events are queued and reach
    // RecordEvent during Pump.
    HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_VALUECHANGE, nullptr, RecordEvent,
                                         GetCurrentProcessId(), GetCurrentThreadId(), WINEVENT_OUTOFCONTEXT);
    ASSERT_NE(nullptr, hook);
    g_phase = PHASE_IDLE;
    g_events.clear();
    const DWORD kName = EVENT_OBJECT_NAMECHANGE, kShow = EVENT_OBJECT_SHOW, kValue = EVENT_OBJECT_VALUECHANGE;
    struct Step {
        const char* what;
        int32_t phase, received;  // received -1: the phase moves on
        std::vector<SeenEvent> events;
    };
    // The rows run in order and build on each other, since an event depends on the percentage last
    // announced: 9 of 1000 is still 0%, 10 gives 1%, and 19 stays at 1%.
    const Step steps[] = {
        {"checking", PHASE_CHECKING, -1, {{kName, 1, "Stoneleaf is checking for updates..."}}},
        {"a block of the version information", PHASE_CHECKING, 0, {}},
        {"the update begins", PHASE_DOWNLOADING, -1, {{kName, 1, "Downloading Version 9"}, {kShow, 2, "0%"}}},
        {"a block below 1%", PHASE_DOWNLOADING, 9, {}},
        {"1%", PHASE_DOWNLOADING, 10, {{kValue, 2, "1%"}}},
        {"the same percentage: no event", PHASE_DOWNLOADING, 19, {}},
        {"half", PHASE_DOWNLOADING, 500, {{kValue, 2, "50%"}}},
        {"one short", PHASE_DOWNLOADING, 999, {{kValue, 2, "99%"}}},
        {"complete", PHASE_DOWNLOADING, 1000, {{kValue, 2, "100%"}}},
        {"past the size: still 100%", PHASE_DOWNLOADING, 1500, {}},
    };
    g_serverVersion = 9;
    g_updateSize = 1000;
    g_receivedBytes = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        g_events.clear();
        g_phase = step.phase;
        if (step.received < 0) {
            StatusPhaseChanged();
        } else {
            g_receivedBytes = step.received;
            StatusProgressChanged();
        }
        // Before this the hook has not been called, so g_events would still be empty.
        Pump();
        EXPECT_EQ(step.events, g_events);
    }

    // A download of 1000 one-byte blocks: one value event per percent, and
    // nothing else.
    g_phase = PHASE_CHECKING;
    StatusPhaseChanged();
    g_receivedBytes = 0;
    g_phase = PHASE_DOWNLOADING;
    StatusPhaseChanged();
    Pump();
    // Drops the name and show events of the two phase changes, so that only value events are
    // counted.
    g_events.clear();
    for (int32_t i = 1; i <= 1000; ++i) {
        g_receivedBytes = i;
        StatusProgressChanged();
        // Fifty blocks are five percent, so several events wait for each pump. Those for 1% to 5%
        // are all heard as "5%".
        if (i % 50 == 0)
            Pump();
    }
    Pump();
    // The hook runs later than the event, as a screen reader's does, and
    // hears the value of that moment: never less than the event's.
    ASSERT_EQ(100u, g_events.size());
    int heard = 0;
    for (const SeenEvent& e : g_events) {
        EXPECT_EQ(kValue, e.event);
        EXPECT_EQ(2, e.child);
        // atoi stops at the percent sign. Equal values in a row are expected because of the
        // waiting events, but a falling one is not.
        EXPECT_GE(std::atoi(e.heard.c_str()), heard);
        heard = std::atoi(e.heard.c_str());
    }
    EXPECT_EQ(100, heard);
    UnhookWinEvent(hook);
    g_phase = PHASE_IDLE;
}

// ---- the held update program -------------------------------------------------

TEST(VerifiedFile, HoldsTheFileAgainstWritersAndDeleters) {
    const char kName[] = "held-update.exe";
    // Written and closed first, so the test's own write handle does not stand in the way when the
    // file is verified.
    FILE* f = std::fopen(kName, "wb");
    std::fputs("MZ not really a program", f);
    std::fclose(f);

    CVerifiedFile verified;
    // The refusal does not let go of the file: the checks below rely on it staying held until
    // Close.
    EXPECT_FALSE(verified.Verify(kName)) << "an unsigned file is not accepted";
    // A marker value, so the error read below must come from CreateFileA and not from an earlier
    // call.
    SetLastError(0xdeadbeef);
    // The writer itself allows every kind of sharing, so a sharing violation can only come from
    // the handle that is already open.
    HANDLE writer = CreateFileA(kName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
    EXPECT_FALSE(DeleteFileA(kName)) << "nobody deletes or replaces it while it is held";
    // This reader shares reading alone, which succeeds only if the holder has not opened the file
    // for writing.
    HANDLE reader = CreateFileA(kName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, reader) << "readers, such as the shell starting it, may open it";
    // Has to be closed before the delete below, because it does not share deletion.
    CloseHandle(reader);

    verified.Close();
    // The same delete failed while the file was held, so its success shows that Close released the
    // handle.
    EXPECT_TRUE(DeleteFileA(kName));
    // The object can be used again after Close, and a missing file is answered with false like an
    // unsigned one.
    EXPECT_FALSE(verified.Verify("no-such-update.exe"));
}
