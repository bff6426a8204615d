#pragma once

#include <windows.h>

#include <cstdint>

// What the status window shows; written by the update sequence and read by
// the painting, on the window thread only.
enum {
    PHASE_IDLE = 0,
    PHASE_CHECKING = 1,
    PHASE_DOWNLOADING = 2,
};

extern int32_t g_phase;
extern int32_t g_localVersion;
extern int32_t g_serverVersion;
extern int32_t g_updateSize;
extern int32_t g_receivedBytes;
extern HWND g_hWnd;
extern HINSTANCE g_hInst;
