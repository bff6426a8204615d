#include "app/UpdateDecision.h"

#include "core/Codes.h"

Step NextStep(const SequenceFacts& facts) {
    if (facts.failureCode != 0) {
        // An update that grows past its announced size fails the size check,
        // only sooner.
        if (facts.kind == DOWNLOAD_UPDATE && facts.failureCode == HTTP_ERR_TOO_LARGE)
            return {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH};
        return {STEP_REPORT_FAILURE, facts.failureCode};
    }
    switch (facts.kind) {
    case DOWNLOAD_VERSION_INFO:
        // Inequality, not "newer": a server below the local version updates
        // too, unless the build refuses downgrades.
        if (facts.localVersion == facts.serverVersion ||
            (facts.refuseDowngrade && facts.serverVersion < facts.localVersion))
            return {STEP_START_MAIN_PROGRAM, 0};
        return {STEP_DOWNLOAD_UPDATE, 0};
    case DOWNLOAD_UPDATE:
        // No size announced, or none that a program can have: never a match.
        if (facts.announcedSize <= 0 || facts.announcedSize != facts.receivedSize)
            return {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH};
        switch (facts.verification) {
        case VERIFICATION_NOT_DONE:
            // The caller checks the signature, sets verification and calls NextStep again with
            // otherwise the same facts.
            return {STEP_VERIFY_UPDATE, 0};
        case VERIFICATION_ACCEPTED:
            return {STEP_START_UPDATE, 0};
        case VERIFICATION_REFUSED:
            return {STEP_REPORT_FAILURE, UPDATE_SIGNATURE_INVALID};
        }
        // Reached only by a value outside the enum, which counts as a refusal.
        return {STEP_REPORT_FAILURE, UPDATE_SIGNATURE_INVALID};
    default:
        return {STEP_NOTHING, 0};
    }
}

int32_t UpdateBodyLimit(int32_t announcedSize) { return announcedSize > 0 ? announcedSize : 0; }


ProgramStart ClassifyProgramStart(bool shellSucceeded, uint32_t lastError) {
    const uint32_t kCancelled = 1223;  // ERROR_CANCELLED
    if (shellSucceeded)
        return PROGRAM_STARTED;
    return lastError == kCancelled ? PROGRAM_DECLINED : PROGRAM_NOT_STARTED;
}

Step StepAfterUpdateStart(ProgramStart start) {
    switch (start) {
    case PROGRAM_STARTED:
        return {STEP_END, 0};
    case PROGRAM_DECLINED:
        return {STEP_START_MAIN_PROGRAM, 0};
    case PROGRAM_NOT_STARTED:
        break;
    }
    return {STEP_REPORT_FAILURE, UPDATE_START_FAILED};
}

Step StepAfterMainStart(ProgramStart start) {
    // A declined prompt is the user's answer; only a refusal needs a word.
    return start == PROGRAM_NOT_STARTED ? Step{STEP_SHOW_MAIN_START_FAILURE, 0} : Step{STEP_END, 0};
}

const char* DownloadKindName(int32_t kind) {
    switch (kind) {
    case DOWNLOAD_VERSION_INFO: return "version_info";
    case DOWNLOAD_UPDATE: return "update";
    }
    return "none";
}

const char* StepName(StepKind kind) {
    switch (kind) {
    case STEP_NOTHING: return "nothing";
    case STEP_START_MAIN_PROGRAM: return "start_main_program";
    case STEP_DOWNLOAD_UPDATE: return "download_update";
    case STEP_VERIFY_UPDATE: return "verify_update";
    case STEP_START_UPDATE: return "start_update";
    case STEP_REPORT_FAILURE: return "report_failure";
    case STEP_END: return "end";
    case STEP_SHOW_MAIN_START_FAILURE: return "show_main_start_failure";
    case STEP_SHOW_EXCEPTION: return "show_exception";
    }
    return "unknown";
}

const char* ProgramStartName(ProgramStart start) {
    switch (start) {
    case PROGRAM_STARTED: return "started";
    case PROGRAM_DECLINED: return "declined";
    case PROGRAM_NOT_STARTED: return "not_started";
    }
    return "unknown";
}

const char* VerificationName(Verification verification) {
    switch (verification) {
    case VERIFICATION_NOT_DONE: return "not_done";
    case VERIFICATION_ACCEPTED: return "accepted";
    case VERIFICATION_REFUSED: return "refused";
    }
    return "unknown";
}

// As the table of codes says (core/Codes.cpp). A network that answers TLS
// with something else (a captive portal, an interception the machine does
// not trust) keeps the server away as well.
bool ServerUnreachable(int32_t code) { return CodeCountsAs(code, COUNTS_UNREACHABLE); }

bool TriesNextRoute(int32_t code) { return CodeCountsAs(code, COUNTS_NEXT_ROUTE); }

RouteRole RoleOfRoute(size_t index, size_t count, bool lastIsDirect) {
    // A single route has none before it to hold time back from, so it is plain even when direct.
    if (!lastIsDirect || count < 2)
        return ROUTE_PLAIN;
    return index + 1 == count ? ROUTE_LAST_DIRECT : ROUTE_BEFORE_DIRECT;
}

namespace {

// The routes' time that a route in this role may use up to.
uint32_t TimeForRole(uint32_t totalMs, uint32_t connectMs, RouteRole role) {
    if (role != ROUTE_BEFORE_DIRECT)
        return totalMs;
    // Guards the unsigned subtraction: with connectMs at or above totalMs, nothing is left for the
    // earlier routes.
    return connectMs < totalMs ? totalMs - connectMs : 0;
}

}  // namespace

WaitLimits DownloadLimits(uint32_t stallSeconds, uint32_t minRate, int32_t kind) {
    WaitLimits limits;
    limits.stallMs = stallSeconds * 1000;
    limits.wholeWithinStall = kind == DOWNLOAD_VERSION_INFO;
    limits.minRate = kind == DOWNLOAD_UPDATE ? minRate : 0;
    return limits;
}

WaitLimits LimitsForRoute(WaitLimits download, uint32_t totalMs, uint32_t connectMs, uint32_t passedMs,
                          RouteRole role) {
    const uint32_t until = TimeForRole(totalMs, connectMs, role);
    uint32_t left = passedMs < until ? until - passedMs : 1;
    if (role == ROUTE_LAST_DIRECT && left < connectMs)
        left = connectMs;
    download.resolveMs = left;
    download.connectMs = connectMs < left ? connectMs : left;
    return download;
}

// Take three routes ending in DIRECT, with totalMs 60000 and connectMs 15000. If route 0 fails at
// 20000, route 1 is next; if it fails at 46000, the 45000 for proxies is used up and the result is
// 2, skipping route 1.
size_t NextRoute(int32_t code, size_t index, size_t count, bool lastIsDirect, uint32_t passedMs, uint32_t totalMs,
                 uint32_t connectMs) {
    if (!TriesNextRoute(code) || index + 1 >= count)
        return count;
    const RouteRole role = RoleOfRoute(index, count, lastIsDirect);
    if (role == ROUTE_BEFORE_DIRECT)
        return passedMs < TimeForRole(totalMs, connectMs, role) ? index + 1 : count - 1;
    // Only plain routes get here: for a last DIRECT, index + 1 equals count, which has returned
    // above.
    return passedMs < totalMs ? index + 1 : count;
}
