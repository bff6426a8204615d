// The core's plain parts: the error types, the file loader and tag reader,
// SHA-256, the log's lines, and the table of codes against docs/codes.md.
// Built under Wine and natively, with the sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "FileBytes.h"
#include "LogLineReader.h"
#include "PlainTest.h"
#include "core/Codes.h"
#include "core/Exceptions.h"
#include "core/FileUtils.h"
#include "core/LogLine.h"
#include "core/Sha256.h"
#include "core/SimpleXml.h"

// Throws derived errors and catches them by a base reference, so code, message and value are read
// through the base type after the throw.
TEST(Exceptions, DerivedErrorsKeepTheirRecordWhenCaughtByBase) {
    // A static array outlives the throws and the copies below, and its address stays fixed, so the
    // message can be compared as a pointer.
    static const char kText[] = "Cannot write inbound socket data to output file";
    try {
        // The arguments differ from one another, so a constructor that handed them to the base in
        // another order would show.
        throw EHttpGetException(3, kText, 7);
    } catch (const EHttpException& e) {
        EXPECT_EQ(3, e.code);
        // Compares addresses, not letters: the error has to carry the very pointer it was given. A
        // string comparison would also accept a duplicated text.
        EXPECT_EQ(kText, e.message);
        EXPECT_EQ(7, e.value);
    }
    try {
        // Code 0 goes with a negative value, so the value must keep its sign on its way through
        // the base.
        throw EThreadException(0, kText, -2);
    } catch (const EBaseException& e) {
        EXPECT_EQ(-2, e.value);
    }
    // Copies share the static text, and a copy's end leaves the others intact.
    EBaseException* copy = new EFileUtilsException(EFileUtilsException(1, kText, 2));
    // Copies the base part before the delete, so this object has to stand on its own once its
    // source is gone.
    const EBaseException other = *copy;
    delete copy;
    EXPECT_STREQ(kText, other.message);
    // Holds at compile time what the copy above relies on: with no fields added, copying a derived
    // error into a base object loses no data.
    static_assert(sizeof(EHttpGetException) == sizeof(EBaseException), "derived errors add no fields");
}

namespace {

// Returns the name it was given, so a call can stand inside the call that reads the file. The
// returned string lives to the end of that full expression, which keeps its c_str() valid for the
// reader.
std::string WriteFile(const std::string& name, const std::string& bytes) {
    // Binary mode keeps a line feed from becoming CR LF on Windows, and "w" replaces whatever an
    // earlier run left under this name.
    FILE* f = std::fopen(name.c_str(), "wb");
    // Writes by size, not up to a terminator, so zero bytes inside the content reach the file.
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return name;
}

}  // namespace

TEST(FileUtils, ReadsTheWholeFileZeroTerminated) {
    const std::string bytes("a\r\nb\0c", 6);
    CFileUtils files;
    std::unique_ptr<char[]> block(files.ReadWholeFile(WriteFile("whole.bin", bytes).c_str()));
    EXPECT_EQ(0, std::memcmp(block.get(), bytes.data(), 6)) << "no line-end translation";
    EXPECT_EQ('\0', block[6]);
    std::unique_ptr<char[]> empty(files.ReadWholeFile(WriteFile("empty.bin", "").c_str()));
    EXPECT_EQ('\0', empty[0]);
    try {
        files.ReadWholeFile("no-such-file.bin");
        FAIL() << "expected an error";
    } catch (const EFileUtilsException& e) {
        EXPECT_EQ(0, e.code);
        EXPECT_STREQ("Cannot open file for reading", e.message);
        EXPECT_EQ(0, e.value);
    }
}

#ifndef _WIN32
// A file that has no length (a pipe, natively): the length's error, with
// nothing read.
TEST(FileUtils, AFileWithoutALengthIsRefused) {
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    ASSERT_EQ(3, write(ends[1], "abc", 3));
    close(ends[1]);
    CFileUtils files;
    try {
        delete[] files.ReadWholeFile(("/proc/self/fd/" + std::to_string(ends[0])).c_str());
        ADD_FAILURE() << "expected an error";
    } catch (const EFileUtilsException& e) {
        EXPECT_EQ(FILEUTILS_ERR_LENGTH, e.code);
        EXPECT_STREQ("Cannot determine the length of the file", e.message);
        EXPECT_EQ(0, e.value);
    }
    close(ends[0]);
}
#endif

