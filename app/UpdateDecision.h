#pragma once

// What the update sequence does next, decided from what it knows: plain C++,
// apart from the Win32 layer (app/UpdateSequence.cpp) that carries it out.

#include <cstddef>
#include <cstdint>

#include "core/Codes.h"
#include "core/WaitLimits.h"

// The kinds of download, stored in a download and read back at its end.
enum {
    DOWNLOAD_VERSION_INFO = 1,
    DOWNLOAD_UPDATE = 2,
};

enum Verification { VERIFICATION_NOT_DONE, VERIFICATION_ACCEPTED, VERIFICATION_REFUSED };

// What the sequence knows when a download has ended.
struct SequenceFacts {
    int32_t kind;           // of the download that ended
    int32_t failureCode;    // 0: it completed; else the code it failed with
    int32_t localVersion;
    int32_t serverVersion;
    int32_t announcedSize;  // slfilesize
    int32_t receivedSize;   // the body stored
    Verification verification;
    bool refuseDowngrade;   // a lower server version starts the main program
};

enum StepKind {
    STEP_NOTHING,             // a download of no known kind ended
    STEP_START_MAIN_PROGRAM,  // versions equal
    STEP_DOWNLOAD_UPDATE,
    STEP_VERIFY_UPDATE,       // the size is right: check the signature, then decide again
    STEP_START_UPDATE,
    STEP_REPORT_FAILURE,      // code in Step::code; the main program follows
    STEP_END,                 // a program runs: the process ends
    STEP_SHOW_MAIN_START_FAILURE,  // the main program cannot be started: say so, then end
    STEP_SHOW_EXCEPTION,      // the version check could not start: the "Exception" box, the window stays
};

struct Step {
    StepKind kind;
    int32_t code;
    bool operator==(const Step& other) const { return kind == other.kind && code == other.code; }
};

Step NextStep(const SequenceFacts& facts);

// Whether a failure to connect means the way to the server is closed: the
// socket library, the name's resolution or the connection itself (over
// every route), or in TLS no secure connection or a certificate not
// trusted (what a captive portal or an interception gives), as opposed to
// a server or proxy that answered.
bool ServerUnreachable(int32_t code);

// Whether a route that failed to connect with code gives way to the next
// route: a proxy that cannot be resolved or reached does; anything else ends
// the download.
bool TriesNextRoute(int32_t code);

// Where a route stands in its list: a list that ends in DIRECT (after a
// proxy) keeps one connect limit of the routes' time for that DIRECT, so
// dead proxies before it cannot use up what it needs.
enum RouteRole {
    ROUTE_PLAIN,          // in a list that does not end in DIRECT, or DIRECT alone
    ROUTE_BEFORE_DIRECT,  // a route before the DIRECT that ends the list
    ROUTE_LAST_DIRECT,    // that DIRECT
};
RouteRole RoleOfRoute(size_t index, size_t count, bool lastIsDirect);

// A download's limits, from the run's settings: the stall limit for every
// wait; the version information, a few bytes, whole within it; the update,
// which may take long but not crawl, at minRate at least. Each route's
// resolution and connection get theirs from LimitsForRoute.
WaitLimits DownloadLimits(uint32_t stallSeconds, uint32_t minRate, int32_t kind);

// The download's limits with the bounds of one route's attempt, passedMs
// into the totalMs that all routes of a download get together: its
// resolution may take what is left, its connection no more than connectMs
// of that; with nothing left, 1 ms each, a last look. A route before a
// last DIRECT has what is left less one connect limit; that DIRECT has what
// is left, and at least one connect limit.
WaitLimits LimitsForRoute(WaitLimits download, uint32_t totalMs, uint32_t connectMs, uint32_t passedMs,
                          RouteRole role = ROUTE_PLAIN);

// After the route at index (of count) failed with code, passedMs into the
// routes' totalMs: the index of the route tried next, or count for none. A
// route that TriesNextRoute lets through gives way to the next while time
// is left; in a list that ends in DIRECT, to that DIRECT once the time
// before it is up, and always to it at last.
size_t NextRoute(int32_t code, size_t index, size_t count, bool lastIsDirect, uint32_t passedMs, uint32_t totalMs,
                 uint32_t connectMs);

// How the shell answered a start.
enum ProgramStart {
    PROGRAM_STARTED,
    PROGRAM_DECLINED,     // the user declined the elevation prompt
    PROGRAM_NOT_STARTED,  // any other refusal: missing, not a program for this machine, no right
};

// Short names, for the log.
const char* DownloadKindName(int32_t kind);
const char* StepName(StepKind kind);
const char* ProgramStartName(ProgramStart start);
const char* VerificationName(Verification verification);

// shellSucceeded: what the shell's execute call returned; lastError: the
// system's code after it.
ProgramStart ClassifyProgramStart(bool shellSucceeded, uint32_t lastError);

// After starting the update program: the process ends once it runs; a
// declined elevation starts the main program without a report; any other
// refusal is reported with 19, then the main program starts.
Step StepAfterUpdateStart(ProgramStart start);

// After starting the main program: the process ends, after a message when
// the shell could not start it.
Step StepAfterMainStart(ProgramStart start);

// The largest body the update download may store: the announced size, or
// nothing when none that a program can have was announced.
int32_t UpdateBodyLimit(int32_t announcedSize);
