// The parts of the updater that need no Windows: the error types, the file
// loader and tag reader, SHA-256, the bar arithmetic, the value conversion,
// the PE and DER layout checks and the signer decision. Built under Wine and
// natively, with the sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "LogLineReader.h"
#include "app/DecimalValue.h"
#include "app/FolderEntries.h"
#include "app/UpdateDecision.h"
#include "core/Exceptions.h"
#include "core/FileUtils.h"
#include "core/LogLine.h"
#include "core/Sha256.h"
#include "core/SimpleXml.h"
#include "core/Codes.h"
#include "net/ProxyAuth.h"
#include "net/ProxyList.h"
#include "net/StallClock.h"
#include "trust/Der.h"
#include "trust/PeLayout.h"
#include "trust/SignatureContents.h"
#include "trust/SignerTrust.h"
#include "trust/Timestamp.h"
#include "ui/BarWidth.h"
#include "ui/StatusPhase.h"
#include "ui/StatusText.h"

namespace {

// The bytes in a heap buffer of exactly their size, so that the sanitizers
// see a read past the end (a std::string's terminator and spare room would
// hide it).
std::vector<uint8_t> Exact(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

// ---- error types ----------------------------------------------------------

TEST(Exceptions, DerivedErrorsKeepTheirRecordWhenCaughtByBase) {
    // EXPECT_EQ on this array and the error's message compares two pointers, not two texts, so the
    // checks below hold just when the error keeps the very address it was given. The text
    // therefore has to outlive the error, which a static array or a literal does.
    static const char kText[] = "Cannot write inbound socket data to output file";
    try {
        // Thrown as the derived type and caught by reference to its base: nothing is sliced, and
        // code 3, the text and value 7 are read through the base part.
        throw EHttpGetException(3, kText, 7);
    } catch (const EHttpException& e) {
        EXPECT_EQ(3, e.code);
        EXPECT_EQ(kText, e.message);
        EXPECT_EQ(7, e.value);
    }
    try {
        throw EThreadException(0, kText, -2);
    } catch (const EBaseException& e) {
        EXPECT_EQ(-2, e.value);
    }
    // Copies share the static text, and a copy's end leaves the others intact.
    EBaseException* copy = new EFileUtilsException(EFileUtilsException(1, kText, 2));
    // This copies the derived error into a plain base object, taken before the delete so that the
    // survivor can be read after the first object is gone. It holds the same text pointer, which
    // the delete must not have released.
    const EBaseException other = *copy;
    delete copy;
    EXPECT_STREQ(kText, other.message);
    // Equal sizes are what lets a derived error be copied into a base object, as above, without
    // losing data: code, message and value sit in the base. A field added to the derived type
    // would be dropped by such a copy.
    static_assert(sizeof(EHttpGetException) == sizeof(EBaseException), "derived errors add no fields");
}

// The edge is the received share of the bar's width, truncated to a whole pixel: 50 of 100 gives
// 89, 100 of 100 gives 179 and 1 of 3 gives 59. It is not held to the bar, so 150 of 100 gives
// 269. An expected size of 0 gives 0 whatever was received, which keeps the division from being
// reached with a zero divisor.
TEST(BarWidth, RightEdges) {
    const struct {
        // The last rows leave the range of 32 bits on purpose. INT32_MAX of 1 must end at
        // INT32_MAX and INT32_MIN of 1 at INT32_MIN. 16777216 of -1 comes to about minus three
        // thousand million, below INT32_MIN, and must end there too instead of wrapping round to a
        // positive edge.
        int32_t received, expected, edge;
    } cases[] = {
        {0, 100, 0},      {1, 100, 1},          {2, 100, 3},     {50, 100, 89},      {100, 100, 179},
        {150, 100, 269},  {0, 0, 0},            {5, 0, 0},       {-5, 0, 0},         {1, 3, 59},
        {1000, 2000, 89}, {INT32_MAX, 1, INT32_MAX}, {2000000, 2000000, 179},
        {INT32_MIN, 1, INT32_MIN}, {16777216, -1, INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.edge, BarRightEdge(c.received, c.expected)) << c.received << " of " << c.expected;
}

// The bar's percentage for a screen reader: the same numbers as the edge,
// whole percents truncated, held to 0 to 100 as a progress bar holds its
// position in its range.
TEST(BarWidth, Percentages) {
    // The rows near INT32_MAX need exact arithmetic wider than 32 bits. 21474836 times 100 is
    // 2147483600, just under INT32_MAX, so the result is 0 percent; 21474837 times 100 is
    // 2147483700, just over it, so the result is 1. INT32_MAX - 1 of INT32_MAX must stay 99, where
    // rounding in a float would show a full bar too early.
    const struct {
        // Unlike the edge, the percentage is clamped: 150 of 100 gives 100, and a negative count
        // on either side gives 0.
        int32_t received, expected, percent;
    } cases[] = {
        {0, 100, 0},     {1, 100, 1},         {2, 100, 2},      {50, 100, 50},    {99, 100, 99},
        {100, 100, 100}, {150, 100, 100},     {0, 0, 0},        {5, 0, 0},        {-5, 100, 0},
        {5, -100, 0},    {1, 3, 33},          {2, 3, 66},       {999999, 1000000, 99},
        {INT32_MAX, INT32_MAX, 100},          {INT32_MAX - 1, INT32_MAX, 99}, {INT32_MAX, 1, 100},
        {21474836, INT32_MAX, 0},             {21474837, INT32_MAX, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.percent, BarPercent(c.received, c.expected)) << c.received << " of " << c.expected;
}

// The version takes part in the downloading text alone; the idle and checking rows pass 7 and
// expect no trace of it. INT32_MIN is in the table because its sign cannot be removed by negating
// it in 32 bits, so a formatter that works on the absolute value would go wrong there.
TEST(StatusText, EachPhase) {
    const struct {
        int32_t phase, version;
        const char* text;
    } cases[] = {
        {PHASE_IDLE, 7, ""},
        {PHASE_CHECKING, 7, "Stoneleaf is checking for updates..."},
        {PHASE_DOWNLOADING, 7, "Downloading Version 7"},
        {PHASE_DOWNLOADING, -12, "Downloading Version -12"},
        {PHASE_DOWNLOADING, INT32_MIN, "Downloading Version -2147483648"},
    };
    for (const auto& c : cases) {
        // The longest text in the table has 36 characters, so 64 bytes leave room and no row
        // reaches the cut at the end of the buffer.
        char text[64];
        FormatStatusText(c.phase, c.version, text, sizeof text);
        EXPECT_STREQ(c.text, text);
    }
    // The widest value, 100 with its percent sign, takes five bytes with the terminator.
    char value[8];
    FormatBarValue(45, value, sizeof value);
    EXPECT_STREQ("45%", value);
    FormatBarValue(100, value, sizeof value);
    EXPECT_STREQ("100%", value);
}

// The rules the rows pin down: leading blanks, tabs and line ends are skipped, then one sign is
// taken, then digits up to the first character that is not one. So 7b gives 7 and b7 gives 0.
// After a sign a digit must follow at once, which is why a second plus or a blank there gives 0.
TEST(DecimalValue, ConvertsAsAtoiWithClamping) {
    const struct {
        const char* text;
        // Where atoi has no defined result, the value stops at the nearer end of the range:
        // 2147483648, one past INT32_MAX, gives INT32_MAX, and -2147483649 gives INT32_MIN.
        // Overflow is judged by the value and not by the number of digits, so a long run of
        // leading zeros before 42 still gives 42.
        int32_t value;
    } cases[] = {
        {"12", 12},       {"   12", 12},        {"\t\r\n12", 12},         {"+12", 12},
        {"-3", -3},       {"7b", 7},            {"b7", 0},                {"", 0},
        {"+", 0},         {"- 3", 0},           {"++3", 0},               {"12 34", 12},
        {"2147483647", INT32_MAX},              {"2147483648", INT32_MAX}, {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},             {"-2147483649", INT32_MIN}, {"-99999999999999999999", INT32_MIN},
        {"0000000000000000000042", 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, ParseDecimalValue(c.text)) << "'" << c.text << "'";
}

// A leftover is a known base name, verinfo.cfg or slu with a number and .exe, followed by a
// working ending. For example slu7.exe.1.part.4242.new splits into slu7.exe, the number 1, .part,
// and the number 4242 with .new. A bare slu7.exe is an old update instead. Letter case does not
// matter, and the number may carry a minus sign.
TEST(FolderEntries, WhatEarlierRunsLeft) {
    const struct {
        const char* name;
        // The ENTRY_KEEP rows guard against a match that is too loose. The pattern must cover the
        // whole name, so slu7.exe.tmpx and xslu7.exe are kept; .new needs a number before it, so
        // slu7.exe.part.new is kept; and slu-.exe is kept because a sign without a digit is no
        // number.
        FolderEntry entry;
    } cases[] = {
        {"verinfo.cfg.tmp", ENTRY_DOWNLOAD_LEFTOVER},  {"verinfo.cfg.part", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu7.exe.tmp", ENTRY_DOWNLOAD_LEFTOVER},     {"slu123456789.exe.part", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu-3.exe.part", ENTRY_DOWNLOAD_LEFTOVER},   {"SLU7.EXE.TMP", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu7.exe.part.4242.new", ENTRY_DOWNLOAD_LEFTOVER}, {"verinfo.cfg.17.new", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu7.exe.17.new", ENTRY_DOWNLOAD_LEFTOVER},
        // Working files numbered where a folder held the plain name.
        {"slu7.exe.3.tmp", ENTRY_DOWNLOAD_LEFTOVER},   {"verinfo.cfg.9.part", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu7.exe.1.part.4242.new", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu7.exe.3", ENTRY_KEEP},                    {"slu7.exe.3.tmpx", ENTRY_KEEP},
        {"verinfo.cfg.x.tmp", ENTRY_KEEP},
        {"slu7.exe", ENTRY_OLD_UPDATE},                {"slu0.exe", ENTRY_OLD_UPDATE},
        {"slu-3.exe", ENTRY_OLD_UPDATE},               {"Slu9.Exe", ENTRY_OLD_UPDATE},
        // The product's own files, and names that only look alike.
        {"verinfo.cfg", ENTRY_KEEP},                   {"sl.ver", ENTRY_KEEP},
        {"StoneleafMgr.exe", ENTRY_KEEP},              {"StoneleafPatcher.exe", ENTRY_KEEP},
        {"slu.exe", ENTRY_KEEP},                       {"slu-.exe", ENTRY_KEEP},
        {"slux.exe", ENTRY_KEEP},                      {"slu7.exe.bak", ENTRY_KEEP},
        {"slu7.exe.tmpx", ENTRY_KEEP},                 {"slu7.exe.part.new", ENTRY_KEEP},
        {"slu7.exe.tmp.17.new.x", ENTRY_KEEP},         {"slu7.exe.tmp.part", ENTRY_KEEP},
        {"slumber.exe", ENTRY_KEEP},                   {"slu7.exex", ENTRY_KEEP},
        {"verinfo.cfg.bak", ENTRY_KEEP},               {"verinfo.cfgx.tmp", ENTRY_KEEP},
        {"xslu7.exe", ENTRY_KEEP},                     {"", ENTRY_KEEP},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.entry, ClassifyFolderEntry(c.name)) << "'" << c.name << "'";
}

// ---- file loader and tag reader ----------------------------------------------

namespace {

// Writes the bytes in binary mode, so CR LF pairs and zero bytes reach the disk as given, and
// replaces a file of the same name. It returns the name so that the call can stand inside a
// loader's argument: the temporary string lives until the end of that full expression, which
// covers the loader's use of its c_str().
std::string WriteFile(const std::string& name, const std::string& bytes) {
    FILE* f = std::fopen(name.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return name;
}

}  // namespace

TEST(FileUtils, ReadsTheWholeFileZeroTerminated) {
    // The length is passed explicitly because the text holds a zero byte; built from the literal
    // alone the string would end after the b, with four bytes instead of six.
    const std::string bytes("a\r\nb\0c", 6);
    CFileUtils files;
    // The loader hands over an array that the caller must release with delete[], hence the array
    // form of unique_ptr.
    std::unique_ptr<char[]> block(files.ReadWholeFile(WriteFile("whole.bin", bytes).c_str()));
    // memcmp looks past the zero byte at index 4, where a string comparison would stop and miss a
    // lost last character.
    EXPECT_EQ(0, std::memcmp(block.get(), bytes.data(), 6)) << "no line-end translation";
    EXPECT_EQ('\0', block[6]);
    // An empty file gives a block that holds just the terminator, not a null pointer, so a caller
    // can treat the result as a string without asking for the size first.
    std::unique_ptr<char[]> empty(files.ReadWholeFile(WriteFile("empty.bin", "").c_str()));
    EXPECT_EQ('\0', empty[0]);
    // FAIL leaves the test if no exception arrives, so the checks in the handler are the only way
    // to pass. Code and value are both 0 for this error, which leaves its text to tell it apart.
    try {
        files.ReadWholeFile("no-such-file.bin");
        FAIL() << "expected an error";
    } catch (const EFileUtilsException& e) {
        EXPECT_EQ(0, e.code);
        EXPECT_STREQ("Cannot open file for reading", e.message);
        EXPECT_EQ(0, e.value);
    }
}

// The reader looks for the literal open tag and then for the first matching close tag behind it.
// It knows no nesting, attributes or letter case: in the nested row the value runs from the first
// open tag to the first close tag and so contains a second open tag. A value that is not found
// gives an empty string and length 0.
TEST(SimpleXml, FindValueCases) {
    const struct {
        const char* name;
        // A std::string and not a pointer, because one row carries a zero byte followed by more
        // text. That row has 17 bytes: 8 for the first element, the zero, and 8 for the second,
        // which the reader must not see because it takes the text as a C string.
        std::string text;
        // Null stands for the tag of 200 letters, which the loop fills in from longTag.
        const char* tag;
        // The capacity counts the terminator. With 8 bytes a value of 7 characters fits, while one
        // of 8 is treated as missing and not shortened, so a caller cannot mistake part of a
        // number for the whole. It must stay below the 64 bytes of the buffer in the loop, since
        // the byte at this index is read as a guard.
        int32_t capacity;
        const char* value;
    } cases[] = {
        {"plain", "<v>12</v>", "v", 32, "12"},
        {"among other text", "x<a>1</a><v> 7b\r\n</v>y", "v", 32, " 7b\r\n"},
        {"first of two wins", "<v>1</v><v>2</v>", "v", 32, "1"},
        {"close before open is ignored", "</v><v>3</v>", "v", 32, "3"},
        {"nested: up to the first close", "<v><v>4</v></v>", "v", 32, "<v>4"},
        {"inside another value", "<a><v>5</v></a>", "v", 32, "5"},
        {"letter case differs", "<V>6</V>", "v", 32, ""},
        {"blank in the brackets", "<v >6</v >", "v", 32, ""},
        {"attribute", "<v a=\"1\">6</v>", "v", 32, ""},
        {"prefix of a longer tag", "<version>9</version><v>8</v>", "v", 32, "8"},
        {"no close tag", "<v>7", "v", 32, ""},
        {"empty value", "<v></v>", "v", 32, ""},
        {"several lines", "<v>a\nb\r\nc</v>", "v", 32, "a\nb\r\nc"},
        {"text ends at a zero byte", std::string("<a>1</a>\0<v>2</v>", 17), "v", 32, ""},
        {"fills capacity - 1", "<v>1234567</v>", "v", 8, "1234567"},
        {"at capacity: missing", "<v>12345678</v>", "v", 8, ""},
        {"over capacity: missing", "<v>123456789</v>", "v", 8, ""},
        {"long tag name", "<" + std::string(200, 't') + ">ok</" + std::string(200, 't') + ">",
         nullptr, 32, "ok"},
        {"a bracket before the tag", "<<v>1</v>", "v", 32, "1"},
        {"room for the terminator only", "<v>1</v>", "v", 1, ""},
        {"room for one character", "<v>1</v>", "v", 2, "1"},
    };
    const std::string longTag(200, 't');
    CSimpleXml reader;
    for (const auto& c : cases) {
        char out[64];
        // Filled with a known letter first, so that the byte just behind the capacity shows
        // whether the reader wrote one too many, for instance a terminator placed at index
        // capacity.
        std::memset(out, 'X', sizeof out);
        const int32_t n = reader.FindValue(c.text.c_str(), c.tag ? c.tag : longTag.c_str(), out, c.capacity);
        EXPECT_STREQ(c.value, out) << c.name;
        // The returned length must agree with the terminated text and leave out the terminator; a
        // missing value returns 0, just as an empty one does, so the caller cannot tell those two
        // apart by it.
        EXPECT_EQ(static_cast<int32_t>(std::strlen(c.value)), n) << c.name;
        EXPECT_EQ('X', out[c.capacity]) << c.name << ": wrote beyond its capacity";
    }
    // Without room even for a terminator the reader must write nothing at all and still return 0.
    // It is given the second of four bytes, so a write on either side of its start changes the
    // pattern. The negative capacity would become a huge size if it were converted to an unsigned
    // type before the check.
    for (int32_t capacity : {0, -1}) {
        char out[4] = {'X', 'X', 'X', 'X'};
        EXPECT_EQ(0, reader.FindValue("<v>1</v>", "v", out + 1, capacity)) << capacity;
        EXPECT_EQ(std::string(4, 'X'), std::string(out, 4)) << "capacity " << capacity << ": nothing written";
    }
}

// Walks one reader through its states in order: no text, a failed load, an empty text, a text with
// a zero byte, and freed again. A null buffer is what means that no text is loaded, and GetValue
// throws on it; a loaded text without the tag returns 0 instead. The steps share the reader, so
// their order matters.
TEST(SimpleXml, LoadAndGetValue) {
    CSimpleXml reader;
    EXPECT_EQ(nullptr, reader.buffer);
    EXPECT_EQ(0, reader.bufferLength);
    char out[32];
    try {
        reader.GetValue("localversion", out, sizeof out);
        FAIL() << "expected an error";
    } catch (const ESimpleXmlException& e) {
        EXPECT_EQ(SIMPLEXML_ERR_NO_TEXT, e.code);
        EXPECT_STREQ("XML Buffer has not been defined.", e.message);
        EXPECT_EQ(0, e.value);
    }
    try {
        reader.LoadFromFile("no-such-file.ver");
        FAIL() << "expected an error";
    } catch (const EFileUtilsException& e) {
        EXPECT_STREQ("Cannot open file for reading", e.message);
    }
    // The failed load must leave the reader as it was, without a buffer, so that a later GetValue
    // reports the lack of a text and does not search a half-made one.
    EXPECT_EQ(nullptr, reader.buffer);

    // An empty file differs from no file: the buffer is set and its length is 0. GetValue then
    // answers with a missing value where it threw before.
    reader.LoadFromFile(WriteFile("empty.ver", "").c_str());
    ASSERT_NE(nullptr, reader.buffer);
    EXPECT_EQ(0, reader.bufferLength);
    EXPECT_EQ(0, reader.GetValue("localversion", out, sizeof out)) << "an empty text is still a text";

    // The file has 34 bytes: an element of 30 (14 for the open tag, 1 digit, 15 for the close
    // tag), a zero byte and 3 more. The length of the loaded text stops at the zero byte, at 30.
    // This load also takes the place of the empty text from the step before.
    reader.LoadFromFile(WriteFile("zero.ver", std::string("<localversion>3</localversion>\0<x>", 34)).c_str());
    EXPECT_EQ(30, reader.bufferLength);
    EXPECT_EQ(1, reader.GetValue("localversion", out, sizeof out));
    EXPECT_STREQ("3", out);

    // Freeing twice must do no harm: the first call has to clear the pointer and the length, or
    // the second would release the same block again. Afterwards the reader is back in its first
    // state and throws.
    reader.FreeBuffer();
    reader.FreeBuffer();
    EXPECT_EQ(nullptr, reader.buffer);
    EXPECT_EQ(0, reader.bufferLength);
    EXPECT_THROW(reader.GetValue("localversion", out, sizeof out), ESimpleXmlException);
}

// Besides the edge explained in the table, 63 and 64 bytes cross it in other ways. 64 bytes fill a
// block exactly, so the end marker and the length go into a second one with no data in it. 1000
// bytes need 1009 with those nine, which makes 16 blocks and exercises the state carried from one
// to the next.
TEST(Sha256, KnownDigests) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Around the 64-byte block: the length takes 8 bytes and the end
        // marker one, so 55 bytes fit in one block and 56 do not.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000, 'x'), "44f8354494a5ba03ba1792a8d3e9c534c47a9181980fde7a3f44b06ef2ae7c7f"},
    };
    for (const auto& c : cases) {
        // The exact-sized copy matters for a hash above all: reading the next block too far would
        // go unnoticed in a string with spare room behind its text.
        const std::vector<uint8_t> input = Exact(c.input);
        EXPECT_EQ(c.digest, Sha256Hex(input.data(), input.size())) << c.input.size();
    }
}


// The check accepts a file when its head is a PE head, the table is not empty, and the table's
// offset plus size equals the file size. 0x1000 plus 0x500 is 0x1500, so 0x1501, with one byte
// behind the table, fails, and so does 0x1400, where the table would pass the end.
TEST(PeLayout, CertificateTableMustEndTheFile) {
    // A minimal PE32 head: "MZ", e_lfanew 0x80, "PE\0\0", the optional header
    // magic, and the certificate table entry (data directory 4).
    auto head = [](uint16_t magic, uint32_t offset, uint32_t size) {
        // 0x200 zero bytes, into which just the fields the check reads are written. Everything
        // else stays zero, so a row that passes does not depend on other header fields.
        std::string h(0x200, '\0');
        h[0] = 'M';
        h[1] = 'Z';
        // The cast is needed because 0x80 does not fit a signed char. The three bytes above it
        // stay zero, which makes the little-endian value 0x80.
        h[0x3C] = static_cast<char>(0x80);
        std::memcpy(&h[0x80], "PE\0\0", 4);
        // The optional header starts 24 bytes after the PE signature: 4 for the signature itself
        // and 20 for the file header. The numbers are copied in the byte order of the machine,
        // which matches the file's on a little-endian one.
        std::memcpy(&h[0x80 + 24], &magic, 2);
        // The data directories start 96 bytes into the optional header for PE32 and 112 for PE32+,
        // where some fields are wider. Each entry takes 8 bytes, so the fifth, number 4, lies 32
        // further on: 0x118 from the start of the file for PE32 and 0x128 for PE32+.
        const size_t entry = 0x80 + 24 + (magic == 0x20B ? 112 : 96) + 32;
        std::memcpy(&h[entry], &offset, 4);
        std::memcpy(&h[entry + 4], &size, 4);
        return h;
    };
    // Overwrites bytes in place without changing the length, so the rest of the head stays where
    // it was. The head comes in by value, so pe32 itself is left as it is for the following rows.
    auto with = [](std::string h, size_t at, const std::string& bytes) { return h.replace(at, bytes.size(), bytes); };
    // The head up to the end of the certificate table entry, and no further.
    const size_t entryEnd = 0x80 + 24 + 96 + 32 + 8;
    const std::string pe32 = head(0x10B, 0x1000, 0x500);
    const struct {
        const char* name;
        // Two rows put the PE header at the edge of the head. An offset of 0x200 points exactly
        // behind the last byte. An offset of 0xE7 in a head of 0x100 bytes leaves room for the
        // signature and the file header, which end at 0xFF, but the two-byte magic needs up to
        // 0x101, so its second byte would lie outside.
        std::string head;
        // The size of the file is given apart from the head, so a row can describe a file of some
        // 300 MB, at 0x12346678 bytes, without making one.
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
        {"PE header too close to the head's end",
         with(with(pe32.substr(0, 0x100), 0x3C, std::string("\xe7\0\0\0", 4)), 0xE7, std::string("PE\0\0", 4)), 0x1500,
         false},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = Exact(c.head);
        EXPECT_EQ(c.ok, CertificateTableEndsFile(bytes.data(), bytes.size(), c.fileSize)) << c.name;
    }
    // Finding the entry does not compare it with the size of a file; that is left to
    // CertificateTableEndsFile. The two values have different bytes in each place, so a swapped
    // order or a lost high byte shows up, and the size has its top bit set, which would turn
    // negative in a signed type.
    uint32_t offset = 0, size = 0;
    const std::vector<uint8_t> bytes = Exact(head(0x10B, 0x12345678, 0x9ABCDEF0));
    ASSERT_TRUE(FindCertificateTable(bytes.data(), bytes.size(), &offset, &size));
    EXPECT_EQ(0x12345678u, offset);
    EXPECT_EQ(0x9ABCDEF0u, size);
}

namespace {

// A DER element: tag, shortest length, content.
std::string Der(uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    // DER demands the shortest length form, so the branch depends on the content: 127 bytes take
    // one length byte, 128 take 0x81 and one more, and 300 take 0x82 0x01 0x2C. Content must stay
    // below 65536 bytes, since no branch writes more than two length bytes.
    const size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += "\x81";
        out += static_cast<char>(n);
    } else {
        out += "\x82";
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    }
    return out + content;
}

// A WIN_CERTIFICATE: dwLength, wRevision 2.0, wCertificateType, then bytes.
std::string WinCertificate(uint32_t length, uint16_t type, const std::string& bytes) {
    // The length and the type are written exactly as passed and are not worked out from the bytes,
    // so that a row can state a length that does not match its table. The first 8 bytes are the
    // header, and the signature begins right behind it.
    std::string out(8, '\0');
    std::memcpy(&out[0], &length, 4);
    out[4] = 0x00;
    out[5] = 0x02;
    std::memcpy(&out[6], &type, 2);
    return out + bytes;
}

}  // namespace

TEST(PeLayout, CertificateTableHoldsTheSignatureAndNothingElse) {
    // 300 filler bytes force the outer length into its two-byte form, so the reader has to take a
    // header of 4 bytes and not 2. The content is 5 bytes of identifier and the filler, 305 in
    // all, and the whole element has 309.
    const std::string signature = Der(DER_SEQUENCE, Der(0x06, "\x2a\x86\x48") + std::string(300, 's'));
    // Builds a table whose stated length is right unless a row bends it: lengthDelta of -1 or 1
    // makes it one byte short or long. Raising it together with appended bytes, as in the row of 4
    // KiB, must not help either, because what follows the signature may just be zero padding of at
    // most seven bytes.
    auto table = [&](const std::string& bytes, int lengthDelta = 0, uint16_t type = 2) {
        return WinCertificate(static_cast<uint32_t>(8 + bytes.size() + lengthDelta), type, bytes);
    };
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
        // The pointer and the length are meaningful after a success alone. They must delimit the
        // signature without the header in front and without the alignment bytes behind, so the row
        // with seven zeros returns the same 309 bytes as the one without.
        if (found && c.ok) {
            EXPECT_EQ(signature, std::string(reinterpret_cast<const char*>(der), derLength)) << c.name;
        }
    }
}

// The finder walks the signed part by position: an optional version, then serial, signature
// algorithm, issuer, validity, subject and key. Since it goes by position it has to check the tag
// at each place; the rows with one wrong tag show that none of the places is skipped unchecked.
TEST(Der, FindsTheSubjectPublicKeyInfo) {
    const std::string spki = Der(DER_SEQUENCE, Der(DER_SEQUENCE, "\x06\x01\x2a") + Der(0x03, "\0key"));
    // An empty SEQUENCE is enough for the algorithm, the issuer, the validity and the subject,
    // because the finder steps over these without looking inside.
    const std::string seq = Der(DER_SEQUENCE, "");
    const std::string serial = Der(DER_INTEGER, "\x05");
    // Wraps the signed part as a certificate does: an outer SEQUENCE that holds the signed part,
    // an algorithm and a signature. Rows that need another outer or inner tag build these layers
    // by hand.
    auto cert = [&](const std::string& tbs) { return Der(DER_SEQUENCE, Der(DER_SEQUENCE, tbs) + seq + Der(0x03, "\0s")); };
    // Content of 300 bytes needs a length of two bytes. It is used for the issuer and the subject,
    // so a finder that assumed short headers would land in the middle of a name.
    const std::string bigSubject = Der(DER_SEQUENCE, std::string(300, 'n'));
    const struct {
        const char* name;
        std::string der;
        // With one field missing, the key is taken for the subject and nothing is left in the
        // key's place, so the result is not found and not a wrong element. The row that puts a SET
        // in the key's place drops the key's first two bytes, its tag and its one-byte length, and
        // wraps the same content in the other tag.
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
        // The element found includes its own tag and length: it must equal spki as a whole, not
        // just its content.
        if (found && c.found) {
            EXPECT_EQ(spki, std::string(reinterpret_cast<const char*>(at), length)) << c.name;
        }
    }
}

// One element at a time: each length form, and what DER does not allow.
TEST(Der, ReadsOneElementWithinItsBounds) {
    // The rows sit on both sides of each change of form: 127 bytes is the longest short form, 128
    // the first with one length byte, 255 the last, and 256 the first with two. A longer form for
    // a smaller number, such as one length byte for 127, is refused, which leaves one encoding for
    // each length.
    const struct {
        const char* name;
        std::string der;
        bool read;
        // The length of the content without the header; the rows that cannot be read hold 0, which
        // is not compared.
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
        {"indefinite", std::string("\x30\x80\x00\x00", 4), false, 0},
        {"multi-byte tag", std::string("\x1f\x01\x00", 3), false, 0},
        {"tag only", "\x30", false, 0},
        {"length cut short", "\x04\x82\x01", false, 0},
        {"content cut short", "\x04\x05" "ab", false, 0},
        {"content a byte short", "\x04\x03" "ab", false, 0},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = Exact(c.der);
        // The reader gets exactly the bytes of the row, so for a row cut short the stated length,
        // 5 against 2 bytes left, has to be compared with what remains before the content is
        // touched.
        CDerReader reader(bytes.data(), bytes.size());
        DerElement element;
        // ASSERT and not EXPECT, because the checks below use the element, which has nothing in it
        // after a failed read.
        ASSERT_EQ(c.read, reader.Next(&element)) << c.name;
        if (c.read) {
            EXPECT_EQ(c.der[0], static_cast<char>(element.tag)) << c.name;
            EXPECT_EQ(c.contentLength, element.contentLength) << c.name;
            // The difference between the whole and the content is the header, so the content must
            // start that far in: with 256 bytes of content the whole is 260 and the header 4. For
            // the row followed by more, the whole is 3 of 4 bytes and one remains.
            EXPECT_EQ(bytes.data() + (element.wholeLength - element.contentLength), element.content) << c.name;
            EXPECT_EQ(bytes.size() - element.wholeLength, reader.Remaining()) << c.name;
        } else {
            // A failed read must not move the reader; otherwise a caller could go on from the
            // middle of an element it could not read.
            EXPECT_EQ(bytes.size(), reader.Remaining()) << c.name << ": nothing read";
        }
    }
}

TEST(SignerTrust, PinsAndResults) {
    // Two digests of 64 hex digits, told apart by their letter. A pin counts when it equals a
    // whole entry of the list, and both the semicolon and the comma separate entries. The first 63
    // digits of a listed pin do not match, which a plain substring search would accept.
    const std::string a(64, 'a'), b(64, 'b');
    const std::string pins = a + ";" + b;
    EXPECT_TRUE(PinListHas(pins.c_str(), a));
    EXPECT_TRUE(PinListHas(pins.c_str(), b));
    EXPECT_TRUE(PinListHas((a + "," + b).c_str(), b));
    EXPECT_FALSE(PinListHas(pins.c_str(), std::string(64, 'c')));
    EXPECT_FALSE(PinListHas(pins.c_str(), a.substr(0, 63)));
    EXPECT_FALSE(PinListHas(pins.c_str(), ""));
    EXPECT_FALSE(PinListHas("", a));

    // Acceptance needs three things at once: a result the pin may stand in for, the pin, and a
    // valid time. The pin replaces a missing path to a trusted root, which covers the untrusted
    // root and the partial chain, and nothing else: a bad digest, a revoked certificate or a
    // distrusted one is refused even when pinned.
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
    // Valid now and without a trusted timestamp, so the first check of the loop depends on the
    // result code alone.
    const SignerTimes valid = {true, true, false};
    for (const auto& c : results) {
        EXPECT_EQ(c.acceptedWithPin, AcceptSigner(c.result, true, valid)) << c.name;
        // Success from the system is not enough by itself: without the pin even result 0 is
        // refused. Likewise a pinned signer with an accepted result is refused once the time is
        // not valid.
        EXPECT_FALSE(AcceptSigner(c.result, false, valid)) << c.name << ", not pinned";
        EXPECT_FALSE(AcceptSigner(c.result, true, {false, false, false})) << c.name << ", expired";
    }
}

// A timestamp moves the moment of signing into the past only when its own
// chain and the whole result are trusted; otherwise the certificate must be
// valid now.
TEST(SignerTrust, WhichTimeCounts) {
    // The timestamp's time is used when it is trusted and the result is fully trusted. It then
    // replaces the present in both directions: a certificate expired since is accepted, and one
    // valid now but not at the timestamp is refused. With a root replaced by the pin, the same
    // expired certificate is refused, because the present counts again.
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
    // AcceptSigner is called with the pin present and with results it accepts, so the time is what
    // decides, and both functions have to agree on each row.
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, SignerTimeValid(c.result, c.times)) << c.name;
        EXPECT_EQ(c.valid, AcceptSigner(c.result, true, c.times)) << c.name;
    }
}

