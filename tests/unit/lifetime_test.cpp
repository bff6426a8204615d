// The window releases a download inside its completion handler while the
// worker is still inside its send. This program replaces the allocator: a
// watched object is not freed but poisoned and kept, so a write by the
// worker after the release shows up, and the moment of the release is
// compared with the end of the worker thread. The allocator can also refuse
// every allocation off the window thread, to show what a worker that runs
// out of memory does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "DownloadHarness.h"
#include "TestServer.h"

namespace {

struct Watch {
    void* object = nullptr;
    size_t size = 0;
    bool freed = false;
    bool freedWhileWorkerRan = false;
};

Watch g_watch[2];
HANDLE g_worker = nullptr;
DWORD g_windowThread = 0;
bool g_refuseOffWindowThread = false;
const size_t kHeader = 16;
const unsigned char kPoison = 0xDD;

bool StillPoisoned(const Watch& w) {
    const unsigned char* p = static_cast<const unsigned char*>(w.object);
    for (size_t i = 0; i < w.size; ++i)
        if (p[i] != kPoison)
            return false;
    return true;
}

}  // namespace

void* operator new(size_t size) {
    if (g_refuseOffWindowThread && GetCurrentThreadId() != g_windowThread)
        throw std::bad_alloc();
    unsigned char* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr)
        throw std::bad_alloc();
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
}

namespace {

void Release(void* p) {
    if (p == nullptr)
        return;
    unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
    for (Watch& w : g_watch) {
        if (w.object == p) {
            std::memcpy(&w.size, block, sizeof w.size);
            w.freed = true;
            w.freedWhileWorkerRan = g_worker != nullptr && WaitForSingleObject(g_worker, 0) != WAIT_OBJECT_0;
            std::memset(p, kPoison, w.size);
            return;  // kept, so later writes can be seen
        }
    }
    std::free(block);
}

}  // namespace

void operator delete(void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }

namespace {

// Runs one download whose handler releases it; returns once its worker has ended.
void RunWatchedDownload(bool deleteAtOnce) {
    for (Watch& w : g_watch)
        w = Watch();
    testserver::SetScenario("/lifetime", testserver::Response(std::string(5000, 'L')));
    CDownloadHarness harness;
    harness.deleteAtOnce = deleteAtOnce;
    CHttpGet* download = harness.Start("/lifetime", "dl-lifetime.bin", 2);
    // The worker may already be waiting in its first send; the window thread
    // has not yet handled anything, so the objects are intact here.
    g_watch[0].object = download;
    g_watch[1].object = download->receiverThread;
    DuplicateHandle(GetCurrentProcess(), download->receiverThread->threadHandle.Get(), GetCurrentProcess(), &g_worker, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    ASSERT_TRUE(harness.Wait());
    ASSERT_EQ(Done(), harness.Sequence().back());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_worker, 5000));
    harness.Pump(200);  // the deferred release takes effect after the worker has gone
    CloseHandle(g_worker);
    g_worker = nullptr;
}

}  // namespace

TEST(Lifetime, ReleaseInsideTheHandlerTakesEffectAfterTheWorkerEnds) {
    RunWatchedDownload(false);
    for (const Watch& w : g_watch) {
        EXPECT_TRUE(w.freed) << "the download and its worker object are released";
        EXPECT_FALSE(w.freedWhileWorkerRan) << "released while its worker still ran";
        EXPECT_TRUE(StillPoisoned(w)) << "touched after its release";
    }
}

TEST(Lifetime, TheCheckSeesAnImmediateDelete) {
    // A window that deletes at once frees the objects while the worker is
    // still in its send; the worker then writes its final state into them.
    RunWatchedDownload(true);
    EXPECT_TRUE(g_watch[0].freedWhileWorkerRan);
    EXPECT_TRUE(g_watch[1].freedWhileWorkerRan);
    EXPECT_FALSE(StillPoisoned(g_watch[1])) << "the worker's last state write lands in the freed thread object";
}

TEST(Lifetime, AWorkerOutOfMemoryFailsTheDownload) {
    // The decoder collects the header in memory on the worker; without
    // memory the download fails with its code, and the process lives on.
    testserver::SetScenario("/no-memory", testserver::Response("body"));
    WriteFileBytes("dl-memory.bin", "old");
    CDownloadHarness harness;
    g_windowThread = GetCurrentThreadId();
    g_refuseOffWindowThread = true;
    harness.Start("/no-memory", "dl-memory.bin", 2);
    const bool ended = harness.Wait();
    g_refuseOffWindowThread = false;
    ASSERT_TRUE(ended);
    const std::vector<Notification> expected = {Failed(HTTP_ERR_NO_MEMORY)};
    EXPECT_EQ(expected, harness.Sequence()) << "nothing reached the window before";
    EXPECT_FALSE(FileExists("dl-memory.bin"));
    EXPECT_FALSE(FileExists("dl-memory.bin.part"));
    harness.Pump(100);
}
