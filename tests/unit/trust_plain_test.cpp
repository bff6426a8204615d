// The signature checks' plain parts: the PE certificate table, the DER
// reader, what a signature may carry, timestamps, and the signer and time
// decisions.
// Built under Wine and natively, with the sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "PlainTest.h"
#include "core/Sha256.h"
#include "trust/Der.h"
#include "trust/PeLayout.h"
#include "trust/SignatureContents.h"
#include "trust/SignerTrust.h"
#include "trust/Timestamp.h"

// CertificateTableEndsFile gets only the head of a file and the file's full size, and has to
// answer from offset + size == file size. For the plain head that is 0x1000 + 0x500 = 0x1500. A
// file of 0x1501 bytes has one byte behind the table and is refused, and so is a file of 0x1400
// bytes, which the table would run past.
TEST(PeLayout, CertificateTableMustEndTheFile) {
    // A minimal PE32 head: "MZ", e_lfanew 0x80, "PE\0\0", the optional header
    // magic, and the certificate table entry (data directory 4).
    auto head = [](uint16_t magic, uint32_t offset, uint32_t size) {
        std::string h(0x200, '\0');
        h[0] = 'M';
        h[1] = 'Z';
        h[0x3C] = static_cast<char>(0x80);
        // The signature stands where the e_lfanew above points. The fields that follow are copied
        // in the machine's own byte order, which matches the format only on a little-endian
        // machine.
        std::memcpy(&h[0x80], "PE\0\0", 4);
        std::memcpy(&h[0x80 + 24], &magic, 2);
        // From the PE signature: 4 bytes of signature and 20 of file header make 24, then 96 bytes
        // of optional header before the directories in PE32 or 112 in PE32+, then four directories
        // of 8 bytes. That puts the entry at 0x118 or 0x128. An unknown magic gets the PE32 place,
        // so that in its row nothing but the magic is wrong.
        const size_t entry = 0x80 + 24 + (magic == 0x20B ? 112 : 96) + 32;
        std::memcpy(&h[entry], &offset, 4);
        std::memcpy(&h[entry + 4], &size, 4);
        return h;
    };
    // Overwrites as many bytes as it is given, so the head keeps its length and the later fields
    // stay in place. The head is taken by value, so pe32 itself is unchanged for the next row.
    auto with = [](std::string h, size_t at, const std::string& bytes) { return h.replace(at, bytes.size(), bytes); };
    // The head up to the end of the certificate table entry, and no further.
    const size_t entryEnd = 0x80 + 24 + 96 + 32 + 8;
    const std::string pe32 = head(0x10B, 0x1000, 0x500);
    // The short heads sit on exact bounds. The entry ends at 0x120, so 0x120 bytes are enough and
    // 0x11F are not. A PE offset of 0x201 in a head of 0x200 bytes would wrap an unsigned "bytes
    // left". An offset of 0xE7 in a head of 0x100 bytes leaves 25 bytes, one fewer than the 24
    // before the magic and the 2 of the magic itself.
    const struct {
        const char* name;
        std::string head;
        uint64_t fileSize;
        bool ok;
    } cases[] = {
        {"PE32, table at the end", pe32, 0x1500, true},
        {"PE32+, table at the end", head(0x20B, 0x1000, 0x500), 0x1500, true},
        {"all four bytes of the offset", head(0x10B, 0x12345678, 0x1000), 0x12346678, true},
        {"bytes behind the table", pe32, 0x1501, false},
        {"no table", head(0x10B, 0, 0), 0x1500, false},
        {"an empty table at the end", head(0x10B, 0x1500, 0), 0x1500, false},
        {"a table of one byte", head(0x10B, 0x1500, 1), 0x1501, true},
        {"table beyond the end", pe32, 0x1400, false},
        {"unknown magic", head(0x107, 0x1000, 0x500), 0x1500, false},
        {"not MZ", std::string(0x200, 'x'), 0x1500, false},
        {"NZ", with(pe32, 0, "N"), 0x1500, false},
        {"MY", with(pe32, 1, "Y"), 0x1500, false},
        {"not PE", with(pe32, 0x80, "PF"), 0x1500, false},
        {"head ending with the entry", pe32.substr(0, entryEnd), 0x1500, true},
        {"head a byte short of the entry's end", pe32.substr(0, entryEnd - 1), 0x1500, false},
        {"head cut inside the optional header", pe32.substr(0, 0x90), 0x1500, false},
        {"head shorter than the MZ header", pe32.substr(0, 63), 0x1500, false},
        {"PE header past the head", with(pe32, 0x3C, std::string("\x00\x02\0\0", 4)), 0x1500, false},
        {"PE header one past the head", with(pe32, 0x3C, std::string("\x01\x02\0\0", 4)), 0x1500, false},
        {"PE header too close to the head's end",
         with(with(pe32.substr(0, 0x100), 0x3C, std::string("\xe7\0\0\0", 4)), 0xE7, std::string("PE\0\0", 4)), 0x1500,
         false},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = Exact(c.head);
        EXPECT_EQ(c.ok, CertificateTableEndsFile(bytes.data(), bytes.size(), c.fileSize)) << c.name;
    }
    // The heads refused above are refused by the table's lookup itself too,
    // whatever the file's size.
    for (const auto& refused : {std::string(0x200, 'x'), with(pe32, 0x80, "PF"), head(0x107, 0x1000, 0x500),
                                pe32.substr(0, entryEnd - 1)}) {
        const std::vector<uint8_t> bytes = Exact(refused);
        // Both start at a value other than zero and are not looked at afterwards: a refusal is
        // told by the return value alone.
        uint32_t offset = 7, size = 7;
        // The head's length is the only label here: 512 for the first three and 287 for the one
        // cut a byte before the entry's end.
        EXPECT_FALSE(FindCertificateTable(bytes.data(), bytes.size(), &offset, &size)) << refused.size();
        EXPECT_FALSE(CertificateTableEndsFile(bytes.data(), bytes.size(), 0)) << refused.size();
    }
    uint32_t offset = 0, size = 0;
    // The lookup gets no file size, so it reports what the entry says, even a table no such file
    // could hold. Each byte of the two numbers differs from the others, so a swapped or dropped
    // byte shows, and the size has its top bit set, so a signed read shows too.
    const std::vector<uint8_t> bytes = Exact(head(0x10B, 0x12345678, 0x9ABCDEF0));
    ASSERT_TRUE(FindCertificateTable(bytes.data(), bytes.size(), &offset, &size));
    EXPECT_EQ(0x12345678u, offset);
    EXPECT_EQ(0x9ABCDEF0u, size);
}

namespace {

// A DER element: tag, shortest length, content.
std::string Der(uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += "\x81";
        out += static_cast<char>(n);
    } else if (n < 0x10000) {
        out += "\x82";
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += "\x83";
        out += static_cast<char>(n >> 16);
        out += static_cast<char>((n >> 8) & 0xFF);
        out += static_cast<char>(n & 0xFF);
    }
    return out + content;
}

// A WIN_CERTIFICATE: dwLength, wRevision 2.0, wCertificateType, then bytes.
std::string WinCertificate(uint32_t length, uint16_t type, const std::string& bytes) {
    // The length and type are written as given and not checked against the bytes, which lets a row
    // claim a length that is wrong.
    std::string out(8, '\0');
    std::memcpy(&out[0], &length, 4);
    out[4] = 0x00;
    out[5] = 0x02;
    std::memcpy(&out[6], &type, 2);
    return out + bytes;
}

}  // namespace

// FindSignature has to find one PKCS#7 SEQUENCE that fills the table but for a few zero bytes.
// Each refused row is a way to carry something else in the table, or to have its lengths disagree.
TEST(PeLayout, CertificateTableHoldsTheSignatureAndNothingElse) {
    // The content is 5 + 300 = 305 bytes, so the element has a four-byte header, 30 82 01 31, and
    // is 309 bytes long. The test thus also covers a signature whose length is in the long form.
    const std::string signature = Der(DER_SEQUENCE, Der(0x06, "\x2a\x86\x48") + std::string(300, 's'));
    // dwLength counts the 8 header bytes as well. A delta of -1 becomes a huge size_t in the sum,
    // but unsigned arithmetic wraps, so the result is still one less than the true length.
    auto table = [&](const std::string& bytes, int lengthDelta = 0, uint16_t type = 2) {
        return WinCertificate(static_cast<uint32_t>(8 + bytes.size() + lengthDelta), type, bytes);
    };
    // Seven zeros pass and eight do not. With them the table is 8 + 309 + 7 = 324 bytes, no
    // multiple of eight, so the limit is on the number of padding bytes and not on the total. The
    // last row's dwLength equals its size, 7, so comparing the two is not enough: the size must
    // first be at least that of a header.
    const struct {
        const char* name;
        std::string table;
        bool ok;
    } cases[] = {
        {"signature alone", table(signature), true},
        {"seven zero bytes of alignment", table(signature + std::string(7, '\0')), true},
        {"eight zero bytes", table(signature + std::string(8, '\0')), false},
        {"4 KiB behind the signature, both lengths raised", table(signature + std::string(4096, '\x90')), false},
        {"a non-zero alignment byte", table(signature + std::string("\0\0\x01", 3)), false},
        {"a non-zero first alignment byte", table(signature + std::string("\x01\0\0", 3)), false},
        {"a SET, not a SEQUENCE", table(Der(0x31, Der(0x06, "\x2a"))), false},
        {"a second certificate entry", table(signature + WinCertificate(8 + 4, 2, "\x30\x02\0\0")), false},
        {"dwLength short of the table", table(signature, -1), false},
        {"dwLength past the table", table(signature, 1), false},
        {"not PKCS#7 signed data", table(signature, 0, 1), false},
        {"signature longer than its table", table(signature.substr(0, signature.size() - 1)), false},
        {"not a DER sequence", table(std::string(16, '\x31')), false},
        {"only a header", table(""), false},
        {"not even a header", std::string(7, '\0'), false},
        {"not even a header, but its length says 7", std::string("\x07\0\0\0\0\x02\x02", 7), false},
    };
    for (const auto& c : cases) {
        const uint8_t* der = nullptr;
        size_t derLength = 0;
        const std::vector<uint8_t> bytes = Exact(c.table);
        const bool found = FindSignature(bytes.data(), bytes.size(), &der, &derLength);
        EXPECT_EQ(c.ok, found) << c.name;
        // The found bytes must be the signature alone, without the padding. They are compared only
        // where a find was expected, as an unexpected one has already failed above.
        if (found && c.ok) {
            EXPECT_EQ(signature, std::string(reinterpret_cast<const char*>(der), derLength)) << c.name;
        }
    }
}

