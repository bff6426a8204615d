#pragma once

// The bounds of one download's waits, carried as one value from where the
// run's settings give them (the sequence, app/UpdateDecision's
// DownloadLimits and LimitsForRoute) to where they fire: the name's
// resolution and the connection (net/Http, the tunnel and the TLS
// handshake within the connection), each receive and each login round
// (net/Http, proxy/ProxyLogin), and the rules of the stall clock
// (net/StallClock). The waits themselves, and what may run inside one, are
// core/Waiting's. Plain C++, no Windows.

#include <cstdint>

struct WaitLimits {
    enum : uint32_t { UNBOUNDED = 0xFFFFFFFFu };
    // A connection's parts where no limit is set at all: the tunnel and the
    // TLS handshake still end (a blocking connect has the system's own).
    enum : uint32_t { CONNECT_WITHOUT_LIMITS_MS = 60000 };

    // The stall limit: 1 KiB of the answer within it, and each receive and
    // each login round no longer; 0: no bound at all (the other fields
    // then bound only what they name).
    uint32_t stallMs = 0;
    // This route's name resolution, and its connection (the tunnel and the
    // handshake included); 0: the stall limit.
    uint32_t resolveMs = 0;
    uint32_t connectMs = 0;
    // The whole answer within the stall limit from the request (the
    // version information, a few bytes).
    bool wholeWithinStall = false;
    // Bytes a second the answer must average from one stall limit after
    // the request on; 0: no such rule.
    uint32_t minRate = 0;

    uint32_t ResolveBound() const { return resolveMs != 0 ? resolveMs : stallMs != 0 ? stallMs : UNBOUNDED; }
    uint32_t ConnectBound() const {
        return connectMs != 0 ? connectMs : stallMs != 0 ? stallMs : CONNECT_WITHOUT_LIMITS_MS;
    }
    uint32_t RoundBound() const { return stallMs != 0 ? stallMs : UNBOUNDED; }
};
