#pragma once

// Whether a download still moves: it must receive at least MIN_BYTES in
// every stall limit, or it has stalled. The window restarts each time that
// many bytes have come. Times are milliseconds of a clock that may wrap
// (GetTickCount). Plain C++.

#include <cstdint>

class CStallClock {
public:
    static constexpr uint32_t MIN_BYTES = 1024;

    explicit CStallClock(uint32_t limitMs = 60000) : limitMs_(limitMs), since_(0), bytes_(0) {}

    void SetLimit(uint32_t limitMs) { limitMs_ = limitMs; }
    uint32_t Limit() const { return limitMs_; }
    void Start(uint32_t nowMs) {
        since_ = nowMs;
        bytes_ = 0;
    }
    void Received(uint32_t bytes, uint32_t nowMs) {
        bytes_ = bytes > MIN_BYTES - bytes_ ? MIN_BYTES : bytes_ + bytes;
        if (bytes_ >= MIN_BYTES)
            Start(nowMs);
    }
    // How long to wait for more before the download has stalled; 0 when it
    // has.
    uint32_t WaitLeft(uint32_t nowMs) const {
        const uint32_t waited = nowMs - since_;
        return waited >= limitMs_ ? 0 : limitMs_ - waited;
    }

private:
    uint32_t limitMs_;
    uint32_t since_;
    uint32_t bytes_;  // since since_, below MIN_BYTES
};
