/*
 * Turns facts gathered elsewhere about an update's signer into a verdict and into text for the
 * log, with no system calls and no state kept between calls. AcceptSigner is only a null test on
 * SignerRefusal, so the verdict and the logged reason cannot disagree. SignerRefusal tests the pin
 * first, then the time through SignerTimeValid, then the check's result, and reports the first
 * that fails. Revocation is judged apart, by RevocationOfChain, and does not enter SignerRefusal.
 */
#include "trust/SignerTrust.h"

#include <cstring>

bool PinListHas(const char* pins, const std::string& sha256Hex) {
    // A list such as "a,,b" yields an entry of length zero, which an empty digest would otherwise
    // match.
    if (sha256Hex.empty())
        return false;
    const char* p = pins;
    while (*p != '\0') {
        const size_t length = std::strcspn(p, ",;");
        if (length == sha256Hex.size() && std::memcmp(p, sha256Hex.data(), length) == 0)
            return true;
        p += length;
        if (*p != '\0')
            ++p;
    }
    return false;
}

bool SignerTimeValid(uint32_t trustResult, const SignerTimes& times) {
    if (trustResult == TRUST_RESULT_OK && times.timestampTrusted)
        return times.validAtTimestamp;
    return times.validNow;
}

bool AcceptSigner(uint32_t trustResult, bool pinMatched, const SignerTimes& times) {
    return SignerRefusal(trustResult, pinMatched, times) == nullptr;
}

const char* SignerRefusal(uint32_t trustResult, bool pinMatched, const SignerTimes& times) {
    // Windows' own check already refuses an expired signer, but not every
    // implementation of it does (Wine's does not), so the time is checked
    // here on every path.
    if (!pinMatched)
        return "signer not pinned";
    if (!SignerTimeValid(trustResult, times))
        return "signer certificate not valid at signing time";
    switch (trustResult) {
    case TRUST_RESULT_OK:
    case TRUST_RESULT_UNTRUSTED_ROOT:
    case TRUST_RESULT_CHAINING:
        return nullptr;
    default:
        return kRefusedBySignatureCheck;
    }
}

const char kRefusedBySignatureCheck[] = "refused by the signature check";

SignerRevocation RevocationOfChain(uint32_t errorStatus, uint32_t certificates, bool topSelfSigned) {
    // Tested before the other bits so that a known revocation wins: a status of 0x44 is both
    // revoked and unknown, and gives REVOCATION_REVOKED.
    if (errorStatus & CHAIN_STATUS_REVOKED)
        return REVOCATION_REVOKED;
    if (certificates == 0)
        return REVOCATION_NO_CHAIN;
    if ((errorStatus & (CHAIN_STATUS_REVOCATION_UNKNOWN | CHAIN_STATUS_OFFLINE_REVOCATION)) || !topSelfSigned)
        return REVOCATION_UNKNOWN;
    return certificates == 1 ? REVOCATION_SELF_SIGNED : REVOCATION_NOT_REVOKED;
}

const char* RevocationName(SignerRevocation revocation) {
    switch (revocation) {
    case REVOCATION_NOT_REVOKED: return "not_revoked";
    case REVOCATION_REVOKED: return "revoked";
    case REVOCATION_UNKNOWN: return "unknown";
    case REVOCATION_SELF_SIGNED: return "self_signed";
    case REVOCATION_TIMED_OUT: return "timed_out";
    case REVOCATION_NO_CHAIN: return "no_chain";
    }
    return "unknown";
}
