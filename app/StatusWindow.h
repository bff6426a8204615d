#pragma once

// The status window: its class, the window, its procedure and its painting
// of the status model (app/StatusModel.h).

#include <windows.h>

#define WM_PATCHER_START (WM_USER + 1)

void RegisterPatcherClass(HINSTANCE instance);
int CreatePatcherWindow(HINSTANCE instance, int showCommand);
LRESULT CALLBACK PatcherWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PaintStatus();
