// Micro-benchmarks for the design floor of a download:
//   floor_micro sendmessage N   round trip of one cross-thread SendMessage
//   floor_micro copy SRC DST    one copy of a file in 1024-byte blocks
//   floor_micro paint N         one repaint of the status window, as after a block
//   floor_micro recv PORT PATH  a GET on loopback, received in 1024-byte blocks
//   floor_micro invalidate N    one repaint request of the status window, no paint
//   floor_micro write N         one 1024-byte block appended to the raw temporary file
//   floor_micro decode N        one 1024-byte block decoded into the part file
// Each prints "microseconds=<total>".
#include <windows.h>
#include <winsock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "Loopback.h"
#include "net/HttpResponse.h"
#include "net/PartFile.h"
#include "ui/StatusWindow.h"

namespace {

// Shared by the "sendmessage" mode and its Sender thread without a lock: main sets both variables
// before it creates the thread, and nothing writes them afterwards.
HWND g_window;
int g_count;

// Answers the measured message at once with 0, so the time taken is that of the switch between the
// threads and not of any handler work.
LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_USER + 51)
        return 0;
    return DefWindowProcA(w, m, wp, lp);
}

// Runs on its own thread, because a SendMessage within the window's thread would call Proc
// directly. Each call blocks until Proc has returned, so the round trips follow one another and
// never overlap.
DWORD WINAPI Sender(LPVOID) {
    for (int i = 0; i < g_count; ++i)
        SendMessageA(g_window, WM_USER + 51, 1024, 0);
    // Posted only after the last send has returned, so the loop in main cannot end before all
    // g_count trips are done.
    PostMessageA(g_window, WM_QUIT, 0, 0);
    return 0;
}

// Microseconds from an arbitrary origin, so only differences mean anything. With 10,000,000 ticks
// a second, 25,000 ticks give 2500. The product is taken in double because a 64-bit integer could
// overflow on it.
double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1e6 / static_cast<double>(f.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "sendmessage") == 0) {
        g_count = std::atoi(argv[2]);
        WNDCLASSA wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "FloorMicro";
        RegisterClassA(&wc);
        g_window = CreateWindowA(wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
        const double start = Now();
        // Closing the handle does not stop the thread. Its creation falls inside the measured
        // time, a fixed cost that a large N spreads thin.
        CloseHandle(CreateThread(nullptr, 0, Sender, nullptr, 0, nullptr));
        MSG m;
        // The sent messages are handled inside GetMessageA, which hands only posted ones to the
        // loop body; WM_QUIT makes it return 0.
        while (GetMessageA(&m, nullptr, 0, 0) > 0)
            DispatchMessageA(&m);
        std::printf("microseconds=%.0f\n", Now() - start);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "paint") == 0) {
        const int count = std::atoi(argv[2]);
        RegisterPatcherClass(GetModuleHandleA(nullptr));
        CreatePatcherWindow(GetModuleHandleA(nullptr), SW_SHOWNORMAL);
        g_phase = PHASE_DOWNLOADING;
        g_serverVersion = 7;
        // The loop below adds 1024 to g_receivedBytes in each pass, so it grows by exactly this
        // size: 3 passes for 3072 bytes.
        g_updateSize = count * 1024;
        const double start = Now();
        for (int i = 0; i < count; ++i) {
            g_receivedBytes += 1024;
            InvalidateRgn(g_hWnd, nullptr, FALSE);
            // Paints now, without the message queue. Left out, the repeated invalidations would
            // merge into one pending paint.
            UpdateWindow(g_hWnd);
        }
        // GDI may batch drawing calls; flushing them before the clock is read counts their cost
        // too.
        GdiFlush();
        std::printf("microseconds=%.0f\n", Now() - start);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "recv") == 0) {
        WSADATA data;
        WSAStartup(MAKEWORD(1, 1), &data);
        SOCKET s = ConnectLoopback(std::atoi(argv[2]));
        if (s == INVALID_SOCKET)
            return 1;
        // "Connection: close" asks the server to close after its answer, which is what ends the
        // receive loop below.
        SendAll(s, std::string("GET ") + argv[3] + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        const double start = Now();
        char block[1024];
        long blocks = 0;
        // A recv may deliver less than 1024 bytes, so blocks counts calls, headers included, and
        // can exceed the size divided by 1024.
        while (recv(s, block, sizeof block, 0) > 0)
            ++blocks;
        std::printf("microseconds=%.0f\nblocks=%ld\n", Now() - start, blocks);
        closesocket(s);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "invalidate") == 0) {
        const int count = std::atoi(argv[2]);
        RegisterPatcherClass(GetModuleHandleA(nullptr));
        CreatePatcherWindow(GetModuleHandleA(nullptr), SW_SHOWNORMAL);
        const double start = Now();
        // Nothing here handles messages or calls UpdateWindow, so the requests only add to the
        // window's update region.
        for (int i = 0; i < count; ++i)
            InvalidateRgn(g_hWnd, nullptr, FALSE);
        std::printf("microseconds=%.0f\n", Now() - start);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0) {
        const int count = std::atoi(argv[2]);
        FILE* out = std::fopen("micro-write.tmp", "wb");
        char block[1024] = {};
        const double start = Now();
        for (int i = 0; i < count; ++i)
            std::fwrite(block, 1, sizeof block, out);
        // Closed before the clock is read, so that the bytes still in the stream's buffer are
        // written within the measured time.
        std::fclose(out);
        std::printf("microseconds=%.0f\n", Now() - start);
        std::remove("micro-write.tmp");
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "decode") == 0) {
        const int count = std::atoi(argv[2]);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count * 1024) + "\r\n\r\n";
        CPartFile part;
        part.Create("micro-decode.part");
        CHttpResponseDecoder decoder(part, static_cast<uint64_t>(count) * 1024);
        // The header goes in before the clock starts, leaving only body blocks to measure. Its
        // Content-Length equals what the loop feeds: for N = 3, 3072 bytes.
        decoder.Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size());
        uint8_t block[1024] = {};
        const double start = Now();
        for (int i = 0; i < count; ++i)
            decoder.Feed(block, sizeof block);
        std::printf("microseconds=%.0f\n", Now() - start);
        // The exit code tells whether the decoder accepted the whole response; the printed time
        // does not include Finish.
        return decoder.Finish() == 0 ? 0 : 1;
    }
    if (argc >= 4 && std::strcmp(argv[1], "copy") == 0) {
        const double start = Now();
        FILE* in = std::fopen(argv[2], "rb");
        FILE* out = std::fopen(argv[3], "wb");
        if (!in || !out)
            return 1;
        char block[1024];
        size_t n;
        // Writes only what was read: a file of 2500 bytes goes over as 1024, 1024 and 452.
        while ((n = std::fread(block, 1, sizeof block, in)) > 0)
            std::fwrite(block, 1, n, out);
        std::fclose(in);
        std::fclose(out);
        std::printf("microseconds=%.0f\n", Now() - start);
        return 0;
    }
    // An unknown mode or too few arguments: nothing is printed.
    return 1;
}