namespace {

// The parts of a PKCS#7 SignedData as Authenticode lays it out, each a DER
// element, so that a row changes one of them.
const char kOidSignedData[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02";
// These arrays hold the content of an object identifier without its tag and length, which Oid()
// adds. They travel as C strings, so a value with a zero byte in it would be cut there.
const char kOidCountersignature[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x06";
const char kOidTimestampToken[] = "\x2b\x06\x01\x04\x01\x82\x37\x03\x03\x01";
const char kOidNestedSignature[] = "\x2b\x06\x01\x04\x01\x82\x37\x02\x04\x01";
const char kOidBlob[] = "\x2b\x06\x01\x04\x01\x82\xcf\x29\x01\x02\x01";

std::string Oid(const char* bytes) { return Der(0x06, bytes); }
// The letter fills 40 bytes of the inner part, so certificates of different letters differ and
// those of the same letter are identical byte for byte. It has the outer shape of a certificate
// and not its fields, which is enough for code that counts and delimits the certificates.
std::string Certificate(char name) { return Der(DER_SEQUENCE, Der(DER_SEQUENCE, std::string(40, name)) + Der(0x03, "\0s")); }
// An attribute is an identifier followed by a SET of values. The values come in already encoded,
// so a row can put two of them, or one of the wrong type, into the SET.
std::string Attribute(const char* oid, const std::string& values) { return Der(DER_SEQUENCE, Oid(oid) + Der(0x31, values)); }
// A SEQUENCE of filler bytes. Rows with it are accepted, so ReadSignatureContents looks at the
// outer form and the size of a timestamp; what is inside is for ReadTimestampToken and
// ReadCountersignature to read.
std::string Timestamp(size_t size = 100) { return Der(DER_SEQUENCE, std::string(size, 't')); }

// The fields stand in the fixed order of a SignerInfo, and both parameters go at the end, behind
// the encrypted digest. What is passed as before lands where the unauthenticated attributes are
// expected, which lets a row place a foreign field there. The attributes must come already wrapped
// in their 0xA1 tag.
std::string SignerInfo(const std::string& unauthenticated = "", const std::string& before = "") {
    const std::string algorithm = Der(DER_SEQUENCE, Oid("\x60\x86\x48\x01\x65\x03\x04\x02\x01"));
    return Der(DER_SEQUENCE, Der(DER_INTEGER, "\x01") + Der(DER_SEQUENCE, "issuer and serial") + algorithm +
                                 Der(DER_CONTEXT_0, Attribute("\x2a\x03", Der(0x04, "digest"))) + algorithm +
                                 Der(0x04, "encrypted digest") + before + unauthenticated);
}

// The certificates and the crls must come with their own tags, while the signers are wrapped in
// their SET here; an empty string leaves out the optional part or gives an empty SET. What is
// passed as behind goes after the signer infos but still inside the SEQUENCE, so its lengths stay
// correct and just the extra field is wrong.
std::string SignedData(const std::string& certificates, const std::string& signers, const std::string& crls = "",
                       const std::string& behind = "") {
    const std::string content = Der(DER_SEQUENCE, Oid("\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x04") +
                                                      Der(DER_CONTEXT_0, Der(DER_SEQUENCE, "indirect data")));
    const std::string fields = Der(DER_INTEGER, "\x01") + Der(0x31, Der(DER_SEQUENCE, "sha256")) + content +
                               certificates + crls + Der(0x31, signers) + behind;
    // The outermost layer: the identifier for signed data and the fields in a context tag 0.
    // Changing the identifier, as the row that is not signed data does, must be noticed before the
    // rest is read.
    return Der(DER_SEQUENCE, Oid(kOidSignedData) + Der(DER_CONTEXT_0, Der(DER_SEQUENCE, fields)));
}


}  // namespace

TEST(SignatureContents, WhatASignatureMayCarry) {
    const std::string one = Der(DER_CONTEXT_0, Certificate('a'));
    const std::string two = Der(DER_CONTEXT_0, Certificate('a') + Certificate('b'));
    std::string eight, nine;
    // Eight certificates with the letters a to h, still without the surrounding tag, because both
    // lists are made from them.
    for (char c = 'a'; c < 'a' + 8; ++c)
        eight += Certificate(c);
    // This has to come before the next line, which wraps eight in place. In the other order the
    // ninth certificate would follow a wrapped set and not the eight certificates, and the count
    // would no longer be nine.
    nine = Der(DER_CONTEXT_0, eight + Certificate('i'));
    eight = Der(DER_CONTEXT_0, eight);
    const std::string countersignature = Attribute(kOidCountersignature, Timestamp());
    const std::string token = Attribute(kOidTimestampToken, Timestamp());
    // The largest timestamp attribute taken is 16 KiB, whole.
    const size_t fits = 16 * 1024 - 4 - 12 - 4 - 4;
    // fits is 16384 less 24 bytes of framing, which is 16360: 4 for the header of the attribute,
    // 12 for the identifier with its own header, 4 for the SET's header and 4 for the timestamp's.
    // The assertion below checks that sum, so the next size, one byte more, is the first one that
    // must be refused.
    const std::string largest = Attribute(kOidTimestampToken, Timestamp(fits));
    ASSERT_EQ(16u * 1024, largest.size());
    const std::string tooLarge = Attribute(kOidTimestampToken, Timestamp(fits + 1));
    // The tag 0xA1 marks the unauthenticated attributes inside a signer info. The same tag marks
    // the revocation lists one level up, so the reader tells the two apart by where they stand.
    auto unauthenticated = [](const std::string& attributes) { return Der(0xA1, attributes); };
    const struct {
        const char* name;
        std::string der;
        SignatureRule rule;
        // Compared for accepted signatures alone; in the refused rows the number has no effect on
        // the outcome.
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
         SIGNATURE_UNKNOWN_ATTRIBUTE, 1},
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
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> der = Exact(c.der);
        SignatureContents contents;
        // The text after the comparison is produced just on a failure, so the second read happens
        // only to name the rule that was hit.
        EXPECT_EQ(c.rule, ReadSignatureContents(der.data(), der.size(), &contents))
            << c.name << ": " << SignatureRuleName(ReadSignatureContents(der.data(), der.size(), &contents));
        if (c.rule == SIGNATURE_CONTENTS_OK) {
            EXPECT_EQ(c.certificates, contents.certificateCount) << c.name;
            if (c.certificates > 0) {
                // The first certificate must be the first of the set with its header included, as
                // the equality with the whole built certificate shows. Rows without certificates
                // skip this, since there is no entry to look at.
                EXPECT_EQ(Certificate('a'), std::string(reinterpret_cast<const char*>(contents.certificates[0].data),
                                                        contents.certificates[0].length))
                    << c.name;
            }
        }
    }
}

// The timestamps of real signatures (the fuzz seeds: an RFC 3161 token by
// the tests' authority, a PKCS#9 countersignature made with openssl): each
// reads as one that verifies, and the digests it asks for are those of the
// very bytes it points at, computed here.
TEST(Timestamp, RealTimestampsPointAtWhatTheyCover) {
    // The macro has to end in a slash, because the path is appended to it as it stands.
    const std::string root = STONELEAF_SOURCE_DIR;
    const struct {
        const char* seed;
        // True for the seed with an RFC 3161 token, false for the one with a countersignature. It
        // selects the reading function and also what the contents must report, so each seed has to
        // show one kind and not the other.
        bool token;
        // A token asks for two digests and a countersignature for one. In both, the last is the
        // one over the signer's signature value.
        size_t digests;
    } cases[] = {{"timestamped", true, 2}, {"countersigned", false, 1}};
    for (const auto& c : cases) {
        bool found = false;
        const std::string table = ReadFileBytes(root + "tests/fuzz/corpus/signature/" + c.seed, &found);
        ASSERT_TRUE(found) << c.seed;
        const std::vector<uint8_t> bytes = Exact(table);
        const uint8_t* der = nullptr;
        size_t length = 0;
        ASSERT_TRUE(FindSignature(bytes.data(), bytes.size(), &der, &length)) << c.seed;
        SignatureContents contents;
        ASSERT_EQ(SIGNATURE_CONTENTS_OK, ReadSignatureContents(der, length, &contents)) << c.seed;
        // Checked before the proof is read: the reading function below is chosen from the table,
        // so it must fit the kind of timestamp that the contents really hold.
        ASSERT_EQ(c.token, contents.hasTimestampToken) << c.seed;
        ASSERT_EQ(!c.token, contents.hasCountersignature) << c.seed;
        TimestampProof proof;
        const TimestampRule rule = c.token ? ReadTimestampToken(contents, &proof) : ReadCountersignature(contents, &proof);
        ASSERT_EQ(TIMESTAMP_OK, rule) << c.seed << ": " << TimestampRuleName(rule);
        ASSERT_EQ(c.digests, proof.digestCount) << c.seed;
        for (size_t i = 0; i < proof.digestCount; ++i) {
            const DigestCheck& d = proof.digests[i];
            // The loop recomputes with SHA-256, so a digest of another algorithm would fail below
            // with a confusing message; this stops the test with a clear one.
            ASSERT_EQ(DIGEST_SHA256, d.algorithm) << c.seed << " digest " << i;
            std::string expected;
            for (size_t k = 0; k < d.expected.length; ++k) {
                // Two hex digits and the terminator. The letters are lower case because the
                // comparison is with the text form that Sha256Hex gives.
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", d.expected.data[k]);
                expected += hex;
            }
            EXPECT_EQ(expected, Sha256Hex(d.data.data, d.data.length)) << c.seed << " digest " << i;
        }
        // The last digest covers the signer's own signature value.
        EXPECT_EQ(contents.encryptedDigest.data, proof.digests[proof.digestCount - 1].data.data) << c.seed;
        // Identifies the certificate that signed the timestamp by looking for the authority's name
        // among the raw bytes of its subject. This catches a reader that picks the wrong
        // certificate, which matters where the signer's own certificate is at hand as well.
        CertificateBytes serial, issuer, subject;
        ASSERT_TRUE(ReadCertificateNames(proof.signerCertificate, &serial, &issuer, &subject)) << c.seed;
        EXPECT_NE(std::string::npos, std::string(reinterpret_cast<const char*>(subject.data), subject.length)
                                         .find("Stoneleaf Test timestamps"))
            << c.seed << ": the authority signed it";
        // 0x30 is the tag of a SEQUENCE, so the content handed on for verification starts with an
        // encoded element and not in the middle of one.
        EXPECT_EQ(0x30, proof.signedContent.front()) << c.seed;
        EXPECT_EQ(c.token ? 0u : 1u, proof.usedCertificates.size()) << c.seed << ": the outer set's that it uses";
    }
}

// The rule goes one way: each certificate the signature carries must be part of some chain, while
// a chain may hold certificates that the signature does not carry. Here a and b are carried and c
// is not, so chains of a, c and b pass, while a and c fail because b serves nothing.
TEST(SignatureContents, CarriedCertificatesMustServeAChain) {
    const std::string a = Certificate('a'), b = Certificate('b'), c = Certificate('c');
    // The same length and the same bytes up to the last, so a comparison by length or by a prefix
    // would wrongly find it equal to a.
    const std::string changed = a.substr(0, a.size() - 1) + "t";
    const std::vector<uint8_t> der = Exact(SignedData(Der(DER_CONTEXT_0, a + b), SignerInfo()));
    SignatureContents contents;
    ASSERT_EQ(SIGNATURE_CONTENTS_OK, ReadSignatureContents(der.data(), der.size(), &contents));
    // Points into the string without copying it, so the string must live as long as the span. That
    // is why a, b, c and changed are named variables and not temporaries in the table.
    auto span = [](const std::string& s) { return CertificateBytes{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; };
    const struct {
        const char* name;
        // The certificates of the chains in one flat list, the signer's and those of its
        // timestamps together; their order does not matter. With an empty list the carried
        // certificates serve nothing, so the answer is false.
        std::vector<CertificateBytes> chains;
        bool used;
    } cases[] = {
        {"both in the signer's chain", {span(a), span(b)}, true},
        {"one in the signer's, one in a timestamp's chain, and a root", {span(a), span(c), span(b)}, true},
        {"one not in any chain", {span(a), span(c)}, false},
        {"one differing in its last byte", {span(changed), span(b)}, false},
        {"no chain", {}, false},
    };
    for (const auto& row : cases)
        EXPECT_EQ(row.used, CarriedCertificatesAreUsed(contents, row.chains.data(), row.chains.size())) << row.name;
}

// ---- the log's lines -------------------------------------------------------

namespace {

// The month, the day and the smaller units are different numbers, so two fields written in the
// wrong order would change the head. Single digits also show the padding: 6 milliseconds must
// appear as 006.
const LogTime kLogTime = {2026, 1, 2, 3, 4, 5, 6};
// What a line built with this time, the number 42 and the name e starts with, 29 bytes long. The
// tests of long lines count on this length to place their fields.
const std::string kLogHead = "2026-01-02T03:04:05.006Z 42 e";

// Takes the line by its length and not by a terminator, so a raw zero byte in it would be seen.
// The text includes the CR LF at its end.
std::string LineText(const CLogLine& line) { return std::string(line.Data(), line.Length()); }

}  // namespace

// A value is quoted when it is empty or holds a blank. Bytes that could break the format, such as
// quotes, controls and those past ASCII, become a backslash, an x and two hex digits. A plain
// backslash stays, so paths remain readable, but one in front of an x is written as 5c, or a
// reader would take the path's own text for an escape.
TEST(LogLine, FieldsAsWritten) {
    const struct {
        const char* name;
        std::string value;
        const char* written;
    } cases[] = {
        {"a plain value", "b", " k=b"},
        {"an empty value is quoted", "", " k=\"\""},
        {"a blank quotes it", "x y", " k=\"x y\""},
        {"a status line", "HTTP/1.1 404 Not Found", " k=\"HTTP/1.1 404 Not Found\""},
        {"a quote", "a\"b", " k=a\\x22b"},
        {"CR and LF cannot end the line", "a\r\nb", " k=a\\x0d\\x0ab"},
        {"a tab and DEL", "\t\x7f", " k=\\x09\\x7f"},
        {"a byte past ASCII", "caf\xe9", " k=caf\\xe9"},
        {"a NUL inside the value", std::string("a\0b", 3), " k=a\\x00b"},
        {"a path keeps its backslashes", "C:\\Users\\a b\\p.log", " k=\"C:\\Users\\a b\\p.log\""},
        {"a backslash before an x is escaped", "Z:\\x1\\y", " k=Z:\\x5cx1\\y"},
        {"a trailing backslash", "C:\\", " k=C:\\"},
        {"an equals sign", "a=b", " k=a=b"},
    };
    for (const auto& c : cases) {
        CLogLine line(kLogTime, 42, "e");
        // Given with its length, because one row holds a zero byte that must come out as an escape
        // and not end the value.
        line.Text("k", c.value.data(), c.value.size());
        EXPECT_EQ(kLogHead + c.written + "\r\n", LineText(line)) << c.name;
        EXPECT_FALSE(line.WasCut()) << c.name;
    }
}

TEST(LogLine, HeadNumbersAndOrder) {
    const LogTime late = {2026, 12, 31, 23, 59, 59, 999};
    // 4294967295 is the largest unsigned 32-bit number; written through a signed type it would
    // show as -1.
    CLogLine line(late, 4294967295u, "download");
    // The line is complete after its head, with CR LF at the end, and the fields added afterwards
    // must go in front of that ending and not behind it. So the text can be taken at each step.
    EXPECT_EQ("2026-12-31T23:59:59.999Z 4294967295 download\r\n", LineText(line)) << "no field";
    // Each call returns the line, which allows the chain, and the fields keep the order of the
    // calls. INT64_MIN is the number whose absolute value does not fit the signed type.
    line.Number("a", 0).Number("b", -1).Number("c", INT64_MIN).Number("d", INT64_MAX);
    // Hex is written with eight digits in lower case, even for 0. A null text becomes an empty
    // quoted value, and an explicit length of 2 takes xy and leaves the third letter.
    line.Hex("e", 0).Hex("f", 0x800B0109u).Text("g", nullptr).Text("h", "xyz", 2);
    EXPECT_EQ("2026-12-31T23:59:59.999Z 4294967295 download a=0 b=-1 c=-9223372036854775808 "
              "d=9223372036854775807 e=0x00000000 f=0x800b0109 g=\"\" h=xy\r\n",
              LineText(line));
}

// A line never passes 1 KiB: the field that does not fit is cut where a
// whole byte of it ends and marked, and what follows is left out.
TEST(LogLine, LongValuesAreCutAndMarked) {
    const std::string mark = CLogLine::CUT_MARK;
    const struct {
        const char* name;
        std::string value;
        bool cut;
        // The mark follows the last whole piece of the value. In a quoted value the closing quote
        // comes after the mark, so the quotes still pair up, and an escape of four characters is
        // either there in full or left out.
        const char* ending;  // of the line before CR LF
    } cases[] = {
        {"short", std::string(900, 'a'), false, "aaaa after=x"},
        {"two thousand bytes", std::string(2000, 'a'), true, "aaaa[cut]"},
        {"two thousand blanks stay quoted", std::string(2000, ' '), true, "    [cut]\""},
        {"escapes are cut whole", std::string(2000, '\x01'), true, "\\x01[cut]"},
        {"one megabyte", std::string(1 << 20, 'z'), true, "zzzz[cut]"},
    };
    for (const auto& c : cases) {
        CLogLine line(kLogTime, 42, "e");
        // The short second field shows what happens after a cut: although it is small, it must not
        // appear behind a value that was cut.
        line.Text("k", c.value.data(), c.value.size()).Text("after", "x");
        const std::string text = LineText(line);
        EXPECT_LE(text.size(), size_t(CLogLine::MAX_BYTES)) << c.name;
        EXPECT_EQ(c.cut, line.WasCut()) << c.name;
        const std::string ending = std::string(c.ending) + "\r\n";
        ASSERT_GE(text.size(), ending.size()) << c.name;
        EXPECT_EQ(ending, text.substr(text.size() - ending.size())) << c.name;
        // In an uncut line the second field is the last: a blank and seven characters, then CR LF,
        // so it starts 10 bytes before the end. In a cut line it must not be found.
        EXPECT_EQ(c.cut ? std::string::npos : text.size() - 10, text.find(" after=x")) << c.name;
        // The first CR LF found has to be the one at the very end, so the value cannot have
        // produced a second line.
        EXPECT_EQ(text.size() - 2, text.find("\r\n")) << c.name << ": one line";
        if (c.cut) {
            // Guards against cutting much too early: of the 1024 bytes at most 15 may stay unused,
            // which covers the room kept for an ending and a last escape that did not fit whole.
            EXPECT_GT(text.size(), size_t(CLogLine::MAX_BYTES) - 16) << c.name << ": the room is used";
        }
    }
}

TEST(LogLine, AFieldWithNoRoomForItsKeyEndsTheLine) {
    CLogLine line(kLogTime, 42, "e");
    // The value has 980 letters, which with the head of 29 and the 3 bytes of its key part brings
    // the content to 1012. The room for content ends at 1016, so 4 bytes are left, and the next
    // field needs 5 for its blank, its key and the equals sign.
    line.Text("k", std::string(1009 - kLogHead.size(), 'a').c_str());
    ASSERT_FALSE(line.WasCut()) << LineText(line);
    // The number would take exactly the 4 bytes left, yet it must not be added: once a field was
    // dropped the line is closed, so a reader does not see later fields with a gap before them.
    // With no field to attach to, the mark stands alone after a blank.
    line.Text("key", "v").Number("n", 1);
    const std::string text = LineText(line);
    EXPECT_TRUE(line.WasCut());
    EXPECT_EQ(std::string(" [cut]\r\n"), text.substr(text.size() - 8)) << text;
    EXPECT_LE(text.size(), size_t(CLogLine::MAX_BYTES));
}

// Fields that end the content at the edge of its room, each line built in a
// buffer of exactly its size with a guard pattern after it. The tested
// field comes after a filler that puts its end at `end` bytes of content.
TEST(LogLine, FieldsAtTheEdgeStayInsideTheLine) {
    // 8 bytes are kept back for the ending: the mark with a blank before it or a quote after it is
    // 6 bytes, and CR LF is 2. Content may therefore reach 1016 of the 1024 bytes, and a line cut
    // at that point still has room for its mark.
    enum { CONTENT = CLogLine::MAX_BYTES - 8, GUARD = 64 };
    using Fields = std::function<void(CLogLine&)>;
    // Fields tried after the tested one. One or four of them must give the same line, as the first
    // refused field closes it; the four cover plain text, quoted text, a number and hex, in case
    // one of them handles a closed line differently.
    const Fields oneMore = [](CLogLine& l) { l.Text("a", "1"); };
    const Fields fourMore = [](CLogLine& l) { l.Text("a", "1").Text("b", "x y").Number("c", 3).Hex("d", 4); };
    const Fields none = [](CLogLine&) {};
    const struct {
        const char* name;
        std::string key;
        std::string value;  // Text's; for Number and Hex, what they write
        // Decides which call writes the field; for the numeric kinds the loop turns value back
        // into the number to pass.
        int kind;           // 0 Text, 1 Number, 2 Hex
        size_t end;         // where the field, whole, would end the content
        Fields after;
        // False at the edge when nothing follows: a line that is exactly full has lost nothing and
        // carries no mark. The same line with one more field is cut. In the rows whose value
        // itself ends in the mark, the bracket is written as an escape, so that text in a value
        // cannot pass for a real cut.
        bool cut;
        const char* ending;  // of the line before CR LF
    } cases[] = {
        {"quoted, one short of the edge", "k", "x y", 0, CONTENT - 1, oneMore, true, "k=\"x y\" [cut]"},
        {"quoted, at the edge", "k", "x y", 0, CONTENT, oneMore, true, "k=\"x y\" [cut]"},
        {"quoted, one past the edge", "k", "x y", 0, CONTENT + 1, oneMore, true, "k=\"x [cut]\""},
        {"quoted, one short, then four", "k", "x y", 0, CONTENT - 1, fourMore, true, "k=\"x y\" [cut]"},
        {"quoted, at the edge, then four", "k", "x y", 0, CONTENT, fourMore, true, "k=\"x y\" [cut]"},
        {"quoted, one past, then four", "k", "x y", 0, CONTENT + 1, fourMore, true, "k=\"x [cut]\""},
        {"empty, at the edge", "k", "", 0, CONTENT, fourMore, true, "k=\"\" [cut]"},
        {"empty, one past the edge", "k", "", 0, CONTENT + 1, fourMore, true, "k=[cut]"},
        {"plain, at the edge", "k", "aaa", 0, CONTENT, oneMore, true, "k=aaa [cut]"},
        {"plain, at the edge, last", "k", "aaa", 0, CONTENT, none, false, "k=aaa"},
        {"plain, one past the edge", "k", "aaa", 0, CONTENT + 1, oneMore, true, "k=aa[cut]"},
        {"a value ending in the mark is not cut", "k", "abc[cut]", 0, 100, none, false, "k=abc\\x5bcut]"},
        {"quoted, ending in the mark", "k", "a [cut]", 0, 100, none, false, "k=\"a \\x5bcut]\""},
        {"the mark inside a value stays", "k", "[cut]x", 0, 100, none, false, "k=[cut]x"},
        {"a number at the edge", "n", "-1234567", 1, CONTENT, oneMore, true, "n=-1234567 [cut]"},
        {"a number one past", "n", "-1234567", 1, CONTENT + 1, oneMore, true, "n=-123456[cut]"},
        {"hex at the edge", "h", "0x800b0109", 2, CONTENT, oneMore, true, "h=0x800b0109 [cut]"},
        {"hex one past", "h", "0x800b0109", 2, CONTENT + 1, oneMore, true, "h=0x800b010[cut]"},
    };
    for (const auto& c : cases) {
        // Repeats the writer's rule for quotes, since the two quotes count towards the length that
        // is being placed.
        const bool quoted = c.kind == 0 && (c.value.empty() || c.value.find(' ') != std::string::npos);
        const size_t field = 1 + c.key.size() + 1 + c.value.size() + (quoted ? 2 : 0);
        // Worked through for the quoted value x y that ends at 1016: the field takes 8 bytes
        // (blank, k, equals sign, two quotes, three characters), so the filler is 1016 - 29 - 8 -
        // 3 = 976. The head, the filler field and the tested field then add up to 29 + 979 + 8 =
        // 1016.
        const size_t filler = c.end - kLogHead.size() - field - 3;  // " f=" and the filler
        alignas(CLogLine) unsigned char memory[sizeof(CLogLine) + GUARD];
        // Must happen before the line is built in this memory; it sets the guard bytes behind the
        // line that are compared afterwards.
        std::memset(memory, 0xA5, sizeof memory);
        CLogLine* line = new (memory) CLogLine(kLogTime, 42, "e");
        line->Text("f", std::string(filler, 'f').c_str());
        if (c.kind == 0)
            line->Text(c.key.c_str(), c.value.data(), c.value.size());
        else if (c.kind == 1)
            line->Number(c.key.c_str(), std::stoll(c.value));
        else
            line->Hex(c.key.c_str(), static_cast<uint32_t>(std::stoul(c.value, nullptr, 16)));
        c.after(*line);
        const std::string text = LineText(*line);
        // Starts at the first byte behind the object, so a write of even one byte past its end is
        // reported with its position. It runs after the text was taken, so the ending has been
        // written by then.
        for (size_t i = sizeof(CLogLine); i < sizeof memory; ++i)
            ASSERT_EQ(0xA5, memory[i]) << c.name << ": byte " << i << " past the line changed";
        EXPECT_LE(text.size(), size_t(CLogLine::MAX_BYTES)) << c.name;
        EXPECT_EQ(c.cut, line->WasCut()) << c.name;
        const std::string ending = std::string(c.ending) + "\r\n";
        ASSERT_GE(text.size(), ending.size()) << c.name;
        EXPECT_EQ(ending, text.substr(text.size() - ending.size())) << c.name;
        // The line is also read back, which shows that a cut line still parses. The two fields are
        // the filler and the tested one; those added afterwards must be gone, since none of them
        // fits or the row adds none.
        ReadLine read;
        ASSERT_TRUE(ReadLogLine(text, &read)) << c.name << ": " << text;
        ASSERT_EQ(2u, read.fields.size()) << c.name;
        EXPECT_EQ(c.key, read.fields[1].key) << c.name;
        // A mark that stands alone after a blank says that later fields are missing, while the
        // last field itself is whole. So the field counts as cut only when the line was cut and
        // the mark is attached to its value.
        EXPECT_EQ(c.cut && !read.endsInMark, read.fields[1].cut) << c.name;
        // A field that was not cut must come back exactly, with its quotes and escapes undone.
        if (!read.fields[1].cut) {
            EXPECT_EQ(c.value, read.fields[1].value) << c.name;
        }
        // Objects built in memory provided by the caller are ended by hand; the buffer itself goes
        // with the scope of the loop.
        line->~CLogLine();
    }
}

// A time whose fields are out of range makes a longer head; it is cut where
// its buffer ends, never read past.
TEST(LogLine, AnOutOfRangeTimeStaysInItsHead) {
    // INT_MIN is written with 11 characters. Seven of them with 7 separators make 84; the number,
    // the name, the field and CR LF would bring an uncut line to 107 bytes. A result below 100
    // shows that the head was cut, and one above 60 that it was not dropped altogether.
    const LogTime wild = {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN};
    CLogLine line(wild, 4294967295u, "start");
    line.Text("k", "v");
    const std::string text = LineText(line);
    EXPECT_GT(text.size(), size_t(60)) << text;
    EXPECT_LT(text.size(), size_t(100)) << text;
    EXPECT_EQ(text.size() - 2, text.find("\r\n")) << text;
}

// Each code the user can see has its row in docs/codes.md: its text (or
// none) and where it shows; the texts are looked up by their tables.
TEST(Codes, EveryCodeHasItsRowInTheDocs) {
    bool found = false;
    const std::string codes = std::string(STONELEAF_SOURCE_DIR) + "docs/codes.md";
    // Read as one string, in which each row is searched for, so the order of the rows in the
    // document does not matter.
    const std::string docs = ReadFileBytes(codes, &found);
    ASSERT_TRUE(found) << codes;
    size_t count = 0;
    const CodeRow* rows = CodeTable(&count);
    for (size_t i = 0; i < count; ++i) {
        const CodeRow& r = rows[i];
        // The first column depends on the kind: codes of a start get a word in front because the
        // same number can mean something else elsewhere, and the main program's row has no number
        // at all.
        const std::string name = r.kind == CODE_START ? "start " + std::to_string(r.code)
                                 : r.kind == CODE_MAIN_PROGRAM ? std::string("main program")
                                                               : std::to_string(r.code);
        const std::string text = r.text != nullptr ? "\"" + std::string(r.text) + "\"" : "(none)";
        // The row is compared character by character, including the single blanks around the bars
        // and the quotes around the text, so padding the table in the document to align its
        // columns would make the test fail.
        const std::string row = "| " + name + " | " + text + " | " + CodeShownName(r.shown) + " |";
        EXPECT_NE(std::string::npos, docs.find(row)) << "docs/codes.md lacks the row " << row;
        // Compares addresses: the search by kind and code has to lead back to this very row. If
        // two rows shared both, the later one would get the address of the earlier and fail here.
        EXPECT_EQ(&r, FindCode(r.kind, r.code)) << name << ": one row per code";
    }
    EXPECT_STREQ("Cannot connect", HttpErrorText(HTTP_ERR_CONNECT));
    EXPECT_STREQ("The proxy requires authentication", HttpErrorText(HTTP_ERR_PROXY_AUTH));
    EXPECT_STREQ("Cannot start the update program", HttpErrorText(UPDATE_START_FAILED));
    EXPECT_STREQ("Request does not fit its buffer", HttpGetErrorText(HTTPGET_ERR_REQUEST_SIZE));
    // Numbers without a text must give null and not a neighbour's text. The two update codes are
    // cast because a braced list needs a single type.
    for (const int32_t none : {-1, 21, 99, int32_t(UPDATE_SIZE_MISMATCH), int32_t(UPDATE_SIGNATURE_INVALID), 102})
        EXPECT_EQ(nullptr, HttpErrorText(none)) << none;
    EXPECT_EQ(nullptr, HttpGetErrorText(3));
}

TEST(UpdateDecision, NextSteps) {
    // Short names for the two kinds of download, so that each row of facts below fits on one line.
    const int V = DOWNLOAD_VERSION_INFO, U = DOWNLOAD_UPDATE;
    const Verification none = VERIFICATION_NOT_DONE, yes = VERIFICATION_ACCEPTED, no = VERIFICATION_REFUSED;
    const struct {
        const char* name;
        // For version information an unequal version leads to the update, even a lower one, unless
        // downgrades are refused. For an update the size comes first: the received bytes must
        // equal the announced size and that size must be positive, so -4 against -4 fails. Then
        // the verification decides: not done asks for it, accepted starts the program, refused
        // reports the failure.
        SequenceFacts facts;  // kind, failure, local, server, announced, received, verification, refuse downgrade
        // Failure codes pass through as they are, with one exception: too large means a wrong size
        // when it is the update that grew, but stays 16 for version information. Plain numbers
        // such as 10, 9 and 8 also hold the codes to their values. A completion of an unknown kind
        // does nothing, while a failure is reported whatever the kind.
        Step step;
    } cases[] = {
        {"versions equal", {V, 0, 5, 5, 100, 40, none, false}, {STEP_START_MAIN_PROGRAM, 0}},
        {"server newer", {V, 0, 5, 7, 100, 40, none, false}, {STEP_DOWNLOAD_UPDATE, 0}},
        {"server older updates too", {V, 0, 9, 7, 100, 40, none, false}, {STEP_DOWNLOAD_UPDATE, 0}},
        {"no local version, server 0", {V, 0, 0, 0, 0, 40, none, false}, {STEP_START_MAIN_PROGRAM, 0}},
        {"version information failed", {V, HTTP_ERR_STATUS, 5, 0, 0, 0, none, false}, {STEP_REPORT_FAILURE, 10}},
        {"version information too large", {V, HTTP_ERR_TOO_LARGE, 5, 0, 0, 0, none, false}, {STEP_REPORT_FAILURE, 16}},
        {"update of the announced size", {U, 0, 5, 7, 100, 100, none, false}, {STEP_VERIFY_UPDATE, 0}},
        {"update of one byte, as announced", {U, 0, 5, 7, 1, 1, none, false}, {STEP_VERIFY_UPDATE, 0}},
        {"verified", {U, 0, 5, 7, 100, 100, yes, false}, {STEP_START_UPDATE, 0}},
        {"refused", {U, 0, 5, 7, 100, 100, no, false}, {STEP_REPORT_FAILURE, UPDATE_SIGNATURE_INVALID}},
        {"one byte short", {U, 0, 5, 7, 100, 99, none, false}, {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH}},
        {"no size announced, empty body", {U, 0, 5, 7, 0, 0, none, false}, {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH}},
        {"negative size announced", {U, 0, 5, 7, -4, -4, none, false}, {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH}},
        {"update grew past its size", {U, HTTP_ERR_TOO_LARGE, 5, 7, 100, 0, none, false},
         {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH}},
        {"update failed otherwise", {U, HTTP_ERR_RECEIVE, 5, 7, 100, 0, none, false}, {STEP_REPORT_FAILURE, 9}},
        {"failure of no known download", {0, HTTP_ERR_NOT_CONNECTED, 5, 7, 100, 0, none, false}, {STEP_REPORT_FAILURE, 8}},
        {"completion of another kind", {3, 0, 5, 7, 100, 100, none, false}, {STEP_NOTHING, 0}},
        // A build that refuses downgrades: a lower server version is not installed.
        {"downgrade refused", {V, 0, 9, 7, 100, 40, none, true}, {STEP_START_MAIN_PROGRAM, 0}},
        {"upgrade with downgrades refused", {V, 0, 5, 7, 100, 40, none, true}, {STEP_DOWNLOAD_UPDATE, 0}},
        {"equal with downgrades refused", {V, 0, 7, 7, 100, 40, none, true}, {STEP_START_MAIN_PROGRAM, 0}},
        {"negative server version, downgrades refused", {V, 0, 0, -3, 100, 40, none, true},
         {STEP_START_MAIN_PROGRAM, 0}},
    };
    for (const auto& c : cases) {
        const Step got = NextStep(c.facts);
        EXPECT_TRUE(c.step == got) << c.name << ": step " << got.kind << " code " << got.code << ", expected "
                                   << c.step.kind << " code " << c.step.code;
    }
    // The limit is the announced size when that is positive, and 0 for a size of 0 or less, so a
    // negative number cannot turn into a huge limit.
    EXPECT_EQ(0, UpdateBodyLimit(-1));
    EXPECT_EQ(0, UpdateBodyLimit(0));
    EXPECT_EQ(1, UpdateBodyLimit(1));
    EXPECT_EQ(1234, UpdateBodyLimit(1234));
}

// What follows a start, from what the shell answered.
TEST(UpdateDecision, AfterAStart) {
    const struct {
        const char* name;
        // This answer goes before the error code: the second row has a leftover 2 and still counts
        // as started, because the code says something only after a failure.
        bool shellSucceeded;
        uint32_t lastError;
        // The two starts differ in what is left to do. When the user declines elevation, the
        // update falls back to starting the main program, while a declined main program ends the
        // sequence. Other failures are reported with a code for the update and shown by a step of
        // their own for the main program.
        Step afterUpdate, afterMain;
    } cases[] = {
        {"started", true, 0, {STEP_END, 0}, {STEP_END, 0}},
        {"started, a stale error code", true, 2, {STEP_END, 0}, {STEP_END, 0}},
        {"elevation declined (ERROR_CANCELLED)", false, 1223, {STEP_START_MAIN_PROGRAM, 0}, {STEP_END, 0}},
        {"missing (ERROR_FILE_NOT_FOUND)", false, 2, {STEP_REPORT_FAILURE, UPDATE_START_FAILED},
         {STEP_SHOW_MAIN_START_FAILURE, 0}},
        {"not a program for this machine (ERROR_BAD_EXE_FORMAT)", false, 193,
         {STEP_REPORT_FAILURE, UPDATE_START_FAILED}, {STEP_SHOW_MAIN_START_FAILURE, 0}},
        {"no right (ERROR_ACCESS_DENIED)", false, 5, {STEP_REPORT_FAILURE, UPDATE_START_FAILED},
         {STEP_SHOW_MAIN_START_FAILURE, 0}},
        {"failed without a code", false, 0, {STEP_REPORT_FAILURE, UPDATE_START_FAILED},
         {STEP_SHOW_MAIN_START_FAILURE, 0}},
    };
    for (const auto& c : cases) {
        // One classification serves both follow-ups, so the meaning of the error codes is decided
        // in one place.
        const ProgramStart start = ClassifyProgramStart(c.shellSucceeded, c.lastError);
        EXPECT_TRUE(c.afterUpdate == StepAfterUpdateStart(start)) << c.name << ": the update program";
        EXPECT_TRUE(c.afterMain == StepAfterMainStart(start)) << c.name << ": the main program";
    }
}

// Which failures to connect mean the server is out of reach (offline start
// opens the product on them), and which give way to the next route.
TEST(UpdateDecision, UnreachableAndTheNextRoute) {
    const struct {
        int32_t code;
        // In these rows a failure that gives way to the next route is also one of an unreachable
        // server, but not the other way round: a failed startup or socket counts as unreachable
        // and still ends the attempt. Once the server or a proxy has answered, as with a bad
        // status or a demand to log in, neither applies.
        bool unreachable, nextRoute;
    } cases[] = {
        {HTTP_ERR_STARTUP, true, false},   {HTTP_ERR_NOT_STARTED, false, false},
        {HTTP_ERR_PORT, false, false},     {HTTP_ERR_SERVER_NAME, false, false},
        {HTTP_ERR_SOCKET, true, false},    {HTTP_ERR_RESOLVE, true, true},
        {HTTP_ERR_CONNECT, true, true},    {HTTP_ERR_ALREADY, false, false},
        {HTTP_ERR_RECEIVE, false, false},  {HTTP_ERR_STATUS, false, false},
        {HTTP_ERR_STALLED, false, false},  {HTTP_ERR_PROXY_AUTH, false, false},
        {HTTP_ERR_NO_MEMORY, false, false}, {UPDATE_SIGNATURE_INVALID, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.unreachable, ServerUnreachable(c.code)) << c.code;
        EXPECT_EQ(c.nextRoute, TriesNextRoute(c.code)) << c.code;
    }
}

// How the routes of one download share the stall limit: each route's
// bounds, and when a failed route gives way to the next.
TEST(UpdateDecision, RoutesShareTheirTime) {
    const struct {
        // What is left is the total less the time passed, and at least 1 ms. Resolving may take
        // all of it, connecting the smaller of it and the connect limit: after 55000 of 60000 both
        // get 5000. With 90000 passed the unsigned difference would wrap to weeks, which the lower
        // bound has to prevent.
        uint32_t total, connect, passed, resolveMs, connectMs;
    } limits[] = {
        {60000, 10000, 0, 60000, 10000},      // the first route: the connect limit
        {60000, 10000, 55000, 5000, 5000},    // less left than the connect limit
        {60000, 10000, 59999, 1, 1},
        {60000, 10000, 60000, 1, 1},          // nothing left: a last look of 1 ms
        {60000, 10000, 90000, 1, 1},
        {10000, 60000, 0, 10000, 10000},      // a connect limit past the stall limit
    };
    for (const auto& c : limits) {
        const RouteLimits got = LimitsForRoute(c.total, c.connect, c.passed);
        EXPECT_EQ(c.resolveMs, got.resolveMs) << c.passed;
        EXPECT_EQ(c.connectMs, got.connectMs) << c.passed;
    }
    const struct {
        int32_t code;
        size_t index, count;
        // The limit these rows are measured against is 60000. Another route is tried when the
        // failure allows it, a further route exists and time remains, so at 59999 the next one
        // still gets its turn and at 60000 it does not.
        uint32_t passed;
        bool next;
    } skips[] = {
        {HTTP_ERR_CONNECT, 0, 2, 100, true},
        {HTTP_ERR_RESOLVE, 0, 2, 100, true},
        {HTTP_ERR_CONNECT, 1, 2, 100, false},   // the last route's failure is the download's
        {HTTP_ERR_CONNECT, 0, 1, 100, false},
        {HTTP_ERR_CONNECT, 0, 3, 59999, true},
        {HTTP_ERR_CONNECT, 0, 3, 60000, false}, // the time is up
        {HTTP_ERR_SOCKET, 0, 2, 100, false},
        {HTTP_ERR_STARTUP, 0, 2, 100, false},
    };
    for (const auto& c : skips)
        EXPECT_EQ(c.next, GoesToNextRoute(c.code, c.index, c.count, c.passed, 60000))
            << c.code << " " << c.index << "/" << c.count << " at " << c.passed;
}

// The clock of a download's time rules: each row feeds blocks at times and
// says when the rules fail and how long the next wait may last.
TEST(StallClock, RulesAndWaits) {
    // A block is fed at an absolute time of the same clock as startMs, so in the wrapping row the
    // times are built from the start value.
    struct Block {
        uint32_t atMs, bytes;
    };
    const struct {
        const char* name;
        // The clock may run past the end of 32 bits: 0xFFFFF000 is 4096 ms before the wrap, so the
        // block 5000 ms later has the time 904. Only differences between times work there;
        // comparing the times themselves would put the block before the start.
        uint32_t startMs;  // a clock that may wrap
        // When set, everything has to arrive within one limit from the start and progress does not
        // extend it: 1024 bytes at 9000 still fail at 10000. When not set, each full KiB starts
        // the limit anew, as with 600 and 424 bytes, where the second block at 6000 moves the end
        // to 16000.
        bool whole;
        // In bytes per second, judged once the first limit has passed; 0 turns the rule off. At
        // 2048 a total of 30720 bytes is enough for 15000 ms, so at 12000 there are 3000 ms left
        // and at 15001 the rule fails. Being exactly at the rate, 20480 bytes at 10000, still
        // passes.
        uint32_t minRate;
        std::vector<Block> blocks;
        uint32_t askMs;    // then, at this time
        bool failed;
        // The bound is the time to the nearest rule that can fail, and never 0 while a limit is
        // set: a rule already broken or due at this moment gives 1. In the row for the late rate,
        // the check begins at 10000, so at 9500 the wait is 500 although 2048 bytes cover just one
        // second.
        uint32_t waitMs;   // the next wait's bound
    } cases[] = {
        {"nothing yet", 0, false, 0, {}, 4000, false, 6000},
        {"nothing in the limit", 0, false, 0, {}, 10000, true, 1},
        {"less than 1 KiB in the limit", 0, false, 0, {{5000, 1023}}, 10000, true, 1},
        {"1 KiB restarts the window", 0, false, 0, {{5000, 1024}}, 14000, false, 1000},
        {"1 KiB in two blocks", 0, false, 0, {{3000, 600}, {6000, 424}}, 15000, false, 1000},
        {"across the clock's wrap", 0xFFFFF000u, false, 0, {{0xFFFFF000u + 5000, 2048}}, 0xFFFFF000u + 14000, false,
         1000},
        {"whole within the limit: in time", 0, true, 0, {{2000, 4096}}, 9000, false, 1000},
        {"whole within the limit: late, though moving", 0, true, 0, {{9000, 1024}}, 10000, true, 1},
        {"the rate counts from one limit on", 0, false, 2048, {{1000, 1024}, {9000, 1024}}, 9500, false, 500},
        {"below the rate after the limit", 0, false, 2048, {{1000, 1024}, {9000, 1024}}, 10000, true, 1},
        {"at the rate, and no more", 0, false, 2048, {{5000, 10240}, {9000, 10240}}, 10000, false, 1},
        {"the rate's due time past the limit", 0, false, 2048, {{9000, 30720}}, 12000, false, 3000},
        {"the rate's due time passed", 0, false, 2048, {{9000, 30720}}, 15001, true, 1},
        {"no rate rule", 0, false, 0, {{9000, 1024}}, 12000, false, 7000},
    };
    for (const auto& c : cases) {
        CStallClock clock;
        clock.Start(c.startMs, 10000, c.whole, c.minRate);
        for (const Block& b : c.blocks) {
            // The clock must still be running before each block, or the row would describe a
            // download that had ended earlier and its final answer would mean nothing.
            ASSERT_FALSE(clock.Failed(b.atMs)) << c.name << ": before the block at " << b.atMs;
            clock.Received(b.bytes, b.atMs);
        }
        EXPECT_EQ(c.failed, clock.Failed(c.askMs)) << c.name;
        EXPECT_EQ(c.waitMs, clock.WaitBound(c.askMs)) << c.name;
    }
    CStallClock none;
    // Started without a limit, the clock has no rules: even after 2147483648 ms it has not failed.
    // Its wait bound of 0 means no bound, which is why a running limit answers at least 1.
    none.Start(0);
    EXPECT_FALSE(none.Failed(1u << 31)) << "no limit, no rule";
    EXPECT_EQ(0u, none.WaitBound(5)) << "no bound";
}

// A proxy list as WinHTTP gives it: what is kept for a plain HTTP request, in order.
TEST(ProxyList, EntriesKeptForHttp) {
    // Entries are separated by semicolons, blanks or tabs. An entry for another scheme is dropped,
    // a missing port becomes 80, and a port outside 1 to 65535 or with other characters in it
    // drops that entry alone: of six in one row just c:65535 remains. Addresses in IPv6 form are
    // dropped too, and after eight routes the rest is ignored.
    const struct {
        const char* list;
        const char* routes;  // as the log writes them
    } cases[] = {
        {"", ""},
        {"proxy.corp:8080", "proxy.corp:8080"},
        {"proxy.corp", "proxy.corp:80"},
        {"http://proxy.corp:3128", "proxy.corp:3128"},
        {"HTTP=a:1;https=b:2;ftp=c:3", "a:1"},
        {"https=b:2;socks=s:1080", ""},
        {"https://b:2;a:1", "a:1"},
        {"a:8080;b:3128 c:1\tDIRECT", "a:8080;b:3128;c:1;DIRECT"},
        {"  ;; a:1 ;;", "a:1"},
        {"direct", "DIRECT"},
        {"http=http://a:1", "a:1"},
        {"10.0.0.1:8080", "10.0.0.1:8080"},
        {"a:0;b:65536;c:65535;d:;e:8x;:80", "c:65535"},
        {"[::1]:8080;fe80::1;a:1", "a:1"},
        {"a/b:1;x=y:1", ""},
        {"1:1;2:2;3:3;4:4;5:5;6:6;7:7;8:8;9:9", "1:1;2:2;3:3;4:4;5:5;6:6;7:7;8:8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.routes, RoutesText(ParseProxyList(c.list))) << c.list;
    // One byte over the limit discards the whole list; it is not cut, since the cut could leave a
    // wrong host name at the end. The next line has exactly the allowed length, five bytes of it
    // for the port, and is kept as one entry.
    EXPECT_TRUE(ParseProxyList(std::string(MAX_PROXY_LIST_BYTES + 1, 'a')).empty());
    EXPECT_EQ(1u, ParseProxyList(std::string(MAX_PROXY_LIST_BYTES - 5, 'a') + ":8080").size());
}

TEST(ProxyList, BypassEntries) {
    const struct {
        const char* bypass;
        const char* host;
        // An entry with a port applies to that port alone, and one without applies to each. A
        // scheme in front must be http, the one these requests use, so the https entry does not
        // bypass.
        int32_t port;
        bool bypassed;
    } cases[] = {
        {"", "update.example", 80, false},
        {"<local>", "updates", 80, true},
        {"<LOCAL>", "update.example", 80, false},
        {"<local>", "127.0.0.1", 80, false},
        {"update.example", "UPDATE.Example", 80, true},
        {"*.example", "update.example", 80, true},
        {"*.example", "example", 80, false},
        {"update.*", "update.example", 80, true},
        {"*", "anything", 80, true},
        {"u*d*e.ex*le", "update.example", 80, true},
        {"u*d*e.ex*lx", "update.example", 80, false},
        {"other.example;update.example", "update.example", 80, true},
        {"other.example update.example", "update.example", 80, true},
        {"http://update.example", "update.example", 80, true},
        {"https://update.example", "update.example", 80, false},
        {"update.example:8080", "update.example", 8080, true},
        {"update.example:8080", "update.example", 80, false},
        {"10.1.*", "10.1.2.3", 80, true},
        {"10.1.*", "10.2.1.3", 80, false},
        // Loopback is bypassed only when named.
        {"<local>;*.corp", "localhost", 80, true},
        {"*.corp", "127.0.0.1", 47380, false},
        {"127.0.0.1", "127.0.0.1", 47380, true},
        {"<-loopback>", "127.0.0.1", 80, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bypassed, BypassListNames(c.bypass, c.host, c.port)) << c.bypass << " / " << c.host;
    // A pattern of many stars against a long name is settled quickly.
    EXPECT_FALSE(BypassListNames(std::string(200, '*') + "x", std::string(250, 'a'), 80));
}

TEST(ProxyList, HostFieldAndUrl) {
    // The default port 80 is left out of the host text and of the URL; another port is written
    // after a colon.
    EXPECT_EQ("update.example", HostAndPort("update.example", 80));
    EXPECT_EQ("update.example:8080", HostAndPort("update.example", 8080));
    EXPECT_EQ("http://10.0.0.5/Validate/getversion.php", HttpUrl("10.0.0.5", 80, "/Validate/getversion.php"));
    EXPECT_EQ("http://h:47380/Updates/slu7.exe", HttpUrl("h", 47380, "/Updates/slu7.exe"));
}

// Which setting holds, and what it gives.
TEST(ProxyList, DecisionsFromTheSettings) {
    // The starting point for the others: the library is there and nothing is set. It is completed
    // before the copies below are taken, or they would lack the library.
    ProxySettings none;
    none.winhttp = true;
    // All but the last are copies of none. The last is left at its defaults, without the library,
    // and shows that a list present in such settings is not used.
    ProxySettings autoDirect = none, autoProxies = none, autoFailed = none, fixed = none, fixedBypassed = none,
                  machine = none, fixedForOtherSchemes = none, missing;
    // Asked and answered without a list means that the automatic settings chose a direct
    // connection, which is an answer and not a failure.
    autoDirect.autoAsked = autoDirect.autoAnswered = true;
    autoProxies.autoAsked = autoProxies.autoAnswered = true;
    autoProxies.autoList = "a:8080;b:3128;DIRECT";
    // Filled as well to show that it is passed over: an automatic answer wins against the user's
    // list.
    autoProxies.fixedList = "f:1";
    // Asked but not answered, so the decision moves on to the user's list.
    autoFailed.autoAsked = true;
    autoFailed.fixedList = "f:1";
    fixed.fixedList = "f:1";
    fixed.machineList = "m:1";
    fixedBypassed.fixedList = "f:1";
    // The pattern covers the host used below. A bypassed host goes direct, and the decision stops
    // there: the machine's list, set on the next line, must not be tried instead.
    fixedBypassed.fixedBypass = "<local>;*.example";
    fixedBypassed.machineList = "m:1";
    machine.machineList = "m:1";
    machine.machineBypass = "other";
    // A list was set but has no entry for plain HTTP. The source is still the user's list, and the
    // route is direct.
    fixedForOtherSchemes.fixedList = "https=s:443";
    missing.fixedList = "f:1";  // read without the library: cannot be
    const struct {
        const char* name;
        // A reference, so a row does not copy its settings; the objects above live until the end
        // of the test.
        const ProxySettings& settings;
        ProxySource source;
        bool bypassed;
        const char* routes;
    } cases[] = {
        {"nothing set", none, PROXY_NONE, false, "DIRECT"},
        {"no library", missing, PROXY_NO_WINHTTP, false, "DIRECT"},
        {"automatic: direct", autoDirect, PROXY_AUTO, false, "DIRECT"},
        {"automatic: proxies, then direct", autoProxies, PROXY_AUTO, false, "a:8080;b:3128;DIRECT"},
        {"automatic failed: the user's list", autoFailed, PROXY_FIXED, false, "f:1"},
        {"the user's list before the machine's", fixed, PROXY_FIXED, false, "f:1"},
        {"bypassed: direct, not the machine's", fixedBypassed, PROXY_FIXED, true, "DIRECT"},
        {"the machine's", machine, PROXY_MACHINE, false, "m:1"},
        {"a list for other schemes only", fixedForOtherSchemes, PROXY_FIXED, false, "DIRECT"},
    };
    for (const auto& c : cases) {
        const ProxyDecision d = DecideProxy(c.settings, "update.example", 80);
        EXPECT_EQ(c.source, d.source) << c.name;
        EXPECT_EQ(c.bypassed, d.bypassed) << c.name;
        EXPECT_EQ(c.routes, RoutesText(d.routes)) << c.name;
    }
}

// What a 407's Proxy-Authenticate fields offer, as squid, Windows proxies
// and odd ones write them.
TEST(ProxyAuth, SchemesOffered) {
    const struct {
        // Each string is one header field of the answer, and one field may offer several schemes
        // separated by commas. Commas inside quotes do not separate, and an escaped quote does not
        // end the quoted text, so the word NTLM in a realm is not taken for a scheme.
        std::vector<std::string> fields;
        // One bit for each scheme, combined with or. A word followed by an equals sign is a
        // parameter and sets nothing, so a field with just a realm gives 0, while an unknown
        // scheme such as Digest sets the bit for others.
        uint32_t schemes;
    } cases[] = {
        {{}, 0},
        {{"Basic realm=\"Squid proxy\""}, PROXY_SCHEME_BASIC},
        {{"Negotiate", "NTLM", "Basic realm=\"x\""}, PROXY_SCHEME_NEGOTIATE | PROXY_SCHEME_NTLM | PROXY_SCHEME_BASIC},
        {{"NTLM, Basic realm=\"a, b\", charset=\"UTF-8\""}, PROXY_SCHEME_NTLM | PROXY_SCHEME_BASIC},
        {{"basic REALM=x"}, PROXY_SCHEME_BASIC},
        {{"Digest realm=\"x\", nonce=\"abc\", qop=\"auth\""}, PROXY_SCHEME_OTHER},
        {{"Negotiate YIIBhwYGKwYBBQUCoIIBezCCAXeg=="}, PROXY_SCHEME_NEGOTIATE},
        {{"realm=\"no scheme\""}, 0},
        {{"Basic realm=\"quote \\\" inside, NTLM\""}, PROXY_SCHEME_BASIC},
        {{",,, ,"}, 0},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& f : c.fields)
            joined += "[" + f + "]";
        EXPECT_EQ(c.schemes, ReadProxyChallenges(c.fields)) << joined;
    }
    // The names come in a fixed order, whatever the order in which the bits were combined.
    EXPECT_EQ("Negotiate,NTLM,Basic", ProxySchemesText(PROXY_SCHEME_BASIC | PROXY_SCHEME_NTLM | PROXY_SCHEME_NEGOTIATE));
}

// The header holds the name, a colon and the password in Base64. The rows vary the length: a with
// its colon is 2 bytes and needs one padding sign, while ab, a colon and c are 4 bytes and need
// two. The last row has a two-byte UTF-8 character, which must be encoded as the bytes given and
// not converted.
TEST(ProxyAuth, BasicCredentials) {
    const struct {
        const char *user, *password, *header;
    } cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"a", "", "Basic YTo="},
        {"ab", "c", "Basic YWI6Yw=="},
        {"user", "p\xc3\xa4ss", "Basic dXNlcjpww6Rzcw=="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.header, BasicAuthorization(c.user, c.password)) << c.user;
}

// The token a Negotiate or NTLM challenge carries, as squid and Windows
// proxies send it, and what is not one.
TEST(ProxyAuth, ChallengeTokens) {
    const struct {
        std::vector<std::string> fields;
        // The scheme the caller is negotiating. A token sent for another scheme is not returned,
        // and the scheme may stand in a later field or after another one in the same field.
        uint32_t scheme;
        bool found;
        // Built with an explicit length where the token holds a zero byte, since a literal alone
        // would end there. Twelve characters of Base64 without padding give the 9 bytes named
        // here.
        std::string token;
    } cases[] = {
        {{"NTLM TlRMTVNTUAAC"}, PROXY_SCHEME_NTLM, true, std::string("NTLMSSP\0\2", 9)},
        {{"Negotiate", "NTLM TlRMTVNTUAAC"}, PROXY_SCHEME_NTLM, true, std::string("NTLMSSP\0\2", 9)},
        {{"NTLM TlRMTVNTUAAC"}, PROXY_SCHEME_NEGOTIATE, false, ""},
        {{"Basic realm=\"x\", Negotiate oRQwEqADCgEA"}, PROXY_SCHEME_NEGOTIATE, true,
         std::string("\xa1\x14\x30\x12\xa0\x03\x0a\x01\x00", 9)},
        {{"negotiate YQ=="}, PROXY_SCHEME_NEGOTIATE, true, "a"},
        {{"NTLM YWI=, Basic realm=\"x\""}, PROXY_SCHEME_NTLM, true, "ab"},
        {{"NTLM YWJj"}, PROXY_SCHEME_NTLM, true, "abc"},
        {{"NTLM YWI"}, PROXY_SCHEME_NTLM, true, "ab"},  // no padding
        {{"NTLM"}, PROXY_SCHEME_NTLM, false, ""},
        {{"NTLM realm=\"x\""}, PROXY_SCHEME_NTLM, false, ""},  // a parameter, not a token
        {{"NTLM YW*j"}, PROXY_SCHEME_NTLM, false, ""},
        {{"NTLM Y"}, PROXY_SCHEME_NTLM, false, ""},  // a sixth of a byte
        {{"NTLM YWI=="}, PROXY_SCHEME_NTLM, false, ""},  // padding past the fours
        {{"Basic realm=\"NTLM YWJj\""}, PROXY_SCHEME_NTLM, false, ""},  // inside a quoted value
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& f : c.fields)
            joined += "[" + f + "]";
        // Starts with other text, so a token that was appended, or not written at all, would
        // differ from the expected one.
        std::string token = "left over";
        EXPECT_EQ(c.found, ChallengeToken(c.fields, c.scheme, &token)) << joined;
        if (c.found) {
            EXPECT_EQ(c.token, token) << joined;
        }
    }
    // The way back: the scheme's name, a blank and the token in padded Base64. The lengths show
    // both cases, since 9 bytes divide by three and need no padding, while a single byte needs two
    // signs.
    EXPECT_EQ("NTLM TlRMTVNTUAAB", TokenAuthorization(PROXY_SCHEME_NTLM, std::string("NTLMSSP\0\1", 9)));
    EXPECT_EQ("Negotiate YQ==", TokenAuthorization(PROXY_SCHEME_NEGOTIATE, "a"));
}

