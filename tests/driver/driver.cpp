// Test driver for the status window and the updater's message boxes. Each
// command prints "key=value" lines, so a harness can read them:
//
//   driver window [timeout_ms]              properties of the status window
//   driver pixels x,y [x,y ...]             colours (rrggbb) of client pixels
//                                           (a negative y counts from the bottom)
//   driver wait-pixel x y rrggbb timeout_ms wait until a client pixel has a colour
//   driver redraw                           invalidate the status window, erasing
//   driver close                            ask the status window to close
//   driver hold                             keep a window open until killed
//   driver msgbox [timeout_ms] [--keep]     read a message box and press OK
//   driver bar-edges interval_ms count      sample the bar's right edge: one line
//                                           "sample=<unix seconds> <edge>" each, the
//                                           time taken after the pixels were read
//   driver accessible [timeout_ms]          the client area as a screen reader reads it:
//                                           "self=role|name", "children=N", and one line
//                                           "childN=role|name|value|x,y,w,h" each
//   driver accessible-events timeout_ms     record the status window's accessibility
//                                           events (any process) until it is gone: one
//                                           line "event=<n> <hex> <child> <name or value>"
//                                           each, after "ready=1", in the order they came
//                                           (n counts them), each read when its turn came
//
// Exit status: 0 on success, 2 when what was waited for did not come.
#include <windows.h>
#include <wincred.h>
#include <oleacc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kClassName[] = "Stoneleaf Patcher";

HWND WaitForWindow(DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        HWND w = FindWindowA(kClassName, nullptr);
        if (w != nullptr)
            return w;
        if (GetTickCount() - start > timeoutMs)
            return nullptr;
        Sleep(20);
    }
}

std::string Hex(COLORREF c) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x", GetRValue(c), GetGValue(c), GetBValue(c));
    return text;
}

// Colour of a client pixel; a negative y counts from the client's bottom.
std::string ClientPixel(HWND w, int x, int y) {
    RECT client;
    GetClientRect(w, &client);
    HDC dc = GetDC(w);
    const std::string colour = Hex(GetPixel(dc, x, y < 0 ? client.bottom + y : y));
    ReleaseDC(w, dc);
    return colour;
}

int CommandWindow(int argc, char** argv) {
    HWND w = WaitForWindow(argc > 2 ? std::atoi(argv[2]) : 10000);
    if (w == nullptr)
        return 2;
    char text[256];
    GetClassNameA(w, text, sizeof text);
    std::printf("class=%s\n", text);
    GetWindowTextA(w, text, sizeof text);
    std::printf("title=%s\n", text);
    std::printf("style=%08lx\n", static_cast<unsigned long>(GetWindowLongA(w, GWL_STYLE)));
    std::printf("exstyle=%08lx\n", static_cast<unsigned long>(GetWindowLongA(w, GWL_EXSTYLE)));
    RECT r;
    GetWindowRect(w, &r);
    std::printf("rect=%ld,%ld,%ld,%ld\n", r.left, r.top, r.right, r.bottom);
    GetClientRect(w, &r);
    std::printf("client=%ld,%ld\n", r.right, r.bottom);
    std::printf("screen=%d,%d\n", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    std::printf("owner=%p\n", static_cast<void*>(GetWindow(w, GW_OWNER)));
    std::printf("parent=%p\n", static_cast<void*>(GetParent(w)));
    std::printf("visible=%d\n", IsWindowVisible(w) ? 1 : 0);
    std::printf("menu=%p\n", static_cast<void*>(GetMenu(w)));
    std::printf("classstyle=%lx\n", static_cast<unsigned long>(GetClassLongA(w, GCL_STYLE)));
    std::printf("classbrush=%lu\n", static_cast<unsigned long>(GetClassLongPtrA(w, GCLP_HBRBACKGROUND)));
    std::printf("classicon=%d\n", GetClassLongPtrA(w, GCLP_HICON) != 0 ? 1 : 0);
    return 0;
}

int CommandPixels(int argc, char** argv) {
    HWND w = WaitForWindow(10000);
    if (w == nullptr)
        return 2;
    for (int i = 2; i < argc; ++i) {
        int x = 0, y = 0;
        std::sscanf(argv[i], "%d,%d", &x, &y);
        std::printf("%d,%d=%s\n", x, y, ClientPixel(w, x, y).c_str());
    }
    return 0;
}

int CommandWaitPixel(int argc, char** argv) {
    if (argc < 6)
        return 1;
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    const std::string want = argv[4];
    const DWORD timeoutMs = static_cast<DWORD>(std::atoi(argv[5]));
    const DWORD start = GetTickCount();
    std::string seen;
    for (;;) {
        HWND w = FindWindowA(kClassName, nullptr);
        if (w != nullptr) {
            seen = ClientPixel(w, x, y);
            if (seen == want) {
                std::printf("pixel=%s\n", seen.c_str());
                return 0;
            }
        }
        if (GetTickCount() - start > timeoutMs) {
            std::printf("pixel=%s\n", seen.c_str());
            return 2;
        }
        Sleep(20);
    }
}

// The right edge of the cyan bar, read on the client's bottom row.
int BarEdge(HWND w) {
    RECT client;
    GetClientRect(w, &client);
    const int width = client.right;
    if (width <= 0 || client.bottom <= 0)
        return 0;
    // One copy of the row, not a GetPixel per pixel, so a sample is quick.
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = 1;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = GetDC(w);
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP row = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, row);
    BitBlt(memory, 0, 0, width, 1, dc, 0, client.bottom - 1, SRCCOPY);
    GdiFlush();
    // The text may cross the row in black, so the edge is behind the last
    // cyan pixel (BGRX: blue and green full, no red).
    const uint32_t* pixels = static_cast<const uint32_t*>(bits);
    int x = width;
    while (x > 0 && (pixels[x - 1] & 0xFFFFFF) != 0x00FFFF)
        --x;
    SelectObject(memory, old);
    DeleteObject(row);
    DeleteDC(memory);
    ReleaseDC(w, dc);
    return x;
}

