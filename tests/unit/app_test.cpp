#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "PatcherSettings.h"
#include "app/BarWidth.h"
#include "app/DecimalValue.h"
#include "app/Der.h"
#include "app/PeLayout.h"
#include "app/SignerTrust.h"
#include "app/StatusModel.h"
#include "app/UpdateSequence.h"
#include "app/UpdateVerifier.h"

TEST(BarWidth, RightEdges) {
    const struct {
        int32_t received, expected, edge;
    } cases[] = {
        {0, 100, 0},      {1, 100, 1},          {2, 100, 3},     {50, 100, 89},      {100, 100, 179},
        {150, 100, 269},  {0, 0, 0},            {5, 0, 0},       {-5, 0, 0},         {1, 3, 59},
        {1000, 2000, 89}, {INT32_MAX, 1, INT32_MAX}, {2000000, 2000000, 179},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.edge, BarRightEdge(c.received, c.expected)) << c.received << " of " << c.expected;
}

TEST(DecimalValue, ConvertsAsAtoiWithClamping) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12", 12},       {"   12", 12},        {"\t\r\n12", 12},         {"+12", 12},
        {"-3", -3},       {"7b", 7},            {"b7", 0},                {"", 0},
        {"+", 0},         {"- 3", 0},           {"++3", 0},               {"12 34", 12},
        {"2147483647", INT32_MAX},              {"2147483648", INT32_MAX}, {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},             {"-2147483649", INT32_MIN}, {"-99999999999999999999", INT32_MIN},
        {"0000000000000000000042", 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, ParseDecimalValue(c.text)) << "'" << c.text << "'";
}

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

TEST(PeLayout, CertificateTableMustEndTheFile) {
    // A minimal PE32 head: "MZ", e_lfanew 0x80, "PE\0\0", the optional header
    // magic, and the certificate table entry (data directory 4).
    auto head = [](uint16_t magic, uint32_t offset, uint32_t size) {
        std::string h(0x200, '\0');
        h[0] = 'M';
        h[1] = 'Z';
        h[0x3C] = static_cast<char>(0x80);
        std::memcpy(&h[0x80], "PE\0\0", 4);
        std::memcpy(&h[0x80 + 24], &magic, 2);
        const size_t entry = 0x80 + 24 + (magic == 0x20B ? 112 : 96) + 32;
        std::memcpy(&h[entry], &offset, 4);
        std::memcpy(&h[entry + 4], &size, 4);
        return h;
    };
    const struct {
        const char* name;
        std::string head;
        uint64_t fileSize;
        bool ok;
    } cases[] = {
        {"PE32, table at the end", head(0x10B, 0x1000, 0x500), 0x1500, true},
        {"PE32+, table at the end", head(0x20B, 0x1000, 0x500), 0x1500, true},
        {"bytes behind the table", head(0x10B, 0x1000, 0x500), 0x1501, false},
        {"no table", head(0x10B, 0, 0), 0x1500, false},
        {"table beyond the end", head(0x10B, 0x1000, 0x500), 0x1400, false},
        {"unknown magic", head(0x107, 0x1000, 0x500), 0x1500, false},
        {"not MZ", std::string(0x200, 'x'), 0x1500, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ok, CertificateTableEndsFile(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size(),
                                                 c.fileSize))
            << c.name;
    const std::string truncated = head(0x10B, 0x1000, 0x500).substr(0, 0x90);
    EXPECT_FALSE(CertificateTableEndsFile(reinterpret_cast<const uint8_t*>(truncated.data()), truncated.size(), 0x1500));
}

namespace {

// A DER element: tag, shortest length, content.
std::string Der(uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += "\x81";
        out += static_cast<char>(n);
    } else {
        out += "\x82";
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    }
    return out + content;
}

// A WIN_CERTIFICATE: dwLength, wRevision 2.0, wCertificateType, then bytes.
std::string WinCertificate(uint32_t length, uint16_t type, const std::string& bytes) {
    std::string out(8, '\0');
    std::memcpy(&out[0], &length, 4);
    out[4] = 0x00;
    out[5] = 0x02;
    std::memcpy(&out[6], &type, 2);
    return out + bytes;
}

}  // namespace