// Runs one reader over the whole table, so a result may not depend on what an earlier search left
// behind. The rows pin down a plain text search: exact letter case, no attributes, first open tag,
// then the first close tag after it.
TEST(SimpleXml, FindValueCases) {
    const struct {
        const char* name;
        // A std::string, so that one row can hold a zero byte: 8 bytes, the zero and 8 more make
        // its length of 17.
        std::string text;
        // Null stands for the tag name of 200 letters, which is filled in at the call.
        const char* tag;
        // Counts the terminator too. With 8, the value 1234567 fits exactly, while 12345678 would
        // need 9 and is given as missing rather than shortened.
        int32_t capacity;
        // A missing tag and an empty value both expect "" and a result of 0, so a caller cannot
        // tell the two apart.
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
        // The fill makes a stray write visible. The table's capacities end at 32, so the byte just
        // past the capacity lies inside the 64.
        std::memset(out, 'X', sizeof out);
        // Passes the text as a C string, without its length, so a tag behind a zero byte lies
        // outside what the reader can see.
        const int32_t n = reader.FindValue(c.text.c_str(), c.tag ? c.tag : longTag.c_str(), out, c.capacity);
        EXPECT_STREQ(c.value, out) << c.name;
        // The result is the length without the terminator, 0 when nothing was found or nothing
        // fitted.
        EXPECT_EQ(static_cast<int32_t>(std::strlen(c.value)), n) << c.name;
        // With capacity 8 and a value of 7, the terminator lands at index 7 and index 8 must still
        // hold its X.
        EXPECT_EQ('X', out[c.capacity]) << c.name << ": wrote beyond its capacity";
    }
    // With no room even for a terminator the reader may not write at all, unlike capacity 1, where
    // it writes an empty string.
    for (int32_t capacity : {0, -1}) {
        char out[4] = {'X', 'X', 'X', 'X'};
        // Starting at out + 1 leaves a guard byte in front, so a terminator put at index capacity
        // - 1 would show as well.
        EXPECT_EQ(0, reader.FindValue("<v>1</v>", "v", out + 1, capacity)) << capacity;
        EXPECT_EQ(std::string(4, 'X'), std::string(out, 4)) << "capacity " << capacity << ": nothing written";
    }
}

// Takes one reader through its states in order: no text, a failed load, an empty text, a text with
// a zero byte, and freed. The steps build on one another, since each load or free acts on what the
// step before left.
TEST(SimpleXml, LoadAndGetValue) {
    CSimpleXml reader;
    // A null buffer means that no text is loaded. This differs from an empty text, which has a
    // buffer and a length of 0.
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
    // The failed load has to leave the reader as it was, still without a text.
    EXPECT_EQ(nullptr, reader.buffer);

    reader.LoadFromFile(WriteFile("empty.ver", "").c_str());
    ASSERT_NE(nullptr, reader.buffer);
    EXPECT_EQ(0, reader.bufferLength);
    // Looking up a value in an empty text gives 0 as for a missing tag; the error is kept for a
    // reader with no buffer.
    EXPECT_EQ(0, reader.GetValue("localversion", out, sizeof out)) << "an empty text is still a text";

    // 34 bytes in the file: 14 for the open tag, 1 for the value, 15 for the close tag, the zero
    // and 3 behind it. The reader already holds a buffer here, so this load also has to replace
    // one.
    reader.LoadFromFile(WriteFile("zero.ver", std::string("<localversion>3</localversion>\0<x>", 34)).c_str());
    // The length runs to the first zero byte, 14 + 1 + 15 = 30, and not to the 34 bytes that the
    // file holds.
    EXPECT_EQ(30, reader.bufferLength);
    EXPECT_EQ(1, reader.GetValue("localversion", out, sizeof out));
    EXPECT_STREQ("3", out);

    reader.FreeBuffer();
    // The second call finds nothing to free and must do no harm, so a caller need not track
    // whether a text is loaded.
    reader.FreeBuffer();
    EXPECT_EQ(nullptr, reader.buffer);
    EXPECT_EQ(0, reader.bufferLength);
    // A freed reader is back in its first state, so a lookup throws again instead of reading the
    // old text.
    EXPECT_THROW(reader.GetValue("localversion", out, sizeof out), ESimpleXmlException);
}