TEST(Der, FindsTheSubjectPublicKeyInfo) {
    const std::string spki = Der(DER_SEQUENCE, Der(DER_SEQUENCE, "\x06\x01\x2a") + Der(0x03, "\0key"));
    const std::string seq = Der(DER_SEQUENCE, "");
    const std::string serial = Der(DER_INTEGER, "\x05");
    auto cert = [&](const std::string& tbs) { return Der(DER_SEQUENCE, Der(DER_SEQUENCE, tbs) + seq + Der(0x03, "\0s")); };
    const std::string bigSubject = Der(DER_SEQUENCE, std::string(300, 'n'));
    const struct {
        const char* name;
        std::string der;
        bool found;
    } cases[] = {
        {"v3 with a version", cert(Der(DER_CONTEXT_0, Der(DER_INTEGER, "\x02")) + serial + seq + seq + seq + seq + spki + seq),
         true},
        {"v1 without a version", cert(serial + seq + seq + seq + seq + spki), true},
        {"long-form lengths", cert(serial + seq + bigSubject + seq + bigSubject + spki), true},
        {"no key", cert(serial + seq + seq + seq + seq), false},
        {"a field missing", cert(serial + seq + seq + seq + spki), false},
        {"bytes behind the certificate", cert(serial + seq + seq + seq + seq + spki) + "x", false},
        {"cut short", cert(serial + seq + seq + seq + seq + spki).substr(0, 20), false},
        {"indefinite length", "\x30\x80" + serial + "\0\0", false},
        {"length not in its shortest form", "\x30\x81\x03" + serial, false},
        // One wrong tag at each place.
        {"a SET around it", Der(0x31, Der(DER_SEQUENCE, serial + seq + seq + seq + seq + spki) + seq), false},
        {"a SET for the signed part", Der(DER_SEQUENCE, Der(0x31, serial + seq + seq + seq + seq + spki) + seq), false},
        {"an empty signed part", cert(""), false},
        {"a version only", cert(Der(DER_CONTEXT_0, Der(DER_INTEGER, "\x02"))), false},
        {"a serial that is no INTEGER", cert(Der(0x04, "\x05") + seq + seq + seq + seq + spki), false},
        {"a SET for the signature algorithm", cert(serial + Der(0x31, "") + seq + seq + seq + spki), false},
        {"a SET for the issuer", cert(serial + seq + Der(0x31, "") + seq + seq + spki), false},
        {"a SET for the validity", cert(serial + seq + seq + Der(0x31, "") + seq + spki), false},
        {"a SET for the subject", cert(serial + seq + seq + seq + Der(0x31, "") + spki), false},
        {"a SET for the key", cert(serial + seq + seq + seq + seq + Der(0x31, spki.substr(2))), false},
        // Where the key belongs, an element that cannot be read.
        {"a multi-byte tag for the key", cert(serial + seq + seq + seq + seq + "\x3f\x01\x00"), false},
        {"an indefinite key", cert(serial + seq + seq + seq + seq + "\x30\x80\0\0"), false},
        {"a key's length not in its shortest form", cert(serial + seq + seq + seq + seq + "\x30\x81\x02\x05\x00"), false},
        {"a key cut short", cert(serial + seq + seq + seq + seq + "\x30\x05\x05\x00"), false},
        {"one byte", "\x30", false},
    };
    for (const auto& c : cases) {
        const uint8_t* at = nullptr;
        size_t length = 0;
        const std::vector<uint8_t> bytes = Exact(c.der);
        const bool found = FindSubjectPublicKeyInfo(bytes.data(), bytes.size(), &at, &length);
        EXPECT_EQ(c.found, found) << c.name;
        if (found && c.found) {
            EXPECT_EQ(spki, std::string(reinterpret_cast<const char*>(at), length)) << c.name;
        }
    }
    // The names before the key: read from a certificate that holds them
    // whole, refused from one that does not.
    const std::string issuer = Der(DER_SEQUENCE, "issuer"), subject = Der(DER_SEQUENCE, "subject");
    const std::string named = cert(serial + seq + issuer + seq + subject + spki);
    const struct {
        const char* name;
        std::string der;
        bool read;
    } names[] = {
        {"whole", named, true},
        {"empty", "", false},
        {"a stray byte behind", named + "x", false},
        {"the signed part no SEQUENCE", "\x30\x06\x04\x04junk", false},
        {"an empty signed part", cert(""), false},
        {"a version only", cert(Der(DER_CONTEXT_0, Der(DER_INTEGER, "\x02"))), false},
        {"a serial that is no INTEGER", cert(Der(0x04, "\x05") + seq + issuer + seq + subject + spki), false},
        {"a SET for the issuer", cert(serial + seq + Der(0x31, "") + seq + subject + spki), false},
    };
    for (const auto& c : names) {
        const std::vector<uint8_t> bytes = Exact(c.der);
        CertificateBytes gotSerial = {nullptr, 0}, gotIssuer = {nullptr, 0}, gotSubject = {nullptr, 0};
        EXPECT_EQ(c.read, ReadCertificateNames({bytes.data(), bytes.size()}, &gotSerial, &gotIssuer, &gotSubject))
            << c.name;
        if (c.read) {
            EXPECT_EQ("\x05", std::string(reinterpret_cast<const char*>(gotSerial.data), gotSerial.length))
                << c.name << ": the serial's value";
            EXPECT_EQ(issuer, std::string(reinterpret_cast<const char*>(gotIssuer.data), gotIssuer.length)) << c.name;
            EXPECT_EQ(subject, std::string(reinterpret_cast<const char*>(gotSubject.data), gotSubject.length))
                << c.name;
        }
    }
}

// One element at a time: each length form, and what DER does not allow.
TEST(Der, ReadsOneElementWithinItsBounds) {
    // The rows stand on both sides of each change of form: 127 is the last short length, 128 needs
    // 81 80, 255 is 81 FF and 256 is 82 01 00. Rows with zero bytes give their length explicitly,
    // as a plain literal would end at the first zero. "ab" is a literal of its own because a and b
    // would otherwise be read as further digits of the hex escape.
    const struct {
        const char* name;
        std::string der;
        bool read;
        size_t contentLength;
    } cases[] = {
        {"empty", std::string("\x04\x00", 2), true, 0},
        {"short form, 127 bytes", "\x04\x7f" + std::string(127, 'c'), true, 127},
        {"one length byte, 128 bytes", "\x04\x81\x80" + std::string(128, 'c'), true, 128},
        {"one length byte, 255 bytes", "\x04\x81\xff" + std::string(255, 'c'), true, 255},
        {"two length bytes, 256 bytes", std::string("\x04\x82\x01\x00", 4) + std::string(256, 'c'), true, 256},
        {"followed by more", "\x04\x01" "ab", true, 1},
        {"one length byte for 127", "\x04\x81\x7f" + std::string(127, 'c'), false, 0},
        {"two length bytes for 255", std::string("\x04\x82\x00\xff", 4) + std::string(255, 'c'), false, 0},
        {"five length bytes", std::string("\x04\x85\x01\x00\x00\x00\x00", 7), false, 0},
        // Nine length bytes whose first would be shifted out of a size_t:
        // refused, not read as the 128 bytes that follow.
        {"nine length bytes", std::string("\x04\x89\x01\x00\x00\x00\x00\x00\x00\x00\x80", 11) + std::string(128, 'c'),
         false, 0},
        {"indefinite", std::string("\x30\x80\x00\x00", 4), false, 0},
        {"multi-byte tag", std::string("\x1f\x01\x00", 3), false, 0},
        {"tag only", "\x30", false, 0},
        {"length cut short", "\x04\x82\x01", false, 0},
        {"content cut short", "\x04\x05" "ab", false, 0},
        {"content a byte short", "\x04\x03" "ab", false, 0},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = Exact(c.der);
        CDerReader reader(bytes.data(), bytes.size());
        DerElement element;
        // This stops the test at the first wrong answer, because the checks below read an element
        // that is filled in only by a successful read.
        ASSERT_EQ(c.read, reader.Next(&element)) << c.name;
        if (c.read) {
            EXPECT_EQ(c.der[0], static_cast<char>(element.tag)) << c.name;
            EXPECT_EQ(c.contentLength, element.contentLength) << c.name;
            // wholeLength less contentLength is the size of the header. For 04 81 80 and 128 bytes
            // the whole is 131, so the content starts at byte 3 and nothing remains. For 04 01 a b
            // the whole is 3 and one byte remains.
            EXPECT_EQ(bytes.data() + (element.wholeLength - element.contentLength), element.content) << c.name;
            EXPECT_EQ(bytes.size() - element.wholeLength, reader.Remaining()) << c.name;
        } else {
            // A failed read does not move the reader. A loop that runs until nothing remains must
            // therefore also stop when Next returns false, or it would stay at the same element.
            EXPECT_EQ(bytes.size(), reader.Remaining()) << c.name << ": nothing read";
        }
    }
}

TEST(SignerTrust, PinsAndResults) {
    const std::string a(64, 'a'), b(64, 'b');
    // Both separators occur in the checks below, the semicolon here and a comma further on. The
    // pin is looked for behind the separator as well as at the start.
    const std::string pins = a + ";" + b;
    EXPECT_TRUE(PinListHas(pins.c_str(), a));
    EXPECT_TRUE(PinListHas(pins.c_str(), b));
    EXPECT_TRUE(PinListHas((a + "," + b).c_str(), b));
    EXPECT_FALSE(PinListHas(pins.c_str(), std::string(64, 'c')));
    // The first 63 characters of a listed pin do occur in the list, and so does the empty string,
    // so a plain substring search would accept both. Only a whole entry may match.
    EXPECT_FALSE(PinListHas(pins.c_str(), a.substr(0, 63)));
    EXPECT_FALSE(PinListHas(pins.c_str(), ""));
    EXPECT_FALSE(PinListHas("", a));

    // A pin can stand in for a root that the system does not trust or cannot reach, and for
    // nothing else. A bad digest, a revoked certificate or an explicit distrust stays refused with
    // the pin, and so does the test root's code, close as it is to the accepted 0x800B0109.
    const struct {
        const char* name;
        uint32_t result;
        bool acceptedWithPin;  // pinned and valid in time
    } results[] = {
        {"success", 0, true},
        {"CERT_E_UNTRUSTEDROOT", 0x800B0109u, true},
        {"CERT_E_CHAINING (partial chain)", 0x800B010Au, true},
        {"TRUST_E_BAD_DIGEST", 0x80096010u, false},
        {"TRUST_E_CERT_SIGNATURE", 0x80096004u, false},
        {"TRUST_E_NOSIGNATURE", 0x800B0100u, false},
        {"TRUST_E_EXPLICIT_DISTRUST", 0x800B0111u, false},
        {"CERT_E_REVOKED", 0x800B010Cu, false},
        {"CERT_E_EXPIRED", 0x800B0101u, false},
        {"CERT_E_UNTRUSTEDTESTROOT", 0x800B010Du, false},
        {"TRUST_E_SUBJECT_NOT_TRUSTED", 0x800B0004u, false},
        {"E_FAIL", 0x80004005u, false},
    };
    // Valid now, valid at the timestamp, timestamp not trusted: time is no reason to refuse, so
    // the result and the pin alone decide.
    const SignerTimes valid = {true, true, false};
    for (const auto& c : results) {
        EXPECT_EQ(c.acceptedWithPin, AcceptSigner(c.result, true, valid)) << c.name;
        // Even a result of 0 needs the pin: a chain to a root that the system trusts does not make
        // the signer the expected one.
        EXPECT_FALSE(AcceptSigner(c.result, false, valid)) << c.name << ", not pinned";
        EXPECT_FALSE(AcceptSigner(c.result, true, {false, false, false})) << c.name << ", expired";
    }
}