TEST(PeLayout, CertificateTableHoldsTheSignatureAndNothingElse) {
    const std::string signature = Der(DER_SEQUENCE, Der(0x06, "\x2a\x86\x48") + std::string(300, 's'));
    auto table = [&](const std::string& bytes, int lengthDelta = 0, uint16_t type = 2) {
        return WinCertificate(static_cast<uint32_t>(8 + bytes.size() + lengthDelta), type, bytes);
    };
    const struct {
        const char* name;
        std::string table;
        bool ok;
    } cases[] = {
        {"signature alone", table(signature), true},
        {"seven zero bytes of alignment", table(signature + std::string(7, '\0')), true},
        {"eight zero bytes", table(signature + std::string(8, '\0')), false},
        {"4 KiB behind the signature, both lengths raised", table(signature + std::string(4096, '\x90')), false},
        {"a non-zero alignment byte", table(signature + std::string("\0\0\x01", 3)), false},
        {"a second certificate entry", table(signature + WinCertificate(8 + 4, 2, "\x30\x02\0\0")), false},
        {"dwLength short of the table", table(signature, -1), false},
        {"dwLength past the table", table(signature, 1), false},
        {"not PKCS#7 signed data", table(signature, 0, 1), false},
        {"signature longer than its table", table(signature.substr(0, signature.size() - 1)), false},
        {"not a DER sequence", table(std::string(16, '\x31')), false},
        {"only a header", table(""), false},
        {"not even a header", std::string(7, '\0'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ok, CertificateTableIsExact(reinterpret_cast<const uint8_t*>(c.table.data()), c.table.size()))
            << c.name;
}

TEST(Der, FindsTheSubjectPublicKeyInfo) {
    const std::string spki = Der(DER_SEQUENCE, Der(DER_SEQUENCE, "\x06\x01\x2a") + Der(0x03, "\0key"));
    const std::string seq = Der(DER_SEQUENCE, "");
    const std::string serial = Der(DER_INTEGER, "\x05");
    auto cert = [&](const std::string& tbs) { return Der(DER_SEQUENCE, Der(DER_SEQUENCE, tbs) + seq + Der(0x03, "\0s")); };
    const std::string bigSubject = Der(DER_SEQUENCE, std::string(300, 'n'));
    const struct {
        const char* name;
        std::string der;
        bool found;
    } cases[] = {
        {"v3 with a version", cert(Der(DER_CONTEXT_0, Der(DER_INTEGER, "\x02")) + serial + seq + seq + seq + seq + spki + seq),
         true},
        {"v1 without a version", cert(serial + seq + seq + seq + seq + spki), true},
        {"long-form lengths", cert(serial + seq + bigSubject + seq + bigSubject + spki), true},
        {"no key", cert(serial + seq + seq + seq + seq), false},
        {"a field missing", cert(serial + seq + seq + seq + spki), false},
        {"bytes behind the certificate", cert(serial + seq + seq + seq + seq + spki) + "x", false},
        {"cut short", cert(serial + seq + seq + seq + seq + spki).substr(0, 20), false},
        {"indefinite length", "\x30\x80" + serial + "\0\0", false},
        {"length not in its shortest form", "\x30\x81\x03" + serial, false},
    };
    for (const auto& c : cases) {
        const uint8_t* at = nullptr;
        size_t length = 0;
        const bool found = FindSubjectPublicKeyInfo(reinterpret_cast<const uint8_t*>(c.der.data()), c.der.size(), &at,
                                                    &length);
        EXPECT_EQ(c.found, found) << c.name;
        if (found && c.found) {
            EXPECT_EQ(spki, std::string(reinterpret_cast<const char*>(at), length)) << c.name;
        }
    }
}

TEST(SignerTrust, PinsAndResults) {
    const std::string a(64, 'a'), b(64, 'b');
    const std::string pins = a + ";" + b;
    EXPECT_TRUE(PinListHas(pins.c_str(), a));
    EXPECT_TRUE(PinListHas(pins.c_str(), b));
    EXPECT_TRUE(PinListHas((a + "," + b).c_str(), b));
    EXPECT_FALSE(PinListHas(pins.c_str(), std::string(64, 'c')));
    EXPECT_FALSE(PinListHas(pins.c_str(), a.substr(0, 63)));
    EXPECT_FALSE(PinListHas(pins.c_str(), ""));
    EXPECT_FALSE(PinListHas("", a));

    const struct {
        const char* name;
        uint32_t result;
        bool acceptedWithPin;  // pinned and valid in time
    } cases[] = {
        {"success", 0, true},
        {"CERT_E_UNTRUSTEDROOT", 0x800B0109u, true},
        {"CERT_E_CHAINING (partial chain)", 0x800B010Au, true},
        {"TRUST_E_BAD_DIGEST", 0x80096010u, false},
        {"TRUST_E_CERT_SIGNATURE", 0x80096004u, false},
        {"TRUST_E_NOSIGNATURE", 0x800B0100u, false},
        {"TRUST_E_EXPLICIT_DISTRUST", 0x800B0111u, false},
        {"CERT_E_REVOKED", 0x800B010Cu, false},
        {"CERT_E_EXPIRED", 0x800B0101u, false},
        {"CERT_E_UNTRUSTEDTESTROOT", 0x800B010Du, false},
        {"TRUST_E_SUBJECT_NOT_TRUSTED", 0x800B0004u, false},
        {"E_FAIL", 0x80004005u, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.acceptedWithPin, AcceptSigner(c.result, true, true)) << c.name;
        EXPECT_FALSE(AcceptSigner(c.result, false, true)) << c.name << ", not pinned";
        EXPECT_FALSE(AcceptSigner(c.result, true, false)) << c.name << ", expired at signing";
    }
}