// Checks the digests at the lengths where the padding changes shape: 56 bytes plus 9 make 65 and
// need a second block, 64 fill a block and leave the padding one of its own, and 65 leave one byte
// over.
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
        // A last block of a single byte.
        {"a", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    for (const auto& c : cases) {
        // The digest is given a pointer and a size, so for the empty input the size of 0 must
        // decide, whatever the pointer is.
        const std::vector<uint8_t> input = Exact(c.input);
        EXPECT_EQ(c.digest, Sha256Hex(input.data(), input.size())) << c.input.size();
    }
}

namespace {

// The fields after the year run from 1 to 6, so two swapped fields would show in the head.
const LogTime kLogTime = {2026, 1, 2, 3, 4, 5, 6};
// Has to match kLogTime and the 42 and "e" passed with it. The last field, 6, is padded to three
// digits. Tests below use the size of this string, 29 bytes, to place fields.
const std::string kLogHead = "2026-01-02T03:04:05.006Z 42 e";

// Takes the line by its length, so a zero byte written raw into it would show in the comparison
// instead of ending it.
std::string LineText(const CLogLine& line) { return std::string(line.Data(), line.Length()); }

}  // namespace

// The rows fix how a value is written: quotes when it is empty or holds a blank, and \x with two
// lower-case hex digits for quotes, control bytes, DEL and bytes past ASCII. A backslash stays as
// it is except before an x, where it would read as an escape.
TEST(LogLine, FieldsAsWritten) {
    const struct {
        const char* name;
        std::string value;
        // Doubled backslashes are C++ spelling: the written form of a quote is four characters,
        // backslash, x, 2 and 2.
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
        // The ends of a value.
        {"a blank at the end", "x ", " k=\"x \""},
        {"a blank at the start", " x", " k=\" x\""},
        {"a blank alone", " ", " k=\" \""},
        {"a backslash and x at the end", "\\x", " k=\\x5cx"},
        {"the printable range's ends", "\x1f~", " k=\\x1f~"},
    };
    for (const auto& c : cases) {
        CLogLine line(kLogTime, 42, "e");
        line.Text("k", c.value.data(), c.value.size());
        // Compares the whole line, head and CR LF included, so an extra byte anywhere fails the
        // row.
        EXPECT_EQ(kLogHead + c.written + "\r\n", LineText(line)) << c.name;
        EXPECT_FALSE(line.WasCut()) << c.name;
    }
    // A value is read up to its given length and no further, and a null
    // one is empty.
    const struct {
        const char* name;
        const char* value;
        // Quoting and escaping have to be decided inside this length. In C:\x cut to 3 the
        // backslash comes last and stays plain, though an x follows it in memory.
        size_t length;
        const char* written;
    } bounded[] = {
        {"a blank past the length", "a b", 1, " k=a"},
        {"an x past the length", "C:\\x", 3, " k=C:\\"},
        {"a null value with a length", nullptr, 5, " k=\"\""},
    };
    for (const auto& c : bounded) {
        CLogLine line(kLogTime, 42, "e");
        line.Text("k", c.value, c.length);
        EXPECT_EQ(kLogHead + c.written + "\r\n", LineText(line)) << c.name;
    }
}

TEST(LogLine, HeadNumbersAndOrder) {
    const LogTime late = {2026, 12, 31, 23, 59, 59, 999};
    CLogLine line(late, 4294967295u, "download");
    // Reads the line before any field is added: it already ends in CR LF, and yet fields can still
    // follow, in front of that end.
    EXPECT_EQ("2026-12-31T23:59:59.999Z 4294967295 download\r\n", LineText(line)) << "no field";
    // INT64_MIN has no positive counterpart in 64 bits, so a writer that simply negated the value
    // would overflow on it.
    line.Number("a", 0).Number("b", -1).Number("c", INT64_MIN).Number("d", INT64_MAX);
    // Hex pads to eight digits and writes them in lower case. The last call gives a length of 2,
    // so the z is not written.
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
        // The second field shows what becomes of fields after a cut: it is the line's end when the
        // first one fits and is absent when it does not.
        line.Text("k", c.value.data(), c.value.size()).Text("after", "x");
        const std::string text = LineText(line);
        EXPECT_LE(text.size(), size_t(CLogLine::MAX_BYTES)) << c.name;
        EXPECT_EQ(c.cut, line.WasCut()) << c.name;
        const std::string ending = std::string(c.ending) + "\r\n";
        // Guards the subtraction below, which would wrap round for a text shorter than its
        // expected ending.
        ASSERT_GE(text.size(), ending.size()) << c.name;
        EXPECT_EQ(ending, text.substr(text.size() - ending.size())) << c.name;
        // " after=x" takes 8 bytes and CR LF 2, so an uncut line has it 10 bytes from its end.
        EXPECT_EQ(c.cut ? std::string::npos : text.size() - 10, text.find(" after=x")) << c.name;
        // The first CR LF found must be the one at the end, so the value has not split the line in
        // two.
        EXPECT_EQ(text.size() - 2, text.find("\r\n")) << c.name << ": one line";
        if (c.cut) {
            EXPECT_GT(text.size(), size_t(CLogLine::MAX_BYTES) - 16) << c.name << ": the room is used";
        }
    }
}

