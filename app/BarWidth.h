#pragma once

#include <cstdint>

// Right edge of the progress bar in client pixels: received / expected of a
// 180-pixel scale, computed step by step in double precision with the
// single-precision 0.01, so a complete download gives 179. A quotient that
// is not finite gives 0.
int32_t BarRightEdge(int32_t receivedBytes, int32_t expectedBytes);
