#include "ui/StatusText.h"

#include <cstdio>

#include "ui/StatusPhase.h"

void FormatStatusText(int32_t phase, int32_t serverVersion, char* out, size_t capacity) {
    if (capacity == 0)
        return;
    const char* format = PhaseRow(phase).text;
    if (format != nullptr)
        std::snprintf(out, capacity, format, static_cast<int>(serverVersion));
    else
        out[0] = '\0';
}

void FormatBarValue(int32_t percent, char* out, size_t capacity) {
    if (capacity > 0)
        std::snprintf(out, capacity, "%d%%", static_cast<int>(percent));
}
