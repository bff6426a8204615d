#pragma once

// Whether a download still moves, by the rules of its kind, all measured
// against one limit (the stall limit):
//  - it must receive at least MIN_BYTES in every limit, or it has stalled
//    (the window restarts each time that many bytes have come);
//  - with the whole response due within the limit, it fails once the limit
//    has passed since Start;
//  - with a least rate, from one limit after Start on, the bytes since Start
//    must average at least that many a second.
// Times are milliseconds of a clock that may wrap (GetTickCount). Plain C++.

#include <cstdint>

class CStallClock {
public:
    static constexpr uint32_t MIN_BYTES = 1024;

    // limitMs 0: no rule at all. minRate: bytes a second; 0: no such rule.
    void Start(uint32_t nowMs, uint32_t limitMs = 0, bool wholeWithinLimit = false, uint32_t minRate = 0) {
        start_ = since_ = last_ = nowMs;
        bytes_ = 0;
        total_ = 0;
        limitMs_ = limitMs;
        whole_ = wholeWithinLimit;
        minRate_ = minRate;
    }
    void Received(uint32_t bytes, uint32_t nowMs) {
        last_ = nowMs;
        total_ += bytes;
        bytes_ = bytes > MIN_BYTES - bytes_ ? MIN_BYTES : bytes_ + bytes;
        if (bytes_ >= MIN_BYTES) {
            since_ = nowMs;
            bytes_ = 0;
        }
    }
    // When the clock last heard of the download: its start or its last block.
    uint32_t LastTick() const { return last_; }
    enum Rule {
        RULE_NONE,
        RULE_SILENT,          // fewer than MIN_BYTES in a limit
        RULE_NOT_WHOLE,       // the whole response due within the limit, and not come
        RULE_BELOW_MIN_RATE,  // the average since Start below the least rate
    };
    // Which rule has failed by nowMs, the first of them in that order.
    Rule FailedRule(uint32_t nowMs) const {
        if (limitMs_ == 0)
            return RULE_NONE;
        const uint32_t elapsed = nowMs - start_;
        if (nowMs - since_ >= limitMs_)
            return RULE_SILENT;
        if (whole_ && elapsed >= limitMs_)
            return RULE_NOT_WHOLE;
        if (minRate_ != 0 && elapsed >= limitMs_ && total_ * 1000 < uint64_t(minRate_) * elapsed)
            return RULE_BELOW_MIN_RATE;
        return RULE_NONE;
    }
    bool Failed(uint32_t nowMs) const { return FailedRule(nowMs) != RULE_NONE; }
    // The log's name of a rule: "silent", "version_not_whole" (the whole
    // rule is the version information's), "below_min_rate"; "" for none.
    static const char* RuleName(Rule rule) {
        return rule == RULE_SILENT           ? "silent"
               : rule == RULE_NOT_WHOLE      ? "version_not_whole"
               : rule == RULE_BELOW_MIN_RATE ? "below_min_rate"
                                             : "";
    }
    // The bytes a second since Start, averaged up to nowMs.
    uint64_t Rate(uint32_t nowMs) const {
        const uint32_t elapsed = nowMs - start_;
        return elapsed == 0 ? 0 : total_ * 1000 / elapsed;
    }
    // How long a wait for the next bytes may last before a rule would fail
    // without them: at least 1 ms; 0 when there are no rules.
    uint32_t WaitBound(uint32_t nowMs) const {
        if (limitMs_ == 0)
            return 0;
        const uint64_t elapsed = nowMs - start_;
        uint64_t until = uint64_t(since_ - start_) + limitMs_;  // the stall window's end, from Start
        if (whole_ && limitMs_ < until)
            until = limitMs_;
        if (minRate_ != 0) {
            // The average falls below the rate after total * 1000 / rate ms.
            uint64_t due = (total_ * 1000 + minRate_ - 1) / minRate_;
            if (due < limitMs_)
                due = limitMs_;
            if (due < until)
                until = due;
        }
        return until > elapsed ? static_cast<uint32_t>(until - elapsed) : 1;
    }

private:
    uint32_t start_ = 0;
    uint32_t since_ = 0;
    uint32_t last_ = 0;
    uint32_t bytes_ = 0;   // since since_, below MIN_BYTES
    uint64_t total_ = 0;   // since start_
    uint32_t limitMs_ = 0;
    bool whole_ = false;
    uint32_t minRate_ = 0;
};
