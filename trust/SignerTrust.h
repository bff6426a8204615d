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

// What is known of the signer's time: whether its certificate is valid now,
// whether it was valid at the timestamp's time, and whether there is a
// timestamp whose own chain Windows trusted.
struct SignerTimes {
    bool validNow;
    bool validAtTimestamp;
    bool timestampTrusted;
};

// Whether the signer's certificate was valid when it signed. A timestamp
// moves that moment into the past only when it is believed: the whole
// result is a success and the timestamp's signer chains to a trusted root.
// Under a pin that stands in for a missing chain, or with a timestamp of an
// untrusted authority, anyone could claim a time: the certificate must be
// valid now.
bool SignerTimeValid(uint32_t trustResult, const SignerTimes& times);

// The signer is accepted when one of its two digests (of its certificate, or
// of its public key) is pinned, its certificate was valid when it signed
// (SignerTimeValid), and the signature check either succeeded or failed only
// for want of a chain to a trusted root: the pin is then the trust anchor.
// Every other result (a bad digest or signature, no signature, a distrusted
// or revoked certificate, an expired one) refuses it.
bool AcceptSigner(uint32_t trustResult, bool pinMatched, const SignerTimes& times);

// Why AcceptSigner refuses, for the log: null when it accepts. A result of
// the signature check that refuses is kRefusedBySignatureCheck, which the
// log follows with the result.
const char* SignerRefusal(uint32_t trustResult, bool pinMatched, const SignerTimes& times);
extern const char kRefusedBySignatureCheck[];

// The bits of a certificate chain's error status that tell of revocation
// (CERT_TRUST_IS_REVOKED, CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
// CERT_TRUST_IS_OFFLINE_REVOCATION).
enum : uint32_t {
    CHAIN_STATUS_REVOKED = 0x00000004u,
    CHAIN_STATUS_REVOCATION_UNKNOWN = 0x00000040u,
    CHAIN_STATUS_OFFLINE_REVOCATION = 0x01000000u,
};

// What is known of the signer's revocation. Only a certificate known
// revoked refuses the update: where revocation cannot be learnt in time,
// the update goes on and the log says so.
enum SignerRevocation {
    REVOCATION_NOT_REVOKED,  // every certificate below the chain's top checked, none revoked
    REVOCATION_REVOKED,      // a certificate of the chain is known revoked
    REVOCATION_UNKNOWN,      // a certificate's status could not be learnt (no list, offline, no issuer)
    REVOCATION_SELF_SIGNED,  // the signer is the top of its own chain: nobody can revoke it
    REVOCATION_TIMED_OUT,    // the check passed its bound: not known
    REVOCATION_NO_CHAIN,     // the system built no chain to check
};

// From the error status of the chain that the system built with revocation
// checked below its top, the number of certificates in it, and whether its
// top is self-signed (a root; otherwise the chain is partial, and nothing
// checked its top).
SignerRevocation RevocationOfChain(uint32_t errorStatus, uint32_t certificates, bool topSelfSigned);

// For the log's revocation field.
const char* RevocationName(SignerRevocation revocation);
