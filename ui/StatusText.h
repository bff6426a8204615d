#pragma once

#include <cstddef>
#include <cstdint>

// The text the status window paints in a phase, which is also the name a
// screen reader is given for it: whole, where the paint may cut it off.
// Empty in the idle phase.
void FormatStatusText(int32_t phase, int32_t serverVersion, char* out, size_t capacity);

// The progress bar's value as Windows' progress bar gives it: "45%".
void FormatBarValue(int32_t percent, char* out, size_t capacity);
