#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The start message and the three download notifications, on the window thread.
void HandleSequenceMessage(UINT message, WPARAM wParam, LPARAM lParam);

// The failure report's text for a code.
void FormatFailureReport(int32_t code, char* out, size_t capacity);