int CommandBarEdges(int argc, char** argv) {
    if (argc < 4)
        return 1;
    const DWORD interval = static_cast<DWORD>(std::atoi(argv[2]));
    const int count = std::atoi(argv[3]);
    HWND w = WaitForWindow(10000);
    if (w == nullptr)
        return 2;
    RECT client;
    GetClientRect(w, &client);
    std::printf("client=%ld\n", client.right);
    for (int i = 0; i < count && IsWindow(w); ++i) {
        const int edge = BarEdge(w);
        FILETIME now;
        GetSystemTimePreciseAsFileTime(&now);
        const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        std::printf("sample=%.6f %d\n", static_cast<double>(ticks) / 1e7 - 11644473600.0, edge);
        Sleep(interval);
    }
    return 0;
}

// Keeps one window of its own open until killed, so that Wine's desktop
// stays up between test runs instead of being started anew by two programs
// at once.
int CommandHold() {
    HWND w = CreateWindowExA(WS_EX_TOOLWINDOW, "STATIC", "driver hold", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                             GetModuleHandleA(nullptr), nullptr);
    if (w == nullptr)
        return 2;
    std::printf("ready=1\n");
    std::fflush(stdout);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0)
        DispatchMessageA(&m);
    return 0;
}

int CommandRedraw() {
    HWND w = WaitForWindow(10000);
    if (w == nullptr)
        return 2;
    InvalidateRect(w, nullptr, TRUE);
    return 0;
}

// Asks the window count times, interval_ms apart, to answer a message
// within 100 ms, as Windows asks before it calls a window "Not Responding":
// one line each, whether it answered and in how many milliseconds; then,
// with --close, closes it and says whether the process ended, how long
// WM_CLOSE took to be handled and how long the process took to end after.
int CommandAnswers(int argc, char** argv) {
    if (argc < 4)
        return 1;
    const DWORD interval = static_cast<DWORD>(std::atoi(argv[2]));
    const int count = std::atoi(argv[3]);
    const bool close = argc > 4 && std::strcmp(argv[4], "--close") == 0;
    HWND w = WaitForWindow(10000);
    if (w == nullptr)
        return 2;
    for (int i = 0; i < count; ++i) {
        Sleep(interval);
        const DWORD start = GetTickCount();
        DWORD_PTR result = 0;
        const bool answered = SendMessageTimeoutA(w, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 100, &result) != 0;
        std::printf("answer%d=%d %lu\n", i, answered ? 1 : 0, static_cast<unsigned long>(GetTickCount() - start));
    }
    if (close) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        const DWORD start = GetTickCount();
        DWORD_PTR result = 0;
        SendMessageTimeoutA(w, WM_CLOSE, 0, 0, SMTO_NORMAL, 10000, &result);
        const DWORD handled = GetTickCount();
        const bool ended = process != nullptr && WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
        std::printf("closed=%d %lu %lu\n", ended ? 1 : 0, static_cast<unsigned long>(handled - start),
                    static_cast<unsigned long>(GetTickCount() - handled));
        if (process != nullptr)
            CloseHandle(process);
    }
    return 0;
}

