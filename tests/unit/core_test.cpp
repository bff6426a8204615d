#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/Exceptions.h"
#include "core/FileUtils.h"
#include "core/Sha256.h"
#include "core/SimpleXml.h"
#include "core/Thread.h"

// ---- error types ----------------------------------------------------------

TEST(Exceptions, DerivedErrorsKeepTheirRecordWhenCaughtByBase) {
    static const char kText[] = "Cannot write inbound socket data to output file";
    try {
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
    const EBaseException other = *copy;
    delete copy;
    EXPECT_STREQ(kText, other.message);
    static_assert(sizeof(EHttpGetException) == sizeof(EBaseException), "derived errors add no fields");
}

// ---- worker thread ---------------------------------------------------------

namespace {

// Counts its runs; each Run signals that it has started and waits until the
// test lets it finish.
class CGatedThread : public CThread {
public:
    CGatedThread()
        : runs(0), entered(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
          proceed(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~CGatedThread() {
        CloseHandle(entered);
        CloseHandle(proceed);
    }
    void Run() override {
        ++runs;
        SetEvent(entered);
        WaitForSingleObject(proceed, INFINITE);
    }
    bool WaitEntered(DWORD ms = 5000) { return WaitForSingleObject(entered, ms) == WAIT_OBJECT_0; }
    void Finish() { SetEvent(proceed); }
    // Stops the worker and waits for it, so it can be destroyed.
    void End() {
        Stop();
        SetEvent(proceed);
        if (threadHandle != nullptr)
            WaitForSingleObject(threadHandle, 5000);
    }

    std::atomic<int> runs;
    HANDLE entered;
    HANDLE proceed;
};

struct Refusal {
    const char* message;
    int32_t value;
};

Refusal RefusalOf(CThread& t, int32_t command) {
    try {
        t.SetState(command);
    } catch (const EThreadException& e) {
        EXPECT_EQ(0, e.code);
        return {e.message, e.value};
    }
    return {nullptr, 0};
}

}  // namespace

TEST(Thread, UnconstructedRefusesEveryCommandButStart) {
    CGatedThread t;
    for (int32_t command : {1, 2, 3, 4, 5, 6, 7, 8, -1}) {
        const Refusal r = RefusalOf(t, command);
        EXPECT_STREQ("Thread is unconstructed.  Cannot set the state to", r.message) << command;
        EXPECT_EQ(command, r.value);
        EXPECT_EQ(TS_UNCONSTRUCTED, t.state.load());
    }
    t.Stop();  // discarded
    t.Resume();
    EXPECT_EQ(TS_UNCONSTRUCTED, t.state.load());
    EXPECT_EQ(nullptr, t.threadHandle);
}

TEST(Thread, StartedObjectRefusals) {
    CGatedThread t;
    t.Start();
    ASSERT_TRUE(t.WaitEntered());
    EXPECT_EQ(TS_PAUSED, t.state.load()) << "Run executes with the state at TS_PAUSED";
    EXPECT_NE(0u, t.threadId);

    const struct {
        int32_t command;
        const char* message;
        int32_t value;
    } cases[] = {
        {TS_START, "Thread is not stopped. Cannot set state to", 0},
        {TS_PAUSE, "Thread is not running. Cannot pause.  Thread state is", TS_PAUSED},
        {1, "Invalid state passed to SetState -- state=%d", 1},
        {3, "Invalid state passed to SetState -- state=%d", 3},
        {6, "Invalid state passed to SetState -- state=%d", 6},
        {7, "Invalid state passed to SetState -- state=%d", 7},
        {-1, "Invalid state passed to SetState -- state=%d", -1},
        {8, "Invalid state passed to SetState -- state=%d", 8},
    };
    for (const auto& c : cases) {
        const Refusal r = RefusalOf(t, c.command);
        EXPECT_STREQ(c.message, r.message) << c.command;
        EXPECT_EQ(c.value, r.value) << c.command;
        EXPECT_EQ(TS_PAUSED, t.state.load()) << "a refusal leaves the state";
    }

    t.SetState(TS_RESUME);
    const Refusal second = RefusalOf(t, TS_RESUME);
    EXPECT_STREQ("Thread is not paused.  Cannot resume.  Thread state is", second.message);
    EXPECT_EQ(TS_RUNNING, second.value);
    const Refusal pause = RefusalOf(t, TS_PAUSE);
    EXPECT_EQ(nullptr, pause.message) << "a running worker may be paused";
    EXPECT_EQ(TS_PAUSED, t.state.load());
    t.End();
}

TEST(Thread, EachResumeBuysExactlyOneRun) {
    CGatedThread t;
    t.Start();
    ASSERT_TRUE(t.WaitEntered());
    t.Resume();
    t.Resume();  // refused and discarded: still one more Run
    t.Finish();
    ASSERT_TRUE(t.WaitEntered());
    EXPECT_EQ(2, t.runs.load());
    t.Finish();
    Sleep(100);  // the worker now polls in TS_PAUSED
    EXPECT_EQ(2, t.runs.load());
    EXPECT_EQ(TS_PAUSED, t.state.load());
    t.Stop();  // ends the poll at its next look
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t.threadHandle, 5000));
    EXPECT_EQ(TS_STOPPED, t.state.load());
}

TEST(Thread, StopDuringRunLetsItFinishAndEndsTheWorker) {
    CGatedThread t;
    t.Start();
    ASSERT_TRUE(t.WaitEntered());
    t.Stop();
    t.Stop();  // a repeated stop request is accepted
    EXPECT_EQ(TS_STOP, t.state.load());
    const Refusal resume = RefusalOf(t, TS_RESUME);
    EXPECT_EQ(TS_STOP, resume.value);
    t.Finish();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t.threadHandle, 5000));
    DWORD exitCode = 1;
    GetExitCodeThread(t.threadHandle, &exitCode);
    EXPECT_EQ(0u, exitCode);
    EXPECT_EQ(1, t.runs.load());
    EXPECT_EQ(TS_STOPPED, t.state.load());
    const Refusal again = RefusalOf(t, TS_STOP);
    EXPECT_STREQ("Thread is already stopped.  Cannot stop a stopped thread", again.message);
    EXPECT_EQ(TS_STOP, again.value);
    EXPECT_TRUE(t.HasEnded());
}

