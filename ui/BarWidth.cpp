#include "ui/BarWidth.h"

#include <cmath>

int32_t BarRightEdge(int32_t receivedBytes, int32_t expectedBytes) {
    // volatile keeps each step a rounded double, whatever the optimiser does.
    volatile double q = static_cast<double>(receivedBytes) / static_cast<double>(expectedBytes);
    q = q * 100.0;
    q = q * 180.0;
    q = q * static_cast<double>(0.01f);
    const double edge = q;
    if (!std::isfinite(edge))
        return 0;
    // Out of range only for received counts far beyond the expected size.
    if (edge >= 2147483647.0)
        return INT32_MAX;
    if (edge <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(edge);
}

int32_t BarPercent(int32_t receivedBytes, int32_t expectedBytes) {
    if (expectedBytes <= 0 || receivedBytes <= 0)
        return 0;
    if (receivedBytes >= expectedBytes)
        return 100;
    return static_cast<int32_t>(static_cast<int64_t>(receivedBytes) * 100 / expectedBytes);
}