// Puts a certificate (DER) into the current user's Root store, as a
// company puts its own root there; Wine writes the store only when it is
// closed.
int CommandAddRoot(int argc, char** argv) {
    if (argc < 3)
        return 1;
    FILE* f = std::fopen(argv[2], "rb");
    if (f == nullptr)
        return 2;
    std::vector<unsigned char> der(65536);
    const size_t length = std::fread(der.data(), 1, der.size(), f);
    std::fclose(f);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (store == nullptr)
        return 3;
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                        static_cast<DWORD>(length), CERT_STORE_ADD_REPLACE_EXISTING,
                                                        nullptr);
    CertCloseStore(store, 0);
    std::printf("added=%d\n", added ? 1 : 0);
    return added ? 0 : 4;
}

// Knocks at the status window as another program on the desktop could:
// every message of the application's own range that the updater uses (and
// one it does not), sent and posted, with null, small and junk parameters,
// for duration ms or until the window goes.
int CommandKnock(int argc, char** argv) {
    const DWORD duration = argc > 2 ? static_cast<DWORD>(std::atoi(argv[2])) : 5000;
    HWND w = WaitForWindow(10000);
    if (w == nullptr)
        return 2;
    const UINT messages[] = {WM_USER + 1, WM_USER + 2, WM_USER + 50, WM_USER + 51, WM_USER + 52, WM_USER + 7};
    const LPARAM values[] = {0, 1, static_cast<LPARAM>(0xDEADBEEF), 0x10000};
    const DWORD start = GetTickCount();
    int rounds = 0, answered = 0;
    while (GetTickCount() - start < duration && IsWindow(w)) {
        for (UINT message : messages)
            for (LPARAM value : values) {
                DWORD_PTR result = 0;
                if (SendMessageTimeoutA(w, message, 7, value, SMTO_ABORTIFHUNG, 200, &result) != 0)
                    ++answered;
                PostMessageA(w, message, 7, value);
            }
        ++rounds;
        Sleep(5);
    }
    std::printf("rounds=%d\nanswered=%d\n", rounds, answered);
    return 0;
}

// Stores a generic credential for target in the Credential Manager, as
// `cmdkey /generic:` does (Wine has no cmdkey), or removes it.
int CommandCredential(int argc, char** argv, bool write) {
    if (argc < (write ? 5 : 3))
        return 1;
    auto wide = [](const char* text) {
        std::wstring out;
        for (; *text != '\0'; ++text)
            out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
        return out;
    };
    const std::wstring target = wide(argv[2]);
    if (!write)
        return CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND ? 0 : 2;
    std::wstring user = wide(argv[3]), password = wide(argv[4]);
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(target.c_str());
    credential.UserName = const_cast<wchar_t*>(user.c_str());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(&password[0]);
    credential.CredentialBlobSize = static_cast<DWORD>(password.size() * sizeof(wchar_t));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&credential, 0) ? 0 : 2;
}

int CommandClose() {
    HWND w = WaitForWindow(10000);
    if (w == nullptr)
        return 2;
    PostMessageA(w, WM_CLOSE, 0, 0);
    return 0;
}

struct FoundDialog {
    HWND dialog;
};