// A timestamp moves the moment of signing into the past only when its own
// chain and the whole result are trusted; otherwise the certificate must be
// valid now.
// What the chain that the system built with revocation checked says of the
// signer: only a certificate known revoked refuses; a status not learnt,
// or a top that nothing checked (a partial chain), is not known.
TEST(SignerTrust, RevocationFromTheChain) {
    // It stands for a status bit that has nothing to do with revocation and must leave the answer
    // as it is.
    const uint32_t kUntrustedRoot = 0x20;  // CERT_TRUST_IS_UNTRUSTED_ROOT, beside
    // The order of the decisions shows where two of them meet. Revoked wins over an unknown status
    // and over a partial chain. A status of 0 means not revoked only when the top is self-signed
    // and there is more than one certificate: one self-signed certificate alone has its own
    // answer, and no certificates at all means no chain.
    const struct {
        const char* name;
        uint32_t status;
        uint32_t certificates;
        bool topSelfSigned;
        SignerRevocation revocation;
    } cases[] = {
        {"a chain of three, none revoked", 0, 3, true, REVOCATION_NOT_REVOKED},
        {"an untrusted root, none revoked", kUntrustedRoot, 2, true, REVOCATION_NOT_REVOKED},
        {"revoked", CHAIN_STATUS_REVOKED, 2, true, REVOCATION_REVOKED},
        {"revoked, and another's status unknown", CHAIN_STATUS_REVOKED | CHAIN_STATUS_REVOCATION_UNKNOWN, 3, true,
         REVOCATION_REVOKED},
        {"revoked in a partial chain", CHAIN_STATUS_REVOKED, 2, false, REVOCATION_REVOKED},
        {"status unknown", CHAIN_STATUS_REVOCATION_UNKNOWN, 2, true, REVOCATION_UNKNOWN},
        {"offline", CHAIN_STATUS_OFFLINE_REVOCATION, 2, true, REVOCATION_UNKNOWN},
        {"a partial chain, nothing said", 0, 1, false, REVOCATION_UNKNOWN},
        {"self-signed", 0, 1, true, REVOCATION_SELF_SIGNED},
        {"no chain", 0, 0, false, REVOCATION_NO_CHAIN},
    };
    // Names are compared so that a failure prints words and not numbers. This works only as long
    // as each value has a name of its own, since two values sharing one would pass as equal.
    for (const auto& c : cases)
        EXPECT_STREQ(RevocationName(c.revocation), RevocationName(RevocationOfChain(c.status, c.certificates,
                                                                                   c.topSelfSigned)))
            << c.name;
}

// The validity at the timestamp decides only with a result of 0 and a trusted timestamp, and then
// it decides alone: {true, false, true} is refused although the certificate is valid now. In every
// other row the answer is validNow, so {false, true, true} is accepted with result 0 and refused
// with an untrusted root or a partial chain.
TEST(SignerTrust, WhichTimeCounts) {
    const uint32_t ok = TRUST_RESULT_OK, untrusted = TRUST_RESULT_UNTRUSTED_ROOT, chaining = TRUST_RESULT_CHAINING;
    const struct {
        const char* name;
        uint32_t result;
        SignerTimes times;  // validNow, validAtTimestamp, timestampTrusted
        bool valid;
    } cases[] = {
        {"no timestamp, valid now", ok, {true, true, false}, true},
        {"no timestamp, expired", ok, {false, false, false}, false},
        {"trusted timestamp inside the validity, expired since", ok, {false, true, true}, true},
        {"trusted timestamp outside the validity", ok, {true, false, true}, false},
        {"untrusted timestamp claiming a time inside the validity", ok, {false, true, false}, false},
        {"untrusted timestamp, valid now", ok, {true, false, false}, true},
        {"pin in place of a root, backdated timestamp", untrusted, {false, true, true}, false},
        {"pin in place of a root, valid now", untrusted, {true, false, true}, true},
        {"partial chain, backdated timestamp", chaining, {false, true, true}, false},
        {"partial chain, valid now", chaining, {true, true, false}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, SignerTimeValid(c.result, c.times)) << c.name;
        // All three results in the table are ones that a pin can accept, so with the pin set
        // AcceptSigner must come to the same answer as the time decision alone.
        EXPECT_EQ(c.valid, AcceptSigner(c.result, true, c.times)) << c.name;
    }
}

