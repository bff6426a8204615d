#pragma once

// The status window: its class, the window and its procedure, the painting
// of the status model, and what it tells assistive technology. The update
// sequence reaches the window through this header alone.

#include <windows.h>

#include "ui/StatusModel.h"

#define WM_PATCHER_START (WM_USER + 1)

// Takes the messages of the application's own range (WM_USER up to
// WM_APP: the start message, the download's notifications), on the window
// thread. Handed over before the window is made; without one the window
// answers them with 0 and does nothing else.
typedef void (*SequenceMessageHandler)(UINT message, WPARAM wParam, LPARAM lParam);
void SetSequenceMessageHandler(SequenceMessageHandler handler);

void RegisterPatcherClass(HINSTANCE instance);
int CreatePatcherWindow(HINSTANCE instance, int showCommand);
LRESULT CALLBACK PatcherWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PaintStatus();

// The sequence has moved g_phase on: in the download phase the whole window
// is repainted, erased; a screen reader is told the new text and, in the
// download phase, that the bar has appeared.
void StatusPhaseChanged();

// The sequence has counted a block: a repaint is asked for only when the
// bar's edge has moved, and a screen reader is told only when the bar's
// percentage has changed.
void StatusProgressChanged();