TEST(LogLine, AFieldWithNoRoomForItsKeyEndsTheLine) {
    CLogLine line(kLogTime, 42, "e");
    line.Text("k", std::string(1009 - kLogHead.size(), 'a').c_str());
    ASSERT_FALSE(line.WasCut()) << LineText(line);
    line.Text("key", "v").Number("n", 1);
    const std::string text = LineText(line);
    EXPECT_TRUE(line.WasCut());
    EXPECT_EQ(std::string(" [cut]\r\n"), text.substr(text.size() - 8)) << text;
    EXPECT_LE(text.size(), size_t(CLogLine::MAX_BYTES));
    // An event name that does not fit: the head and the mark, no field.
    CLogLine named(kLogTime, 42, std::string(2000, 'E').c_str());
    named.Text("k", "v");
    EXPECT_TRUE(named.WasCut());
    EXPECT_EQ(kLogHead.substr(0, kLogHead.size() - 1) + CLogLine::CUT_MARK + "\r\n", LineText(named));
}

// Fields that end the content at the edge of its room, each line built in a
// buffer of exactly its size with a guard pattern after it. The tested
// field comes after a filler that puts its end at `end` bytes of content.
TEST(LogLine, FieldsAtTheEdgeStayInsideTheLine) {
    // The 8 bytes kept back hold the longest ending: the mark's 5, a closing quote and CR LF, or a
    // blank, the mark and CR LF.
    enum { CONTENT = CLogLine::MAX_BYTES - 8, GUARD = 64 };
    using Fields = std::function<void(CLogLine&)>;
    // A further field after one that ends at the edge finds no room, which is what turns a whole
    // field into a line with a mark.
    const Fields oneMore = [](CLogLine& l) { l.Text("a", "1"); };
    const Fields fourMore = [](CLogLine& l) { l.Text("a", "1").Text("b", "x y").Number("c", 3).Hex("d", 4); };
    const Fields none = [](CLogLine&) {};
    const struct {
        const char* name;
        std::string key;
        std::string value;  // Text's; for Number and Hex, what they write
        int kind;           // 0 Text, 1 Number, 2 Hex
        size_t end;         // where the field, whole, would end the content
        Fields after;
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
        // Repeats the rule by which Text quotes a value, so that the size computed next agrees
        // with what is written.
        const bool quoted = c.kind == 0 && (c.value.empty() || c.value.find(' ') != std::string::npos);
        // Counts the blank, the key, the equals sign, the value and its quotes. Values ending in
        // the mark grow by an escape that is not counted, so their rows stay at 100, far from the
        // edge.
        const size_t field = 1 + c.key.size() + 1 + c.value.size() + (quoted ? 2 : 0);
        // For x y at the edge of 1016 the field takes 8 bytes, so the filler is 1016 - 29 - 8 - 3
        // = 976.
        const size_t filler = c.end - kLogHead.size() - field - 3;  // " f=" and the filler
        alignas(CLogLine) unsigned char memory[sizeof(CLogLine) + GUARD];
        std::memset(memory, 0xA5, sizeof memory);
        // Built at the start of the array, so the guard bytes begin right where the object ends.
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
        for (size_t i = sizeof(CLogLine); i < sizeof memory; ++i)
            ASSERT_EQ(0xA5, memory[i]) << c.name << ": byte " << i << " past the line changed";
        EXPECT_LE(text.size(), size_t(CLogLine::MAX_BYTES)) << c.name;
        EXPECT_EQ(c.cut, line->WasCut()) << c.name;
        const std::string ending = std::string(c.ending) + "\r\n";
        ASSERT_GE(text.size(), ending.size()) << c.name;
        EXPECT_EQ(ending, text.substr(text.size() - ending.size())) << c.name;
        ReadLine read;
        ASSERT_TRUE(ReadLogLine(text, &read)) << c.name << ": " << text;
        // Just the filler and the tested field may be read back; the fields added by c.after must
        // have left no trace.
        ASSERT_EQ(2u, read.fields.size()) << c.name;
        EXPECT_EQ(c.key, read.fields[1].key) << c.name;
        // The mark is either joined to the tested field, which is then cut, or stands alone after
        // it, which leaves the field whole although the line is cut.
        EXPECT_EQ(c.cut && !read.endsInMark, read.fields[1].cut) << c.name;
        if (!read.fields[1].cut) {
            // A whole value has to come back as it went in, which also undoes the escape that
            // keeps a value ending in [cut] from looking like a cut one.
            EXPECT_EQ(c.value, read.fields[1].value) << c.name;
        }
        // An object made by placement new needs its destructor called by hand; the array itself
        // belongs to the stack.
        line->~CLogLine();
    }
}