namespace {

// The parts of a PKCS#7 SignedData as Authenticode lays it out, each a DER
// element, so that a row changes one of them.
const char kOidSignedData[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02";
const char kOidCountersignature[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x06";
const char kOidTimestampToken[] = "\x2b\x06\x01\x04\x01\x82\x37\x03\x03\x01";
const char kOidNestedSignature[] = "\x2b\x06\x01\x04\x01\x82\x37\x02\x04\x01";
const char kSha256Bytes[] = "\x60\x86\x48\x01\x65\x03\x04\x02\x01";
const char kOidBlob[] = "\x2b\x06\x01\x04\x01\x82\xcf\x29\x01\x02\x01";

// Takes a C string, so an identifier's bytes must hold no zero: the content would end there. None
// of those above does.
std::string Oid(const char* bytes) { return Der(0x06, bytes); }
// Only the outer shape is a certificate's. The letter fills the inside, so certificates with
// different letters differ in their bytes and can be told apart.
std::string Certificate(char name) { return Der(DER_SEQUENCE, Der(DER_SEQUENCE, std::string(40, name)) + Der(0x03, "\0s")); }
// The values come already encoded and are put into the SET as they are, so a row can pass two of
// them, or one of the wrong type.
std::string Attribute(const char* oid, const std::string& values) { return Der(DER_SEQUENCE, Oid(oid) + Der(0x31, values)); }
// The size is that of the content, and the header comes on top. Nothing inside is a real
// timestamp: ReadSignatureContents accepts it, so it does not look further than the element.
std::string Timestamp(size_t size = 100) { return Der(DER_SEQUENCE, std::string(size, 't')); }

// Both arguments go behind the encrypted digest, where a SignerInfo has room for the
// unauthenticated attributes only. Those are not covered by the signer's signature, so this is
// where bytes could be added to a signed file later. "before" puts an element ahead of them.
std::string SignerInfo(const std::string& unauthenticated = "", const std::string& before = "") {
    const std::string algorithm = Der(DER_SEQUENCE, Oid("\x60\x86\x48\x01\x65\x03\x04\x02\x01"));
    return Der(DER_SEQUENCE, Der(DER_INTEGER, "\x01") + Der(DER_SEQUENCE, "issuer and serial") + algorithm +
                                 Der(DER_CONTEXT_0, Attribute("\x2a\x03", Der(0x04, "digest"))) + algorithm +
                                 Der(0x04, "encrypted digest") + before + unauthenticated);
}

// The SignedData itself, and (SignedData) in its ContentInfo.
std::string SignedDataSequence(const std::string& certificates, const std::string& signers, const std::string& crls = "",
                               const std::string& behind = "") {
    const std::string content = Der(DER_SEQUENCE, Oid("\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x04") +
                                                      Der(DER_CONTEXT_0, Der(DER_SEQUENCE, "indirect data")));
    const std::string fields = Der(DER_INTEGER, "\x01") + Der(0x31, Der(DER_SEQUENCE, "sha256")) + content +
                               certificates + crls + Der(0x31, signers) + behind;
    return Der(DER_SEQUENCE, fields);
}

std::string SignedData(const std::string& certificates, const std::string& signers, const std::string& crls = "",
                       const std::string& behind = "") {
    return Der(DER_SEQUENCE, Oid(kOidSignedData) +
                                 Der(DER_CONTEXT_0, SignedDataSequence(certificates, signers, crls, behind)));
}


}  // namespace

TEST(SignatureContents, WhatASignatureMayCarry) {
    const std::string one = Der(DER_CONTEXT_0, Certificate('a'));
    const std::string two = Der(DER_CONTEXT_0, Certificate('a') + Certificate('b'));
    std::string eight, nine;
    for (char c = 'a'; c < 'a' + 8; ++c)
        eight += Certificate(c);
    nine = Der(DER_CONTEXT_0, eight + Certificate('i'));
    eight = Der(DER_CONTEXT_0, eight);
    const std::string countersignature = Attribute(kOidCountersignature, Timestamp());
    const std::string token = Attribute(kOidTimestampToken, Timestamp());
    // The largest timestamp attribute taken is 16 KiB, whole.
    const size_t fits = 16 * 1024 - 4 - 12 - 4 - 4;
    const std::string largest = Attribute(kOidTimestampToken, Timestamp(fits));
    ASSERT_EQ(16u * 1024, largest.size());
    const std::string tooLarge = Attribute(kOidTimestampToken, Timestamp(fits + 1));
    auto unauthenticated = [](const std::string& attributes) { return Der(0xA1, attributes); };
    const struct {
        const char* name;
        std::string der;
        SignatureRule rule;
        size_t certificates;
    } cases[] = {
        {"one signer, its certificate", SignedData(one, SignerInfo()), SIGNATURE_CONTENTS_OK, 1},
        {"no certificates", SignedData("", SignerInfo()), SIGNATURE_CONTENTS_OK, 0},
        {"eight certificates", SignedData(eight, SignerInfo()), SIGNATURE_CONTENTS_OK, 8},
        {"nine certificates", SignedData(nine, SignerInfo()), SIGNATURE_TOO_MANY_CERTIFICATES, 0},
        {"an attribute certificate in the set", SignedData(Der(DER_CONTEXT_0, Certificate('a') + Der(0xA1, "x")),
                                                           SignerInfo()), SIGNATURE_BAD_CERTIFICATES, 0},
        {"revocation lists", SignedData(one, SignerInfo(), Der(0xA1, Der(DER_SEQUENCE, "crl"))),
         SIGNATURE_REVOCATION_LISTS, 0},
        {"no signer", SignedData(one, ""), SIGNATURE_SIGNER_COUNT, 0},
        {"two signers", SignedData(two, SignerInfo() + SignerInfo()), SIGNATURE_SIGNER_COUNT, 0},
        {"a countersignature", SignedData(one, SignerInfo(unauthenticated(countersignature))), SIGNATURE_CONTENTS_OK, 1},
        {"an RFC 3161 token", SignedData(one, SignerInfo(unauthenticated(token))), SIGNATURE_CONTENTS_OK, 1},
        {"both kinds of timestamp", SignedData(one, SignerInfo(unauthenticated(countersignature + token))),
         SIGNATURE_CONTENTS_OK, 1},
        {"a token of 16 KiB", SignedData(one, SignerInfo(unauthenticated(largest))), SIGNATURE_CONTENTS_OK, 1},
        {"a token of 16 KiB and a byte", SignedData(one, SignerInfo(unauthenticated(tooLarge))),
         SIGNATURE_TIMESTAMP_TOO_LARGE, 1},
        {"a nested signature", SignedData(one, SignerInfo(unauthenticated(Attribute(kOidNestedSignature,
                                                                                    SignedData(one, SignerInfo()))))),
         SIGNATURE_NESTED_SIGNATURE, 1},
        {"a blob", SignedData(one, SignerInfo(unauthenticated(token + Attribute(kOidBlob, Der(0x04, "payload"))))),
         SIGNATURE_UNKNOWN_ATTRIBUTE, 1},
        {"two tokens", SignedData(one, SignerInfo(unauthenticated(token + token))), SIGNATURE_BAD_TIMESTAMP, 1},
        {"a token with a second value",
         SignedData(one, SignerInfo(unauthenticated(Attribute(kOidTimestampToken, Timestamp() + Der(0x04, "x"))))),
         SIGNATURE_BAD_TIMESTAMP, 1},
        {"a token that is no sequence",
         SignedData(one, SignerInfo(unauthenticated(Attribute(kOidTimestampToken, Der(0x04, "payload"))))),
         SIGNATURE_BAD_TIMESTAMP, 1},
        {"an empty attribute set", SignedData(one, SignerInfo(unauthenticated(""))), SIGNATURE_CONTENTS_OK, 1},
        {"bytes behind the unauthenticated attributes",
         SignedData(one, SignerInfo(unauthenticated(token) + Der(0x04, "x"))), SIGNATURE_BAD_SIGNER_INFO, 1},
        {"an unknown field before them", SignedData(one, SignerInfo("", Der(0x04, "x"))), SIGNATURE_BAD_SIGNER_INFO, 1},
        {"an attribute without its set",
         SignedData(one, SignerInfo(unauthenticated(Der(DER_SEQUENCE, Oid(kOidTimestampToken))))),
         SIGNATURE_BAD_SIGNER_INFO, 1},
        {"bytes behind the signer infos", SignedData(one, SignerInfo(), "", Der(0x04, "x")), SIGNATURE_NOT_SIGNED_DATA, 1},
        {"bytes behind the content info", SignedData(one, SignerInfo()) + "\x05\x00", SIGNATURE_NOT_SIGNED_DATA, 0},
        {"not signed data", Der(DER_SEQUENCE, Oid(kOidCountersignature) + Der(DER_CONTEXT_0, Der(DER_SEQUENCE, ""))),
         SIGNATURE_NOT_SIGNED_DATA, 0},
        {"empty", "", SIGNATURE_NOT_SIGNED_DATA, 0},
        // The ContentInfo around a SignedData that is whole.
        {"another content type around it",
         Der(DER_SEQUENCE, Oid(kOidCountersignature) + Der(DER_CONTEXT_0, SignedDataSequence(one, SignerInfo()))),
         SIGNATURE_NOT_SIGNED_DATA, 0},
        {"an element behind its [0]",
         Der(DER_SEQUENCE, Oid(kOidSignedData) + Der(DER_CONTEXT_0, SignedDataSequence(one, SignerInfo())) +
                               Der(0x04, "x")),
         SIGNATURE_NOT_SIGNED_DATA, 0},
        {"an element behind the SignedData inside [0]",
         Der(DER_SEQUENCE, Oid(kOidSignedData) +
                               Der(DER_CONTEXT_0, SignedDataSequence(one, SignerInfo()) + Der(0x04, "x"))),
         SIGNATURE_NOT_SIGNED_DATA, 0},
        // One stray byte at the end of a set.
        {"a stray byte in the certificate set", SignedData(Der(DER_CONTEXT_0, Certificate('a') + "\x30"), SignerInfo()),
         SIGNATURE_BAD_CERTIFICATES, 0},
        {"a stray byte in the unauthenticated attributes",
         SignedData(one, SignerInfo(unauthenticated(token + "\x30"))), SIGNATURE_BAD_SIGNER_INFO, 1},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> der = Exact(c.der);
        SignatureContents contents;
        EXPECT_EQ(c.rule, ReadSignatureContents(der.data(), der.size(), &contents))
            << c.name << ": " << SignatureRuleName(ReadSignatureContents(der.data(), der.size(), &contents));
        if (c.rule == SIGNATURE_CONTENTS_OK) {
            EXPECT_EQ(c.certificates, contents.certificateCount) << c.name;
            if (c.certificates > 0) {
                EXPECT_EQ(Certificate('a'), std::string(reinterpret_cast<const char*>(contents.certificates[0].data),
                                                        contents.certificates[0].length))
                    << c.name;
            }
        }
    }
    // Read twice into one object: each reading starts afresh.
    const std::vector<uint8_t> again = Exact(SignedData(one, SignerInfo()));
    SignatureContents reused;
    ASSERT_EQ(SIGNATURE_CONTENTS_OK, ReadSignatureContents(again.data(), again.size(), &reused));
    ASSERT_EQ(SIGNATURE_CONTENTS_OK, ReadSignatureContents(again.data(), again.size(), &reused));
    EXPECT_EQ(1u, reused.certificateCount);
}

namespace {

// A signature of the fuzz seeds (tests/fuzz/corpus/signature/<name>), read:
// its bytes kept (the contents point into them, so it is not copied), its
// RFC 3161 token, if any, as a string.
struct SeedSignature {
    std::vector<uint8_t> bytes;
    SignatureContents contents;
    std::string token;
    bool read = false;

    explicit SeedSignature(const std::string& name) {
        bool found = false;
        bytes = Exact(ReadFileBytes(std::string(STONELEAF_SOURCE_DIR) + "tests/fuzz/corpus/signature/" + name, &found));
        const uint8_t* der = nullptr;
        size_t length = 0;
        read = found && FindSignature(bytes.data(), bytes.size(), &der, &length) &&
               ReadSignatureContents(der, length, &contents) == SIGNATURE_CONTENTS_OK;
        if (read && contents.timestampToken.data != nullptr)
            token.assign(reinterpret_cast<const char*>(contents.timestampToken.data), contents.timestampToken.length);
    }
    SeedSignature(const SeedSignature&) = delete;
    SeedSignature& operator=(const SeedSignature&) = delete;

    // The token reader's answer for other in place of the signature's
    // token; the proof points into a copy of other, kept until the next.
    TimestampRule ReadToken(const std::string& other, TimestampProof* proof) {
        held = Exact(other);
        SignatureContents changed = contents;
        changed.timestampToken = {held.data(), held.size()};
        return ReadTimestampToken(changed, proof);
    }

private:
    std::vector<uint8_t> held;
};

}  // namespace

// The timestamps of real signatures (the fuzz seeds: an RFC 3161 token by
// the tests' authority, a PKCS#9 countersignature made with openssl): each
// reads as one that verifies, and the digests it asks for are those of the
// very bytes it points at, computed here.
TEST(Timestamp, RealTimestampsPointAtWhatTheyCover) {
    const struct {
        const char* seed;
        bool token;
        size_t digests;
    } cases[] = {{"timestamped", true, 2}, {"countersigned", false, 1}};
    for (const auto& c : cases) {
        const SeedSignature seed(c.seed);
        ASSERT_TRUE(seed.read) << c.seed;
        const SignatureContents& contents = seed.contents;
        ASSERT_EQ(c.token, contents.hasTimestampToken) << c.seed;
        ASSERT_EQ(!c.token, contents.hasCountersignature) << c.seed;
        TimestampProof proof;
        const TimestampRule rule = c.token ? ReadTimestampToken(contents, &proof) : ReadCountersignature(contents, &proof);
        ASSERT_EQ(TIMESTAMP_OK, rule) << c.seed << ": " << TimestampRuleName(rule);
        ASSERT_EQ(c.digests, proof.digestCount) << c.seed;
        for (size_t i = 0; i < proof.digestCount; ++i) {
            const DigestCheck& d = proof.digests[i];
            ASSERT_EQ(DIGEST_SHA256, d.algorithm) << c.seed << " digest " << i;
            std::string expected;
            for (size_t k = 0; k < d.expected.length; ++k) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", d.expected.data[k]);
                expected += hex;
            }
            EXPECT_EQ(expected, Sha256Hex(d.data.data, d.data.length)) << c.seed << " digest " << i;
        }
        // The last digest covers the signer's own signature value.
        EXPECT_EQ(contents.encryptedDigest.data, proof.digests[proof.digestCount - 1].data.data) << c.seed;
        CertificateBytes serial, issuer, subject;
        ASSERT_TRUE(ReadCertificateNames(proof.signerCertificate, &serial, &issuer, &subject)) << c.seed;
        EXPECT_NE(std::string::npos, std::string(reinterpret_cast<const char*>(subject.data), subject.length)
                                         .find("Stoneleaf Test timestamps"))
            << c.seed << ": the authority signed it";
        EXPECT_EQ(0x30, proof.signedContent.front()) << c.seed;
        EXPECT_EQ(c.token ? 0u : 1u, proof.usedCertificates.size()) << c.seed << ": the outer set's that it uses";
    }
    // One proof read again and again, as the verifier reads each timestamp
    // of a signature that carries both kinds: every reading starts afresh,
    // whatever the one before left.
    const SeedSignature token(cases[0].seed), countersigned(cases[1].seed);
    ASSERT_TRUE(token.read && countersigned.read);
    TimestampProof proof;
    ASSERT_EQ(TIMESTAMP_OK, ReadCountersignature(countersigned.contents, &proof));
    ASSERT_EQ(TIMESTAMP_OK, ReadTimestampToken(token.contents, &proof));
    EXPECT_EQ(2u, proof.digestCount) << "the token's own, after a countersignature";
    EXPECT_EQ(0u, proof.usedCertificates.size());
    ASSERT_EQ(TIMESTAMP_OK, ReadCountersignature(countersigned.contents, &proof));
    EXPECT_EQ(1u, proof.digestCount) << "the countersignature's own, after a token";
}

// Timestamps as authorities make them and as they must not be, signed by
// the tests' own authorities (tests/support/signature_cases.py made these
// seeds): what the readers decide before the system's hash and signature
// checks. algorithm: the signature algorithm the signed part is checked
// with, by the SignerInfo's digest and the key's kind; ecdsaBytes: the
// size of r and s together for CNG's check of an ECDSA signature.
TEST(Timestamp, AsAuthoritiesMakeThem) {
    const char* const kRsaSha1 = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x05";
    const char* const kRsaSha256 = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b";
    const char* const kEcdsaSha1 = "\x2a\x86\x48\xce\x3d\x04\x01";
    const struct {
        const char* seed;
        TimestampRule rule;
        size_t attributeCertificates;
        const char* algorithm;
        size_t ecdsaBytes;
    } cases[] = {
        {"ts-attribute-certificate", TIMESTAMP_OK, 1, kRsaSha256, 0},
        {"ts-attribute-certificate-v2", TIMESTAMP_OK, 1, kRsaSha256, 0},
        {"ts-attribute-certificate-malformed", TIMESTAMP_ATTRIBUTE_CERTIFICATE, 0, nullptr, 0},
        {"ts-attribute-certificate-large", TIMESTAMP_ATTRIBUTE_CERTIFICATE, 0, nullptr, 0},
        {"ts-attribute-certificates-three", TIMESTAMP_ATTRIBUTE_CERTIFICATE, 2, nullptr, 0},
        // The cross-signed root comes first: followed alone, it left the
        // self-signed one outside the chain.
        {"ts-root-two-versions", TIMESTAMP_OK, 0, kRsaSha256, 0},
        {"cs-no-purpose", TIMESTAMP_SIGNER_PURPOSE, 0, nullptr, 0},
        {"cs-code-signer", TIMESTAMP_SIGNER_IS_CODE_SIGNER, 0, nullptr, 0},
        {"ts-ecdsa-sha1", TIMESTAMP_OK, 0, kEcdsaSha1, 64},
        {"cs-ecdsa-sha1", TIMESTAMP_OK, 0, kEcdsaSha1, 64},
        {"ts-rsa-sha1", TIMESTAMP_OK, 0, kRsaSha1, 0},
    };
    for (const auto& c : cases) {
        const SeedSignature seed(c.seed);
        ASSERT_TRUE(seed.read) << c.seed;
        const SignatureContents& contents = seed.contents;
        TimestampProof proof;
        const TimestampRule rule = contents.hasTimestampToken ? ReadTimestampToken(contents, &proof)
                                                              : ReadCountersignature(contents, &proof);
        EXPECT_EQ(c.rule, rule) << c.seed << ": " << TimestampRuleName(rule);
        EXPECT_EQ(c.attributeCertificates, proof.attributeCertificates) << c.seed;
        if (c.algorithm != nullptr) {
            const std::string identifier = std::string("\x06", 1) + static_cast<char>(std::strlen(c.algorithm)) +
                                           c.algorithm;
            const std::string signedContent(proof.signedContent.begin(), proof.signedContent.end());
            EXPECT_NE(std::string::npos, signedContent.find(identifier)) << c.seed;
            EXPECT_EQ(c.ecdsaBytes != 0, proof.ecdsa) << c.seed;
            EXPECT_EQ(c.ecdsaBytes, proof.ecdsaSignature.size()) << c.seed;
            if (proof.ecdsa) {
                EXPECT_EQ(DIGEST_SHA1, proof.signedDigest) << c.seed;
                EXPECT_EQ(0x31, proof.signedAttributes.front()) << c.seed << ": the attributes as signed";
            }
        }
    }
}

// A real token with names changed in place, each for another of its length
// (the readers decide before any digest is compared): which digest each
// check asks for, which signature algorithm the signed part is checked
// with, and what the token must be and hold. The token (by the tests'
// authority, RSA over SHA-256) names SHA-256 in its digest set, its
// TSTInfo's message imprint and its SignerInfo, in that order, and
// rsaEncryption last, in its SignerInfo.
TEST(Timestamp, ARealTokenWithItsNamesChanged) {
    const std::string sha256("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
    const std::string sha384("\x60\x86\x48\x01\x65\x03\x04\x02\x02", 9);
    const std::string sha512("\x60\x86\x48\x01\x65\x03\x04\x02\x03", 9);
    const std::string sha224("\x60\x86\x48\x01\x65\x03\x04\x02\x04", 9);
    const std::string rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);
    const std::string rsaSha256("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b", 9);
    const std::string rsaSha384("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0c", 9);
    const std::string rsaSha512("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0d", 9);
    const std::string rsaMd2("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x02", 9);
    const std::string messageDigest("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04", 9);
    const std::string signingTime("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x05", 9);
    const std::string tstInfo("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x01\x04", 11);
    const std::string authData("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x01\x02", 11);
    const std::string signedData("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 9);
    const std::string data("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 9);
    enum Which { ALL, FIRST, LAST };
    const struct {
        const char* name;
        std::string from, to;
        Which which;
        TimestampRule rule;
        DigestAlgorithm signerDigest, imprintDigest;  // the message digest's, then the imprint's
        std::string signedWith;
    } cases[] = {
        {"as made", sha256, sha256, ALL, TIMESTAMP_OK, DIGEST_SHA256, DIGEST_SHA256, rsaSha256},
        {"SHA-384 throughout", sha256, sha384, ALL, TIMESTAMP_OK, DIGEST_SHA384, DIGEST_SHA384, rsaSha384},
        {"SHA-512 throughout", sha256, sha512, ALL, TIMESTAMP_OK, DIGEST_SHA512, DIGEST_SHA512, rsaSha512},
        {"the SignerInfo's digest SHA-512", sha256, sha512, LAST, TIMESTAMP_OK, DIGEST_SHA512, DIGEST_SHA256,
         rsaSha512},
        {"SHA-224", sha256, sha224, ALL, TIMESTAMP_ALGORITHM, DIGEST_SHA256, DIGEST_SHA256, ""},
        {"the SignerInfo's digest SHA-224", sha256, sha224, LAST, TIMESTAMP_ALGORITHM, DIGEST_SHA256,
         DIGEST_SHA256, ""},
        // The key's kind is what counts: the digest is the SignerInfo's.
        {"signed with sha512WithRSA by name", rsa, rsaSha512, LAST, TIMESTAMP_OK, DIGEST_SHA256, DIGEST_SHA256,
         rsaSha256},
        {"signed with md2WithRSA", rsa, rsaMd2, LAST, TIMESTAMP_ALGORITHM, DIGEST_SHA256, DIGEST_SHA256, ""},
        // Parameters of a digest other than NULL.
        {"the SignerInfo's digest with an INTEGER for parameters", sha256 + std::string("\x05\x00", 2),
         sha256 + std::string("\x02\x00", 2), LAST, TIMESTAMP_MALFORMED, DIGEST_SHA256, DIGEST_SHA256, ""},
        // What the token is and holds, by name.
        {"no message digest among the signed attributes", messageDigest, signingTime, LAST, TIMESTAMP_NO_DIGEST,
         DIGEST_SHA256, DIGEST_SHA256, ""},
        {"another content than a TSTInfo", tstInfo, authData, FIRST, TIMESTAMP_MALFORMED, DIGEST_SHA256,
         DIGEST_SHA256, ""},
        {"a token that is not signed data", signedData, data, FIRST, TIMESTAMP_MALFORMED, DIGEST_SHA256,
         DIGEST_SHA256, ""},
    };
    for (const auto& c : cases) {
        SeedSignature seed("timestamped");
        ASSERT_TRUE(seed.read) << c.name;
        std::vector<uint8_t>& bytes = seed.bytes;
        const SignatureContents& contents = seed.contents;
        // Within the token only: the signature around it names the same.
        const size_t begin = static_cast<size_t>(contents.timestampToken.data - bytes.data());
        const std::string& token = seed.token;
        std::vector<size_t> at;
        for (size_t i = token.find(c.from); i != std::string::npos; i = token.find(c.from, i + 1))
            at.push_back(i);
        ASSERT_FALSE(at.empty()) << c.name;
        if (c.which == LAST)
            at.erase(at.begin(), at.end() - 1);
        if (c.which == FIRST)
            at.resize(1);
        for (size_t i : at)
            std::copy(c.to.begin(), c.to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(begin + i));
        TimestampProof proof;
        const TimestampRule rule = ReadTimestampToken(contents, &proof);
        ASSERT_EQ(c.rule, rule) << c.name << ": " << TimestampRuleName(rule);
        if (rule != TIMESTAMP_OK)
            continue;
        ASSERT_EQ(2u, proof.digestCount) << c.name;
        EXPECT_EQ(c.signerDigest, proof.digests[0].algorithm) << c.name;
        EXPECT_EQ(c.imprintDigest, proof.digests[1].algorithm) << c.name;
        const std::string signedContent(proof.signedContent.begin(), proof.signedContent.end());
        EXPECT_NE(std::string::npos, signedContent.find("\x06\x09" + c.signedWith + std::string("\x05\x00", 2)))
            << c.name << ": the algorithm, with NULL parameters";
        EXPECT_FALSE(proof.ecdsa) << c.name;
    }
}

namespace {

// The elements of a constructed element's content, each whole.
std::vector<std::string> Elements(const std::string& constructed) {
    const std::vector<uint8_t> bytes = Exact(constructed);
    CDerReader outer(bytes.data(), bytes.size());
    DerElement whole, part;
    std::vector<std::string> out;
    if (!outer.Next(&whole))
        return out;
    for (CDerReader inner(whole); inner.Next(&part);)
        out.push_back(std::string(reinterpret_cast<const char*>(part.whole), part.wholeLength));
    return out;
}

std::string Content(const std::string& element) {
    std::string out;
    for (const std::string& e : Elements(element))
        out += e;
    return out;
}

// A timestamp token taken apart (ContentInfo, SignedData, its one
// SignerInfo) and put together again, each part a whole DER element.
struct TokenParts {
    std::string version, digests, encapsulated, certificatesBehind, crls, signers, behind;
    std::vector<std::string> certificateList;
    std::vector<std::string> signer;  // the SignerInfo's fields

    explicit TokenParts(const std::string& token) {
        const std::vector<std::string> info = Elements(token);  // OID, [0]
        const std::vector<std::string> data = Elements(Elements(info.at(1)).at(0));
        version = data.at(0);
        digests = data.at(1);
        encapsulated = data.at(2);
        certificateList = Elements(data.at(3));
        signer = Elements(Elements(data.at(4)).at(0));
    }
    std::string SignerInfo() const {
        std::string fields;
        for (const std::string& f : signer)
            fields += f;
        return Der(DER_SEQUENCE, fields);
    }
    std::string Token() const {
        std::string carried;
        for (const std::string& c : certificateList)
            carried += c;
        const std::string set = signers.empty() ? Der(0x31, SignerInfo()) : signers;
        return Der(DER_SEQUENCE, Oid(kOidSignedData) +
                                     Der(DER_CONTEXT_0, Der(DER_SEQUENCE, version + digests + encapsulated +
                                                                              Der(DER_CONTEXT_0, carried + certificatesBehind) + crls +
                                                                              set + behind)));
    }
};

// A certificate up to its subject, as the readers of names take it: serial,
// issuer and subject given whole (the issuer and subject as Names).
std::string NamedCertificate(const std::string& serial, const std::string& issuer, const std::string& subject) {
    const std::string algorithm = Der(DER_SEQUENCE, Oid("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b"));
    const std::string tbs = Der(DER_CONTEXT_0, Der(DER_INTEGER, "\x02")) + Der(DER_INTEGER, serial) + algorithm +
                            issuer + Der(DER_SEQUENCE, "validity") + subject;
    return Der(DER_SEQUENCE, Der(DER_SEQUENCE, tbs) + algorithm + Der(0x03, std::string("\0s", 2)));
}

// A time-stamping authority's certificate, as far as the readers look:
// names, a public key of its own and the time-stamping purpose.
std::string AuthorityCertificate(const std::string& serial, const std::string& issuer, const std::string& subject,
                                 const std::string& before = "", const std::string& after = "") {
    const std::string algorithm = Der(DER_SEQUENCE, Oid("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b"));
    const std::string key = Der(DER_SEQUENCE, Der(DER_SEQUENCE, Oid("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01") +
                                                                 std::string("\x05\x00", 2)) +
                                                  Der(0x03, std::string("\0key of ", 8) + serial));
    const std::string purpose = Der(DER_SEQUENCE, Oid("\x55\x1d\x25") +
                                                      Der(0x04, Der(DER_SEQUENCE, Oid("\x2b\x06\x01\x05\x05\x07\x03\x08"))));
    const std::string tbs = Der(DER_CONTEXT_0, Der(DER_INTEGER, "\x02")) + Der(DER_INTEGER, serial) + algorithm +
                            issuer + Der(DER_SEQUENCE, "validity") + subject + key +
                            Der(0xA3, Der(DER_SEQUENCE, before + purpose + after));
    return Der(DER_SEQUENCE, Der(DER_SEQUENCE, tbs) + algorithm + Der(0x03, std::string("\0s", 2)));
}

// Signed attributes ([0] IMPLICIT) with the message digest's values given.
std::string WithDigestAttribute(const std::string& attributes, const std::string& values) {
    const std::string digestOid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04", 11);
    std::string out;
    for (const std::string& attribute : Elements(attributes))
        out += attribute.find(digestOid) == std::string::npos ? attribute : Der(DER_SEQUENCE, digestOid + values);
    return Der(0xA0, out);
}

// An issuer and serial (a SignerInfo's signer identifier) with the last
// byte of one of its two elements changed.
std::string ChangedName(const std::string& identifier, size_t which) {
    std::vector<std::string> e = Elements(identifier);
    e.at(which).back() = static_cast<char>(e.at(which).back() ^ 1);
    return Der(DER_SEQUENCE, e.at(0) + e.at(1));
}

}  // namespace

// A real token taken apart and put together with one part changed: what
// it may carry and how its parts must stand. It carries its signer's
// certificate (self-signed, the tests' authority) twice, as the tool that
// made it does.
TEST(Timestamp, ARealTokenPutTogetherAgain) {
    SeedSignature seed("timestamped");
    ASSERT_TRUE(seed.read);
    const SignatureContents& contents = seed.contents;
    const std::string& real = seed.token;
    const TokenParts made(real);
    ASSERT_EQ(real, made.Token()) << "taken apart and put together, the same bytes";
    TimestampProof proof;
    ASSERT_EQ(TIMESTAMP_OK, ReadTimestampToken(contents, &proof));
    const std::string signerCertificate(reinterpret_cast<const char*>(proof.signerCertificate.data),
                                        proof.signerCertificate.length);
    ASSERT_EQ((std::vector<std::string>{signerCertificate, signerCertificate}), made.certificateList);
    // The update's own signer: a real certificate of another chain.
    const std::string another(reinterpret_cast<const char*>(contents.certificates[0].data),
                              contents.certificates[0].length);
    ASSERT_NE(another, signerCertificate);
    // Its subject key identifier: the extension's OID, then OCTET STRING {
    // OCTET STRING of 20 bytes }.
    const size_t ski = signerCertificate.find("\x06\x03\x55\x1d\x0e");
    ASSERT_NE(std::string::npos, ski);
    ASSERT_EQ(std::string("\x04\x16\x04\x14", 4), signerCertificate.substr(ski + 5, 4));
    const std::string keyId = signerCertificate.substr(ski + 9, 20);
    CertificateBytes serialNumber, issuerName, subjectName;
    ASSERT_TRUE(ReadCertificateNames(proof.signerCertificate, &serialNumber, &issuerName, &subjectName));
    const std::string notACertificate = Der(DER_SEQUENCE, Der(DER_SEQUENCE, Der(DER_INTEGER, "\x01")));
    EXPECT_FALSE(ReadCertificateNames({reinterpret_cast<const uint8_t*>(notACertificate.data()), notACertificate.size()},
                                      &serialNumber, &issuerName, &subjectName))
        << "a SEQUENCE that is no certificate";
    const std::string subject(reinterpret_cast<const char*>(subjectName.data), subjectName.length);

    // The message digest among the signed attributes, and its one value.
    const std::string digestOid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04", 11);
    std::string digestAttribute;
    for (const std::string& attribute : Elements(made.signer.at(3)))
        if (attribute.find(digestOid) != std::string::npos)
            digestAttribute = attribute;
    ASSERT_FALSE(digestAttribute.empty());
    const std::string digestValue = Content(Elements(digestAttribute).at(1));

    using Change = std::function<void(TokenParts&)>;
    const struct {
        const char* name;
        Change change;
        TimestampRule rule;
    } cases[] = {
        {"as made", [](TokenParts&) {}, TIMESTAMP_OK},
        {"the signer's certificate once", [&](TokenParts& t) { t.certificateList = {signerCertificate}; },
         TIMESTAMP_OK},
        {"and three times", [&](TokenParts& t) { t.certificateList.push_back(signerCertificate); }, TIMESTAMP_OK},
        {"no certificates", [](TokenParts& t) { t.certificateList.clear(); }, TIMESTAMP_NO_SIGNER_CERTIFICATE},
        {"with a certificate of another chain", [&](TokenParts& t) { t.certificateList.push_back(another); },
         TIMESTAMP_UNUSED_CERTIFICATE},
        // The signer is self-issued, a top: a certificate of another
        // issuer that carries its name (a cross-signed version of it) is
        // above nothing the chain holds.
        {"with a certificate of the signer's name by another issuer",
         [&](TokenParts& t) {
             t.certificateList.push_back(NamedCertificate("\x05", Der(DER_SEQUENCE, "another issuer"), subject));
         },
         TIMESTAMP_UNUSED_CERTIFICATE},
        {"a stray byte at the end of the certificates", [](TokenParts& t) { t.certificatesBehind = "\x30"; },
         TIMESTAMP_MALFORMED},
        {"no signer", [](TokenParts& t) { t.signers = Der(0x31, ""); }, TIMESTAMP_SIGNER_COUNT},
        {"two signers", [](TokenParts& t) { t.signers = Der(0x31, t.SignerInfo() + t.SignerInfo()); },
         TIMESTAMP_SIGNER_COUNT},
        {"signers not a set", [](TokenParts& t) { t.signers = Der(DER_SEQUENCE, t.SignerInfo()); },
         TIMESTAMP_MALFORMED},
        {"revocation lists", [](TokenParts& t) { t.crls = Der(0xA1, ""); }, TIMESTAMP_REVOCATION_LISTS},
        {"an element behind the SignerInfos", [](TokenParts& t) { t.behind = Der(0x04, "x"); }, TIMESTAMP_MALFORMED},
        {"unauthenticated attributes in the SignerInfo",
         [](TokenParts& t) { t.signer.push_back(Der(0xA1, Attribute("\x2a\x03", Der(0x04, "x")))); },
         TIMESTAMP_UNAUTHENTICATED},
        {"another element behind the SignerInfo's signature", [](TokenParts& t) { t.signer.push_back(Der(0x04, "x")); },
         TIMESTAMP_MALFORMED},
        // The signer named by issuer and serial: one byte of either changed.
        {"another serial", [](TokenParts& t) { t.signer.at(1) = ChangedName(t.signer.at(1), 1); },
         TIMESTAMP_NO_SIGNER_CERTIFICATE},
        {"another issuer", [](TokenParts& t) { t.signer.at(1) = ChangedName(t.signer.at(1), 0); },
         TIMESTAMP_NO_SIGNER_CERTIFICATE},
        // The SignerInfo's digest algorithm: parameters NULL or none.
        {"the digest's NULL with content",
         [](TokenParts& t) { t.signer.at(2) = Der(DER_SEQUENCE, Oid(kSha256Bytes) + Der(0x05, "x")); }, TIMESTAMP_MALFORMED},
        {"the digest with two NULLs",
         [](TokenParts& t) { t.signer.at(2) = Der(DER_SEQUENCE, Oid(kSha256Bytes) + Der(0x05, "") + Der(0x05, "")); },
         TIMESTAMP_MALFORMED},
        {"the digest algorithm a SET", [](TokenParts& t) { t.signer.at(2) = Der(0x31, Oid(kSha256Bytes)); },
         TIMESTAMP_MALFORMED},
        {"the digest without parameters", [](TokenParts& t) { t.signer.at(2) = Der(DER_SEQUENCE, Oid(kSha256Bytes)); },
         TIMESTAMP_OK},
        // The SignerInfo's identifier and signed attributes as they must be.
        {"the signer's identifier a SET", [](TokenParts& t) { t.signer.at(1) = Der(0x31, Content(t.signer.at(1))); },
         TIMESTAMP_MALFORMED},
        {"its serial not an INTEGER",
         [](TokenParts& t) {
             const std::vector<std::string> e = Elements(t.signer.at(1));
             t.signer.at(1) = Der(DER_SEQUENCE, e.at(0) + Der(0x04, Content(e.at(1))));
         },
         TIMESTAMP_MALFORMED},
        {"an attribute that is not a SEQUENCE",
         [](TokenParts& t) { t.signer.at(3) = Der(0xA0, Content(t.signer.at(3)) + Der(0x04, "x")); }, TIMESTAMP_MALFORMED},
        {"a byte behind the attributes",
         [](TokenParts& t) { t.signer.at(3) = Der(0xA0, Content(t.signer.at(3)) + "\x30"); }, TIMESTAMP_MALFORMED},
        {"the message digest twice",
         [&](TokenParts& t) { t.signer.at(3) = Der(0xA0, Content(t.signer.at(3)) + digestAttribute); },
         TIMESTAMP_MALFORMED},
        {"the message digest with two values",
         [&](TokenParts& t) { t.signer.at(3) = WithDigestAttribute(t.signer.at(3), Der(0x31, digestValue + digestValue)); },
         TIMESTAMP_MALFORMED},
        {"the message digest's values not a SET",
         [&](TokenParts& t) { t.signer.at(3) = WithDigestAttribute(t.signer.at(3), Der(DER_SEQUENCE, digestValue)); },
         TIMESTAMP_MALFORMED},
        // The signer named by the key identifier of its certificate.
        {"by its key identifier", [&](TokenParts& t) { t.signer.at(1) = Der(0x80, keyId); }, TIMESTAMP_OK},
        {"by a key identifier one byte different",
         [&](TokenParts& t) { t.signer.at(1) = Der(0x80, keyId.substr(0, 19) + static_cast<char>(keyId[19] ^ 1)); },
         TIMESTAMP_NO_SIGNER_CERTIFICATE},
        {"by a key identifier one byte shorter", [&](TokenParts& t) { t.signer.at(1) = Der(0x80, keyId.substr(0, 19)); },
         TIMESTAMP_NO_SIGNER_CERTIFICATE},
        {"by a key identifier one byte longer", [&](TokenParts& t) { t.signer.at(1) = Der(0x80, keyId + "k"); },
         TIMESTAMP_NO_SIGNER_CERTIFICATE},
        {"the TSTInfo under [1]",
         [](TokenParts& t) {
             const std::vector<std::string> e = Elements(t.encapsulated);
             t.encapsulated = Der(DER_SEQUENCE, e.at(0) + Der(0xA1, Content(e.at(1))));
         },
         TIMESTAMP_MALFORMED},
        {"an element behind the TSTInfo's octets",
         [](TokenParts& t) {
             const std::vector<std::string> e = Elements(t.encapsulated);
             t.encapsulated = Der(DER_SEQUENCE, e.at(0) + Der(DER_CONTEXT_0, Content(e.at(1)) + Der(0x04, "x")));
         },
         TIMESTAMP_MALFORMED},
        {"the TSTInfo not in octets",
         [](TokenParts& t) {
             const std::vector<std::string> e = Elements(t.encapsulated);
             t.encapsulated = Der(DER_SEQUENCE, e.at(0) + Der(DER_CONTEXT_0, Der(0x30, Content(Content(e.at(1))))));
         },
         TIMESTAMP_MALFORMED},
    };
    for (const auto& c : cases) {
        TokenParts parts(real);
        c.change(parts);
        const TimestampRule rule = seed.ReadToken(parts.Token(), &proof);
        EXPECT_EQ(c.rule, rule) << c.name << ": " << TimestampRuleName(rule);
    }
    // The TSTInfo (SEQUENCE { version, policy, messageImprint SEQUENCE {
    // algorithm, hashed OCTET STRING }, ... }) with one field changed, and
    // the ContentInfo around the whole.
    const std::vector<std::string> encapsulated = Elements(made.encapsulated);  // OID, [0] { OCTET STRING }
    const std::string tstInfo = Content(Content(encapsulated.at(1)));
    const std::vector<std::string> tst = Elements(tstInfo);
    const std::vector<std::string> imprint = Elements(tst.at(2));
    auto withTst = [&](const std::string& info) {
        TokenParts parts(real);
        parts.encapsulated = Der(DER_SEQUENCE, encapsulated.at(0) + Der(DER_CONTEXT_0, Der(0x04, info)));
        return parts.Token();
    };
    auto tstWith = [&](const std::string& imprintField0, const std::string& imprintField1) {
        std::string fields = tst.at(0) + tst.at(1) + Der(DER_SEQUENCE, imprintField0 + imprintField1);
        for (size_t i = 3; i < tst.size(); ++i)
            fields += tst[i];
        return Der(DER_SEQUENCE, fields);
    };
    const std::string signedData = Content(Elements(real).at(1));
    const struct {
        const char* name;
        std::string token;
        TimestampRule rule;
    } wholes[] = {
        {"the TSTInfo as made", withTst(tstWith(imprint.at(0), imprint.at(1))), TIMESTAMP_OK},
        {"an element behind the TSTInfo in its octets", withTst(tstInfo + Der(0x04, "x")), TIMESTAMP_MALFORMED},
        {"the hashed message not in octets", withTst(tstWith(imprint.at(0), Der(DER_SEQUENCE, Content(imprint.at(1))))),
         TIMESTAMP_MALFORMED},
        {"the imprint's digest SHA-224",
         withTst(tstWith(Der(DER_SEQUENCE, Oid("\x60\x86\x48\x01\x65\x03\x04\x02\x04")), imprint.at(1))),
         TIMESTAMP_ALGORITHM},
        {"a ContentInfo that is a SET", Der(0x31, Content(real)), TIMESTAMP_MALFORMED},
        {"its content under [1]", Der(DER_SEQUENCE, Oid(kOidSignedData) + Der(0xA1, signedData)), TIMESTAMP_MALFORMED},
        {"an element behind the SignedData", Der(DER_SEQUENCE, Oid(kOidSignedData) +
                                                                  Der(DER_CONTEXT_0, signedData + Der(0x04, "x"))),
         TIMESTAMP_MALFORMED},
        {"an element behind the content", Der(DER_SEQUENCE, Content(real) + Der(0x04, "x")), TIMESTAMP_MALFORMED},
        {"a byte behind the ContentInfo", real + "\x30", TIMESTAMP_MALFORMED},
    };
    for (const auto& w : wholes) {
        const TimestampRule rule = seed.ReadToken(w.token, &proof);
        EXPECT_EQ(w.rule, rule) << w.name << ": " << TimestampRuleName(rule);
    }
}

// The certificates a token carries all serve its signer's chain, walked by
// name up to a self-issued top; the walk ends whatever the names say. The
// real token's signer is put in place of by one of an authority under a
// CA under a root.
TEST(Timestamp, TheCarriedCertificatesServeTheChain) {
    SeedSignature seed("timestamped");
    ASSERT_TRUE(seed.read);
    const std::string& real = seed.token;
    const std::string rootName = Der(DER_SEQUENCE, "root"), caName = Der(DER_SEQUENCE, "ca"),
                      otherName = Der(DER_SEQUENCE, "other ca");
    const std::string signer = AuthorityCertificate("\x11", caName, Der(DER_SEQUENCE, "authority"));
    const std::string ca = AuthorityCertificate("\x22", rootName, caName);
    const std::string root = AuthorityCertificate("\x33", rootName, rootName);
    // A CA and another that each name the other as issuer: a loop.
    const std::string caByOther = AuthorityCertificate("\x44", otherName, caName);
    const std::string otherByCa = AuthorityCertificate("\x55", caName, otherName);
    const struct {
        const char* name;
        std::vector<std::string> carried;
        TimestampRule rule;
    } cases[] = {
        {"signer, CA and root", {signer, ca, root}, TIMESTAMP_OK},
        {"in another order", {root, signer, ca}, TIMESTAMP_OK},
        {"signer and CA", {signer, ca}, TIMESTAMP_OK},
        {"the signer alone", {signer}, TIMESTAMP_OK},
        {"the CA twice", {signer, ca, ca, root}, TIMESTAMP_OK},
        {"signer and root, no CA", {signer, root}, TIMESTAMP_UNUSED_CERTIFICATE},
        {"two CAs that name each other", {signer, caByOther, otherByCa}, TIMESTAMP_OK},
        {"a root that the chain does not reach", {signer, caByOther, otherByCa, root}, TIMESTAMP_UNUSED_CERTIFICATE},
    };
    for (const auto& c : cases) {
        TokenParts parts(real);
        parts.certificateList = c.carried;
        parts.signer.at(1) = Der(DER_SEQUENCE, caName + Der(DER_INTEGER, "\x11"));
        TimestampProof proof;
        const TimestampRule rule = seed.ReadToken(parts.Token(), &proof);
        EXPECT_EQ(c.rule, rule) << c.name << ": " << TimestampRuleName(rule);
        if (rule == TIMESTAMP_OK) {
            EXPECT_EQ(signer, std::string(reinterpret_cast<const char*>(proof.signerCertificate.data),
                                          proof.signerCertificate.length))
                << c.name;
        }
    }
}

// A token's signer named by the key identifier of its certificate (CMS's
// [0] SubjectKeyIdentifier), which the certificate's extension carries:
// marked critical or not, before or behind another extension.
TEST(Timestamp, ASignerByItsKeyIdentifier) {
    SeedSignature seed("timestamped");
    ASSERT_TRUE(seed.read);
    const std::string& real = seed.token;
    const std::string keyId = "key identifier of 20";
    const std::string skiOid = Oid("\x55\x1d\x0e");
    const std::string ski = Der(DER_SEQUENCE, skiOid + Der(0x04, Der(0x04, keyId)));
    const std::string critical = Der(DER_SEQUENCE, skiOid + Der(0x01, "\xff") + Der(0x04, Der(0x04, keyId)));
    const std::string other = Der(DER_SEQUENCE, Oid("\x55\x1d\x13") + Der(0x04, Der(DER_SEQUENCE, "")));
    const std::string name = Der(DER_SEQUENCE, "authority");
    const struct {
        const char* name;
        std::string certificate;
        TimestampRule rule;
    } cases[] = {
        {"behind another extension", AuthorityCertificate("\x11", name, name, other, ski), TIMESTAMP_OK},
        {"before the others", AuthorityCertificate("\x11", name, name, ski + other), TIMESTAMP_OK},
        {"marked critical", AuthorityCertificate("\x11", name, name, "", critical), TIMESTAMP_OK},
        {"no key identifier", AuthorityCertificate("\x11", name, name, other), TIMESTAMP_NO_SIGNER_CERTIFICATE},
        {"another key identifier", AuthorityCertificate("\x11", name, name, "",
                                                        Der(DER_SEQUENCE, skiOid + Der(0x04, Der(0x04, keyId + "!")))),
         TIMESTAMP_NO_SIGNER_CERTIFICATE},
        {"a key identifier that is no OCTET STRING",
         AuthorityCertificate("\x11", name, name, "", Der(DER_SEQUENCE, skiOid + Der(0x04, Der(DER_SEQUENCE, keyId)))),
         TIMESTAMP_NO_SIGNER_CERTIFICATE},
    };
    for (const auto& c : cases) {
        TokenParts parts(real);
        parts.certificateList = {c.certificate};
        parts.signer.at(1) = Der(0x80, keyId);
        TimestampProof proof;
        const TimestampRule rule = seed.ReadToken(parts.Token(), &proof);
        EXPECT_EQ(c.rule, rule) << c.name << ": " << TimestampRuleName(rule);
    }
}

// The signed part of a token as the check takes it, laid out as a
// certificate is: SEQUENCE { the signed attributes as a SET, the signature
// algorithm with NULL parameters, BIT STRING 00 and the signature }, each
// length in its shortest form, whatever the sizes.
TEST(Timestamp, TheSignedPartAsACertificateLaysItOut) {
    SeedSignature seed("timestamped");
    ASSERT_TRUE(seed.read);
    const std::string& real = seed.token;
    const std::string digestOid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04", 11);
    std::string digestAttribute;
    for (const std::string& attribute : Elements(TokenParts(real).signer.at(3)))
        if (attribute.find(digestOid) != std::string::npos)
            digestAttribute = attribute;
    ASSERT_FALSE(digestAttribute.empty());
    const std::string algorithm = Der(DER_SEQUENCE, Oid("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b") + std::string("\x05\x00", 2));
    const struct {
        size_t attributes, signature;  // content bytes of each
    } cases[] = {{127, 126}, {128, 255}, {255, 256}, {256, 127}, {65535, 256}, {65536, 1}};
    for (const auto& c : cases) {
        // The message digest, then an attribute that fills up to the size
        // (its type's length chosen where a length form would step over it).
        std::string attributes;
        for (size_t type = 1; type <= 3 && attributes.empty(); ++type)
            for (size_t pad = c.attributes > 64 ? c.attributes - 64 : 0; pad <= c.attributes && attributes.empty(); ++pad) {
                const std::string filler =
                    Der(DER_SEQUENCE, Der(0x06, std::string(type, '\x2a')) + Der(0x31, Der(0x04, std::string(pad, 'p'))));
                if (digestAttribute.size() + filler.size() == c.attributes)
                    attributes = digestAttribute + filler;
            }
        ASSERT_EQ(c.attributes, attributes.size());
        TokenParts parts(real);
        parts.signer.at(3) = Der(0xA0, attributes);
        const std::string signature(c.signature, 's');
        parts.signer.at(5) = Der(0x04, signature);
        TimestampProof proof;
        ASSERT_EQ(TIMESTAMP_OK, seed.ReadToken(parts.Token(), &proof)) << c.attributes << "/" << c.signature;
        const std::string expected =
            Der(DER_SEQUENCE, Der(0x31, attributes) + algorithm + Der(0x03, std::string(1, '\0') + signature));
        EXPECT_TRUE(expected == std::string(proof.signedContent.begin(), proof.signedContent.end()))
            << "attributes of " << c.attributes << " bytes, a signature of " << c.signature;
    }
}

// An ECDSA token (the tests' authority, over SHA-1) signed over each digest
// instead: the signed part names ECDSA with that digest and no parameters,
// and the check hashes the attributes with it.
TEST(Timestamp, EcdsaOverEachDigest) {
    SeedSignature seed("ts-ecdsa-sha1");
    ASSERT_TRUE(seed.read);
    const std::string& real = seed.token;
    const struct {
        const char* name;
        std::string digest, signature;
        DigestAlgorithm algorithm;
    } cases[] = {
        {"SHA-256", "\x60\x86\x48\x01\x65\x03\x04\x02\x01", "\x2a\x86\x48\xce\x3d\x04\x03\x02", DIGEST_SHA256},
        {"SHA-384", "\x60\x86\x48\x01\x65\x03\x04\x02\x02", "\x2a\x86\x48\xce\x3d\x04\x03\x03", DIGEST_SHA384},
        {"SHA-512", "\x60\x86\x48\x01\x65\x03\x04\x02\x03", "\x2a\x86\x48\xce\x3d\x04\x03\x04", DIGEST_SHA512},
    };
    for (const auto& c : cases) {
        TokenParts parts(real);
        parts.signer.at(2) = Der(DER_SEQUENCE, Oid(c.digest.c_str()));
        parts.signer.at(4) = Der(DER_SEQUENCE, Oid(c.signature.c_str()));
        TimestampProof proof;
        const TimestampRule rule = seed.ReadToken(parts.Token(), &proof);
        ASSERT_EQ(TIMESTAMP_OK, rule) << c.name << ": " << TimestampRuleName(rule);
        EXPECT_TRUE(proof.ecdsa) << c.name;
        EXPECT_EQ(c.algorithm, proof.signedDigest) << c.name;
        EXPECT_EQ(c.algorithm, proof.digests[0].algorithm) << c.name;
        EXPECT_EQ(64u, proof.ecdsaSignature.size()) << c.name << ": r and s of P-256";
        const std::string signedContent(proof.signedContent.begin(), proof.signedContent.end());
        EXPECT_NE(std::string::npos, signedContent.find(Der(DER_SEQUENCE, Oid(c.signature.c_str())) + "\x03"))
            << c.name << ": the algorithm without parameters, then the signature";
    }
}

// A countersignature is its SignerInfo and nothing behind it.
TEST(Timestamp, ACountersignatureWithAByteBehind) {
    const SeedSignature seed("countersigned");
    ASSERT_TRUE(seed.read);
    SignatureContents contents = seed.contents;
    const std::vector<uint8_t> behind = Exact(
        std::string(reinterpret_cast<const char*>(contents.countersignature.data), contents.countersignature.length) +
        "\x30");
    contents.countersignature = {behind.data(), behind.size()};
    TimestampProof proof;
    EXPECT_EQ(TIMESTAMP_MALFORMED, ReadCountersignature(contents, &proof));
    contents.countersignature.length -= 1;
    EXPECT_EQ(TIMESTAMP_OK, ReadCountersignature(contents, &proof)) << "without the byte";
}

// An ECDSA signature as CNG takes it: r and s, each of the curve's size.
TEST(Timestamp, EcdsaSignatureAsRAndS) {
    auto integer = [](const std::string& bytes) { return Der(DER_INTEGER, bytes); };
    const struct {
        const char* name;
        std::string der;
        size_t fieldBytes;
        bool read;
        std::string raw;
    } cases[] = {
        {"short values, padded", Der(DER_SEQUENCE, integer("\x01") + integer("\x02")), 4, true,
         std::string("\0\0\0\x01\0\0\0\x02", 8)},
        {"a leading zero before a high bit", Der(DER_SEQUENCE, integer(std::string("\0\x80\x01\x02\x03", 5)) +
                                                                   integer("\x7f\x01\x02\x03")), 4, true,
         "\x80\x01\x02\x03\x7f\x01\x02\x03"},
        {"zero", Der(DER_SEQUENCE, integer(std::string(1, '\0')) + integer("\x05")), 2, true,
         std::string("\0\0\0\x05", 4)},
        {"one byte too long", Der(DER_SEQUENCE, integer("\x01\x02\x03\x04\x05") + integer("\x01")), 4, false, ""},
        {"negative", Der(DER_SEQUENCE, integer("\x81") + integer("\x01")), 4, false, ""},
        {"an empty integer", Der(DER_SEQUENCE, integer("") + integer("\x01")), 4, false, ""},
        {"one value", Der(DER_SEQUENCE, integer("\x01")), 4, false, ""},
        {"a third value", Der(DER_SEQUENCE, integer("\x01") + integer("\x01") + integer("\x01")), 4, false, ""},
        {"bytes behind", Der(DER_SEQUENCE, integer("\x01") + integer("\x01")) + "\x05", 4, false, ""},
        {"no curve", Der(DER_SEQUENCE, integer("\x01") + integer("\x02")), 0, false, ""},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = Exact(c.der);
        std::vector<uint8_t> raw;
        ASSERT_EQ(c.read, EcdsaSignatureToRaw({bytes.data(), bytes.size()}, c.fieldBytes, &raw)) << c.name;
        if (c.read) {
            EXPECT_EQ(c.raw, std::string(raw.begin(), raw.end())) << c.name;
        }
    }
}

// Every certificate the signature carries must be found, byte for byte, in the list of chain
// certificates. The reverse is not required: the list may hold others, such as a root that was not
// carried, and its order does not matter.
TEST(SignatureContents, CarriedCertificatesMustServeAChain) {
    const std::string a = Certificate('a'), b = Certificate('b'), c = Certificate('c');
    // The same length as the original and different only at the end, so comparing lengths or the
    // first bytes would take the two for the same certificate.
    const std::string changed = a.substr(0, a.size() - 1) + "t";
    const std::vector<uint8_t> der = Exact(SignedData(Der(DER_CONTEXT_0, a + b), SignerInfo()));
    SignatureContents contents;
    ASSERT_EQ(SIGNATURE_CONTENTS_OK, ReadSignatureContents(der.data(), der.size(), &contents));
    // The result only points into the string, so the string must outlive it. The rows below use
    // named strings that last until the end of the test, never a temporary one.
    auto span = [](const std::string& s) { return CertificateBytes{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; };
    const struct {
        const char* name;
        std::vector<CertificateBytes> chains;
        bool used;
    } cases[] = {
        {"both in the signer's chain", {span(a), span(b)}, true},
        {"one in the signer's, one in a timestamp's chain, and a root", {span(a), span(c), span(b)}, true},
        {"one not in any chain", {span(a), span(c)}, false},
        {"one differing in its last byte", {span(changed), span(b)}, false},
        {"no chain", {}, false},
    };
    // For the row without a chain the vector is empty and its data() may be null, so the count of
    // 0 is all the function can go by. Two certificates are carried and none is found, so the
    // answer is no.
    for (const auto& row : cases)
        EXPECT_EQ(row.used, CarriedCertificatesAreUsed(contents, row.chains.data(), row.chains.size())) << row.name;
}