BOOL CALLBACK FindDialog(HWND w, LPARAM param) {
    char name[64];
    GetClassNameA(w, name, sizeof name);
    if (std::strcmp(name, "#32770") == 0 && IsWindowVisible(w)) {
        reinterpret_cast<FoundDialog*>(param)->dialog = w;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK ListButtons(HWND w, LPARAM param) {
    char name[64];
    GetClassNameA(w, name, sizeof name);
    if (std::strcmp(name, "Button") == 0 && IsWindowVisible(w)) {
        char text[64];
        GetWindowTextA(w, text, sizeof text);
        std::string& list = *reinterpret_cast<std::string*>(param);
        if (!list.empty())
            list += "|";
        list += text;
    }
    return TRUE;
}

// Escapes CR and LF so one message stays on one line.
std::string OneLine(const char* text) {
    std::string out;
    for (; *text; ++text) {
        if (*text == '\n') out += "\\n";
        else if (*text == '\r') out += "\\r";
        else if (*text == '\\') out += "\\\\";
        else out += *text;
    }
    return out;
}

int CommandMsgbox(int argc, char** argv) {
    const DWORD timeoutMs = argc > 2 ? static_cast<DWORD>(std::atoi(argv[2])) : 10000;
    const bool keep = argc > 3 && std::strcmp(argv[3], "--keep") == 0;
    const DWORD start = GetTickCount();
    FoundDialog found = {nullptr};
    for (;;) {
        EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&found));
        if (found.dialog != nullptr)
            break;
        if (GetTickCount() - start > timeoutMs)
            return 2;
        Sleep(20);
    }
    // The box may still be laying itself out: ask for its text with a time
    // limit, until it has some.
    char text[1024] = "";
    while (GetTickCount() - start <= timeoutMs) {
        HWND label = GetDlgItem(found.dialog, 0xFFFF);
        DWORD_PTR length = 0;
        if (label != nullptr &&
            SendMessageTimeoutA(label, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                                500, &length) != 0 &&
            length > 0)
            break;
        Sleep(20);
    }
    char caption[256] = "";
    GetWindowTextA(found.dialog, caption, sizeof caption);
    std::printf("caption=%s\n", OneLine(caption).c_str());
    std::printf("text=%s\n", OneLine(text).c_str());
    HWND owner = GetWindow(found.dialog, GW_OWNER);
    HWND status = FindWindowA(kClassName, nullptr);
    std::printf("owner=%s\n", owner == nullptr ? "none" : owner == status ? "status" : "other");
    std::string buttons;
    EnumChildWindows(found.dialog, ListButtons, reinterpret_cast<LPARAM>(&buttons));
    std::printf("buttons=%s\n", buttons.c_str());
    std::fflush(stdout);
    if (!keep)
        PostMessageA(found.dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
}

std::string Narrow(BSTR text) {
    std::string out;
    for (UINT i = 0; text != nullptr && i < SysStringLen(text); ++i)
        out += text[i] >= 0x20 && text[i] < 0x7f && text[i] != '|' ? static_cast<char>(text[i]) : '?';
    return out;
}

// "role|name|value|x,y,w,h" of the object itself (child 0) or a child.
std::string Describe(IAccessible* object, LONG child) {
    VARIANT id;
    VariantInit(&id);
    id.vt = VT_I4;
    id.lVal = child;
    VARIANT role;
    VariantInit(&role);
    char text[64] = "";
    if (object->get_accRole(id, &role) == S_OK && role.vt == VT_I4)
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(role.lVal));
    std::string out = text;
    for (int which = 0; which < 2; ++which) {
        BSTR value = nullptr;
        const HRESULT hr = which == 0 ? object->get_accName(id, &value) : object->get_accValue(id, &value);
        out += "|" + (hr == S_OK ? Narrow(value) : std::string());
        SysFreeString(value);
    }
    LONG x = 0, y = 0, w = 0, h = 0;
    object->accLocation(&x, &y, &w, &h, id);
    std::snprintf(text, sizeof text, "|%ld,%ld,%ld,%ld", x, y, w, h);
    return out + text;
}

int CommandAccessible(int argc, char** argv) {
    HWND w = WaitForWindow(argc > 2 ? std::atoi(argv[2]) : 10000);
    if (w == nullptr)
        return 2;
    CoInitialize(nullptr);
    IAccessible* object = nullptr;
    const HRESULT hr = AccessibleObjectFromWindow(w, OBJID_CLIENT, IID_IAccessible, reinterpret_cast<void**>(&object));
    std::printf("result=0x%08lx\n", static_cast<unsigned long>(hr));
    if (FAILED(hr) || object == nullptr)
        return 2;
    std::printf("self=%s\n", Describe(object, CHILDID_SELF).c_str());
    LONG count = -1;
    object->get_accChildCount(&count);
    std::printf("children=%ld\n", count);
    for (LONG i = 1; i <= count; ++i)
        std::printf("child%ld=%s\n", i, Describe(object, i).c_str());
    object->Release();
    return 0;
}

