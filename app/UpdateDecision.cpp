#include "app/UpdateDecision.h"

#include "net/ErrorCodes.h"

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
        // Inequality, not "newer": a server below the local version updates too.
        if (facts.localVersion != facts.serverVersion)
            return {STEP_DOWNLOAD_UPDATE, 0};
        return {STEP_START_MAIN_PROGRAM, 0};
    case DOWNLOAD_UPDATE:
        // No size announced, or none that a program can have: never a match.
        if (facts.announcedSize <= 0 || facts.announcedSize != facts.receivedSize)
            return {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH};
        switch (facts.verification) {
        case VERIFICATION_NOT_DONE:
            return {STEP_VERIFY_UPDATE, 0};
        case VERIFICATION_ACCEPTED:
            return {STEP_START_UPDATE, 0};
        case VERIFICATION_REFUSED:
            return {STEP_REPORT_FAILURE, UPDATE_SIGNATURE_INVALID};
        }
        return {STEP_REPORT_FAILURE, UPDATE_SIGNATURE_INVALID};
    default:
        return {STEP_NOTHING, 0};
    }
}

int32_t UpdateBodyLimit(int32_t announcedSize) { return announcedSize > 0 ? announcedSize : 0; }
