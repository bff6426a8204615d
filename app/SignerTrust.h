#pragma once

// Whether a verified signature's signer is the publisher: plain decisions,
// apart from the Windows calls that gather their inputs.

#include <cstdint>
#include <string>

// The results of the signature check that the decision treats apart (the
// HRESULTs CERT_E_UNTRUSTEDROOT and CERT_E_CHAINING).
enum : uint32_t {
    TRUST_RESULT_OK = 0,
    TRUST_RESULT_UNTRUSTED_ROOT = 0x800B0109u,
    TRUST_RESULT_CHAINING = 0x800B010Au,
};

// pins: SHA-256 digests in lower-case hex, separated by ',' or ';'. True
// when sha256Hex is one of them.
bool PinListHas(const char* pins, const std::string& sha256Hex);

// The signer is accepted when one of its two digests (of its certificate, or
// of its public key) is pinned, and the signature check either succeeded or
// failed only for want of a chain to a trusted root: the pin is then the
// trust anchor. The signer's certificate must have been valid when it signed
// (at its timestamp, or now without one), whatever the result. Every other
// result (a bad
// digest or signature, no signature, a distrusted or revoked certificate,
// an expired one) refuses it.
bool AcceptSigner(uint32_t trustResult, bool pinMatched, bool signerTimeValid);