struct ArrivedEvent {
    DWORD event;
    HWND window;
    LONG child;
};

std::vector<ArrivedEvent> g_arrived;
size_t g_read = 0;
bool g_reading = false;
bool g_seenWindow = false;

// The name or value an event is about, as a screen reader would read it.
std::string Heard(const ArrivedEvent& e) {
    IAccessible* object = nullptr;
    VARIANT which;
    VariantInit(&which);
    if (FAILED(AccessibleObjectFromEvent(e.window, OBJID_CLIENT, e.child, &object, &which)) || object == nullptr)
        return "?";
    const std::string seen = Describe(object, which.vt == VT_I4 ? which.lVal : e.child);
    object->Release();
    // role|name|value|place: the name for a name change, else the value
    const size_t name = seen.find('|') + 1, value = seen.find('|', name) + 1;
    return e.event == EVENT_OBJECT_NAMECHANGE ? seen.substr(name, value - 1 - name)
                                              : seen.substr(value, seen.find('|', value) - value);
}

// Reading an object of another process lets messages in, and with them the
// next events: those wait their turn, so that the events are read one after
// the other, in the order they came.
void CALLBACK PrintEvent(HWINEVENTHOOK, DWORD event, HWND window, LONG objectId, LONG child, DWORD, DWORD) {
    char name[64] = "";
    if (objectId != OBJID_CLIENT || window == nullptr || !GetClassNameA(window, name, sizeof name) ||
        std::strcmp(name, kClassName) != 0)
        return;
    g_seenWindow = true;
    g_arrived.push_back({event, window, child});
    if (g_reading)
        return;
    g_reading = true;
    while (g_read < g_arrived.size()) {
        const ArrivedEvent e = g_arrived[g_read++];
        std::printf("event=%u 0x%lx %ld %s\n", static_cast<unsigned>(g_read), static_cast<unsigned long>(e.event),
                    e.child, Heard(e).c_str());
        std::fflush(stdout);
    }
    g_reading = false;
}

int CommandAccessibleEvents(int argc, char** argv) {
    if (argc < 3)
        return 1;
    const DWORD timeoutMs = static_cast<DWORD>(std::atoi(argv[2]));
    CoInitialize(nullptr);
    HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_VALUECHANGE, nullptr, PrintEvent,
                                         0, 0,  // every process and thread
                                         WINEVENT_OUTOFCONTEXT);
    if (hook == nullptr)
        return 2;
    std::printf("ready=1\n");
    std::fflush(stdout);
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&m);
        // The window may come and go while the events are being read.
        HWND w = FindWindowA(kClassName, nullptr);
        g_seenWindow = g_seenWindow || w != nullptr;
        if (g_seenWindow && w == nullptr)
            break;
    }
    UnhookWinEvent(hook);
    return g_seenWindow ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 1;
    const std::string command = argv[1];
    int rc = 1;
    if (command == "window") rc = CommandWindow(argc, argv);
    else if (command == "pixels") rc = CommandPixels(argc, argv);
    else if (command == "wait-pixel") rc = CommandWaitPixel(argc, argv);
    else if (command == "close") rc = CommandClose();
    else if (command == "answers") rc = CommandAnswers(argc, argv);
    else if (command == "knock") rc = CommandKnock(argc, argv);
    else if (command == "add-root") rc = CommandAddRoot(argc, argv);
    else if (command == "cred-write") rc = CommandCredential(argc, argv, true);
    else if (command == "cred-delete") rc = CommandCredential(argc, argv, false);
    else if (command == "redraw") rc = CommandRedraw();
    else if (command == "hold") rc = CommandHold();
    else if (command == "msgbox") rc = CommandMsgbox(argc, argv);
    else if (command == "bar-edges") rc = CommandBarEdges(argc, argv);
    else if (command == "accessible") rc = CommandAccessible(argc, argv);
    else if (command == "accessible-events") rc = CommandAccessibleEvents(argc, argv);
    std::fflush(stdout);
    return rc;
}