// A time whose fields are out of range makes a longer head; it is cut where
// its buffer ends, never read past.
TEST(LogLine, AnOutOfRangeTimeStaysInItsHead) {
    // INT_MIN is written with 11 characters, so seven of them make 77. With seven separators, the
    // number and the name the head would reach 101, so a line under 100 shows that it was cut.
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
    const std::string docs = ReadFileBytes(codes, &found);
    ASSERT_TRUE(found) << codes;
    size_t count = 0;
    const CodeRow* rows = CodeTable(&count);
    for (size_t i = 0; i < count; ++i) {
        const CodeRow& r = rows[i];
        const std::string name = r.kind == CODE_START          ? "start " + std::to_string(r.code)
                                 : r.kind == CODE_MAIN_PROGRAM  ? std::string("main program")
                                 : r.kind == CODE_VERSION_FILE ? std::string("version information")
                                                               : std::to_string(r.code);
        const std::string text = r.text != nullptr ? "\"" + std::string(r.text) + "\"" : "(none)";
        std::string row = "| " + name + " | " + text + " | " + CodeShownName(r.shown) + " |";
        // The numbered codes say what they count as, in a column of their own.
        if (r.kind == CODE_FAILURE)
            row += " " + std::string(CodeCountsText(r.counts)) + " |";
        EXPECT_NE(std::string::npos, docs.find(row)) << "docs/codes.md lacks the row " << row;
        EXPECT_EQ(&r, FindCode(r.kind, r.code)) << name << ": one row per code";
    }
    // The table is all there, each of its rows in the docs' tables, and no
    // more rows there than here.
    size_t documented = 0;
    for (size_t at = docs.find("\n| "); at != std::string::npos; at = docs.find("\n| ", at + 1)) {
        const char first = docs[at + 3];
        documented += (first >= '0' && first <= '9') || docs.compare(at + 3, 6, "start ") == 0 ||
                      docs.compare(at + 3, 12, "main program") == 0 || docs.compare(at + 3, 19, "version information") == 0;
    }
    EXPECT_EQ(documented, count);
    ASSERT_NE(nullptr, FindCode(CODE_MAIN_PROGRAM, 0));
    EXPECT_STREQ("Cannot start StoneleafMgr.exe", FindCode(CODE_MAIN_PROGRAM, 0)->text);
    EXPECT_STREQ("Cannot connect", HttpErrorText(HTTP_ERR_CONNECT));
    EXPECT_STREQ("The proxy requires authentication", HttpErrorText(HTTP_ERR_PROXY_AUTH));
    EXPECT_STREQ("Cannot start the update program", HttpErrorText(UPDATE_START_FAILED));
    EXPECT_STREQ("The server's certificate is not trusted", HttpErrorText(HTTP_ERR_CERTIFICATE));
    EXPECT_STREQ("Request does not fit its buffer", HttpGetErrorText(HTTPGET_ERR_REQUEST_SIZE));
    for (const int32_t none : {-1, 23, 99, int32_t(UPDATE_SIZE_MISMATCH), int32_t(UPDATE_SIGNATURE_INVALID), 102})
        EXPECT_EQ(nullptr, HttpErrorText(none)) << none;
    EXPECT_EQ(nullptr, HttpGetErrorText(4));
}
