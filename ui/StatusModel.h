#pragma once

#include <windows.h>

#include <cstdint>

#include "ui/StatusPhase.h"

// What the status window shows; written by the update sequence and read by
// the painting and the accessible object, on the window thread only.
extern int32_t g_phase;
extern int32_t g_serverVersion;
extern int32_t g_updateSize;
extern int32_t g_receivedBytes;
extern HWND g_hWnd;
