#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Starts what can go on while the window is made: the lookup of the proxy
// settings for the first request.
void PrepareSequence();

// The start message and the three download notifications, on the window thread.
void HandleSequenceMessage(UINT message, WPARAM wParam, LPARAM lParam);

// The last line of a run's log: how it ended, and its exit status.
void LogRunEnd(const char* outcome, int exitCode);

// The failure report's text for a code.
void FormatFailureReport(int32_t code, char* out, size_t capacity);
