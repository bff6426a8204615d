#pragma once

#include <cstdint>

// Right edge of the progress bar in client pixels: received / expected of a
// 180-pixel scale, computed step by step in double precision with the
// single-precision 0.01, so a complete download gives 179. A quotient that
// is not finite gives 0.
int32_t BarRightEdge(int32_t receivedBytes, int32_t expectedBytes);

// The same numbers as a whole percentage, as Windows' progress bar reports
// its position in its range: truncated, and held to 0 to 100 (nothing
// expected, or nothing yet, is 0; more than expected is 100).
int32_t BarPercent(int32_t receivedBytes, int32_t expectedBytes);
