#pragma once

// Whether a download still moves: it must receive at least MIN_BYTES in
// every stall limit, or it has stalled. The window restarts each time that
// many bytes have come. Times are milliseconds of a clock that may wrap
// (GetTickCount). Plain C++.

#include <cstdint>

class CStallClock {
public:
    static constexpr uint32_t MIN_BYTES = 1024;

    void Start(uint32_t nowMs) {
        since_ = nowMs;
        bytes_ = 0;
    }
    void Received(uint32_t bytes, uint32_t nowMs) {
        bytes_ = bytes > MIN_BYTES - bytes_ ? MIN_BYTES : bytes_ + bytes;
        if (bytes_ >= MIN_BYTES)
            Start(nowMs);
    }
    // Whether limitMs has passed with fewer than MIN_BYTES; a limit of 0 is
    // none.
    bool Stalled(uint32_t nowMs, uint32_t limitMs) const { return limitMs != 0 && nowMs - since_ >= limitMs; }

private:
    uint32_t since_ = 0;
    uint32_t bytes_ = 0;  // since since_, below MIN_BYTES
};
