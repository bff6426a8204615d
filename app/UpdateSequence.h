#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "policy/PolicyRules.h"

// The build's own settings, before any policy.
RunSettings BuildSettings();

// Takes the settings the run goes by (the build's, as the policy read at
// the start changed them) and starts what can go on while the window is
// made: the lookup of the proxy settings for the first request.
void PrepareSequence(const RunSettings& settings);

// The start message and the three download notifications, on the window thread.
void HandleSequenceMessage(UINT message, WPARAM wParam, LPARAM lParam);

// The last line of a run's log: how it ended, and its exit status.
void LogRunEnd(const char* outcome, int exitCode);

// The failure report's text for a code.
void FormatFailureReport(int32_t code, char* out, size_t capacity);