TEST(Thread, StartOnAStoppedObjectCreatesANewWorker) {
    CGatedThread t;
    t.Start();
    ASSERT_TRUE(t.WaitEntered());
    t.End();
    ASSERT_EQ(TS_STOPPED, t.state.load());
    t.Start();
    ASSERT_TRUE(t.WaitEntered());
    EXPECT_EQ(2, t.runs.load());
    t.End();
    EXPECT_EQ(TS_STOPPED, t.state.load());
}

TEST(Thread, AnExceptionFromRunEndsTheWorkerNotTheProcess) {
    struct CThrowingThread : CThread {
        void Run() override { throw 42; }
    };
    std::unique_ptr<CThread> t(new CThrowingThread);  // deleted through its base
    t->Start();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t->threadHandle, 5000));
    DWORD exitCode = 0;
    GetExitCodeThread(t->threadHandle, &exitCode);
    EXPECT_EQ(1u, exitCode);
    EXPECT_EQ(TS_STOPPED, t->state.load());
    EXPECT_TRUE(t->HasEnded());
}

// ---- file loader and tag reader ----------------------------------------------

namespace {

std::string WriteFile(const std::string& name, const std::string& bytes) {
    FILE* f = std::fopen(name.c_str(), "wb");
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

TEST(SimpleXml, FindValueCases) {
    const struct {
        const char* name;
        std::string text;
        const char* tag;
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
    };
    const std::string longTag(200, 't');
    CSimpleXml reader;
    for (const auto& c : cases) {
        char out[64];
        std::memset(out, 'X', sizeof out);
        const int32_t n = reader.FindValue(c.text.c_str(), c.tag ? c.tag : longTag.c_str(), out, c.capacity);
        EXPECT_STREQ(c.value, out) << c.name;
        EXPECT_EQ(static_cast<int32_t>(std::strlen(c.value)), n) << c.name;
        EXPECT_EQ('X', out[c.capacity]) << c.name << ": wrote beyond its capacity";
    }
}

TEST(SimpleXml, LoadAndGetValue) {
    CSimpleXml reader;
    char out[32];
    try {
        reader.GetValue("localversion", out, sizeof out);
        FAIL() << "expected an error";
    } catch (const ESimpleXmlException& e) {
        EXPECT_STREQ("XML Buffer has not been defined.", e.message);
    }
    try {
        reader.LoadFromFile("no-such-file.ver");
        FAIL() << "expected an error";
    } catch (const EFileUtilsException& e) {
        EXPECT_STREQ("Cannot open file for reading", e.message);
    }
    EXPECT_EQ(nullptr, reader.buffer);

    reader.LoadFromFile(WriteFile("empty.ver", "").c_str());
    ASSERT_NE(nullptr, reader.buffer);
    EXPECT_EQ(0, reader.bufferLength);
    EXPECT_EQ(0, reader.GetValue("localversion", out, sizeof out)) << "an empty text is still a text";

    reader.LoadFromFile(WriteFile("zero.ver", std::string("<localversion>3</localversion>\0<x>", 34)).c_str());
    EXPECT_EQ(30, reader.bufferLength);
    EXPECT_EQ(1, reader.GetValue("localversion", out, sizeof out));
    EXPECT_STREQ("3", out);

    reader.FreeBuffer();
    reader.FreeBuffer();
    EXPECT_EQ(nullptr, reader.buffer);
    EXPECT_EQ(0, reader.bufferLength);
    EXPECT_THROW(reader.GetValue("localversion", out, sizeof out), ESimpleXmlException);
}

TEST(Sha256, KnownDigests) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(1000, 'x'), "44f8354494a5ba03ba1792a8d3e9c534c47a9181980fde7a3f44b06ef2ae7c7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.digest, Sha256Hex(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()))
            << c.input.size();
    }
}
