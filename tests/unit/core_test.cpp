#include <gtest/gtest.h>

// The worker thread's state machine (the plain parts of core/ are in
// logic_test).
#include <memory>

#include "core/Exceptions.h"
#include "core/Thread.h"
#include "core/Waiting.h"

// ---- worker thread ---------------------------------------------------------

namespace {

// Counts its runs; each Run signals that it has started and waits until the
// test lets it finish.
class CGatedThread : public CThread {
public:
    // Both events reset themselves and start unset, so one signal lets one wait through and cannot
    // carry over to the next Run.
    CGatedThread()
        : runs(0), entered(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
          proceed(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    // Closes the events that Run uses, so the worker must have ended by now; a test calls End or
    // waits on the thread handle first.
    ~CGatedThread() {
        CloseHandle(entered);
        CloseHandle(proceed);
    }
    void Run() override {
        // Counts before it signals, so a test that has seen the entry also sees the new count.
        ++runs;
        SetEvent(entered);
        WaitForSingleObject(proceed, INFINITE);
    }
    // Uses up the signal, so a second call waits for the next Run. The time limit turns a worker
    // that never arrives into a failed test instead of a hang.
    bool WaitEntered(DWORD ms = 5000) { return WaitForSingleObject(entered, ms) == WAIT_OBJECT_0; }
    // If the worker has not reached its gate yet, the event stays set and lets it through when it
    // does.
    void Finish() { SetEvent(proceed); }
    // Stops the worker and waits for it, so it can be destroyed.
    void End() {
        // The stop is asked for before the gate opens, so the worker finds the request as soon as
        // Run returns.
        Stop();
        SetEvent(proceed);
        // An object that was never started has no handle to wait on.
        if (threadHandle.IsSet())
            WaitForSingleObject(threadHandle.Get(), 5000);
    }

    // Atomic because the worker writes it while the test's thread reads it.
    std::atomic<int> runs;
    HANDLE entered;
    HANDLE proceed;
};

// A null message means that the command was accepted; otherwise both fields come from the
// exception.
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
    // The list leaves out 0, the number of TS_START, which is the one command an unconstructed
    // object takes.
    for (int32_t command : {1, 2, 3, 4, 5, 6, 7, 8, -1}) {
        const Refusal r = RefusalOf(t, command);
        EXPECT_STREQ("Thread is unconstructed.  Cannot set the state to", r.message) << command;
        EXPECT_EQ(command, r.value);
        EXPECT_EQ(TS_UNCONSTRUCTED, t.state.load());
    }
    // Stop and Resume swallow the refusal that SetState throws, so the unchanged state below is
    // the sign that they had no effect.
    t.Stop();  // discarded
    t.Resume();
    EXPECT_EQ(TS_UNCONSTRUCTED, t.state.load());
    EXPECT_FALSE(t.threadHandle.IsSet());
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
        // What the value means hangs on the message: the command for a second start or an invalid
        // number, the current state for a pause that is refused.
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

    // Run is still held at its gate, so the worker cannot use up this resume, and the state stays
    // at TS_RUNNING for the next checks.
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
    // Comes while the first Run is still at its gate; the worker acts on it once that Run returns.
    t.Resume();
    t.Resume();  // refused and discarded: still one more Run
    t.Finish();
    ASSERT_TRUE(t.WaitEntered());
    EXPECT_EQ(2, t.runs.load());
    t.Finish();
    // Also gives a wrong third Run time to begin, which the count below would show.
    Sleep(100);  // the worker now polls in TS_PAUSED
    EXPECT_EQ(2, t.runs.load());
    EXPECT_EQ(TS_PAUSED, t.state.load());
    t.Stop();  // ends the poll at its next look
    // No Finish is needed here, as the worker is polling and not inside Run.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t.threadHandle.Get(), 5000));
    EXPECT_EQ(TS_STOPPED, t.state.load());
}

TEST(Thread, StopDuringRunLetsItFinishAndEndsTheWorker) {
    CGatedThread t;
    t.Start();
    ASSERT_TRUE(t.WaitEntered());
    t.Stop();
    t.Stop();  // a repeated stop request is accepted
    // TS_STOP is the request; TS_STOPPED comes when the worker has really ended.
    EXPECT_EQ(TS_STOP, t.state.load());
    const Refusal resume = RefusalOf(t, TS_RESUME);
    EXPECT_EQ(TS_STOP, resume.value);
    t.Finish();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t.threadHandle.Get(), 5000));
    // Starts at 1 so that the 0 below must come from the thread.
    DWORD exitCode = 1;
    GetExitCodeThread(t.threadHandle.Get(), &exitCode);
    EXPECT_EQ(0u, exitCode);
    EXPECT_EQ(1, t.runs.load());
    EXPECT_EQ(TS_STOPPED, t.state.load());
    const Refusal again = RefusalOf(t, TS_STOP);
    EXPECT_STREQ("Thread is already stopped.  Cannot stop a stopped thread", again.message);
    // The value is the refused command and not the state, which is TS_STOPPED by then.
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
    // The count belongs to the object, so the second worker's first Run makes it 2.
    EXPECT_EQ(2, t.runs.load());
    t.End();
    EXPECT_EQ(TS_STOPPED, t.state.load());
}

TEST(Thread, AnExceptionFromRunEndsTheWorkerNotTheProcess) {
    struct CThrowingThread : CThread {
        // Throws an int, which a handler for the program's own error types would miss.
        void Run() override { throw 42; }
    };
    std::unique_ptr<CThread> t(new CThrowingThread);  // deleted through its base
    t->Start();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t->threadHandle.Get(), 5000));
    // Starts at 0, the code of a normal end, so the 1 below has to come from the thread.
    DWORD exitCode = 0;
    GetExitCodeThread(t->threadHandle.Get(), &exitCode);
    EXPECT_EQ(1u, exitCode);
    EXPECT_EQ(TS_STOPPED, t->state.load());
    EXPECT_TRUE(t->HasEnded());
}

// ---- waits -----------------------------------------------------------------

namespace {

// Plain variables suffice: a window procedure runs on the thread that made the window, which is
// the test's own.
int g_afterWaits = 0;
bool g_inWaitSeen = false;
void CountAfterWait() { ++g_afterWaits; }

// Sent to during a wait: records whether the sequence would see a wait.
LRESULT CALLBACK RecordingWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 9)
        g_inWaitSeen = InAnsweringWait();
    // Passes other messages on as well; without the default handling of its creation messages the
    // window could not be made.
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

// A message that comes during a wait is dispatched inside it while the wait
// shows; the handler given for after a wait runs once the outermost wait
// ends, however the waits nest (a box inside a wait, a wait inside a box).
TEST(Waiting, WhatComesDuringAWaitIsHandedBackAfterIt) {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = RecordingWindow;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "WaitingTest";
    RegisterClassA(&windowClass);
    HWND window = CreateWindowA("WaitingTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
    ASSERT_NE(nullptr, window);
    SetAfterWaitHandler(CountAfterWait);
    g_afterWaits = 0;
    {
        // This mark is the outermost wait and lasts to the end of the block, so the handler has to
        // hold back until then.
        CWaitMark box;
        EXPECT_TRUE(InAnsweringWait());
        // Posting just queues the message. It is dispatched when WaitAnswering below looks at the
        // queue.
        PostMessageA(window, WM_USER + 9, 0, 0);
        // Nobody sets this event, so the wait runs its full 50 ms and ends by time.
        CKernelHandle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        EXPECT_EQ(WAIT_END_TIMED_OUT, WaitAnswering(never.Get(), 50));
        EXPECT_TRUE(g_inWaitSeen) << "dispatched inside the wait, which it saw";
        EXPECT_EQ(0, g_afterWaits) << "not while a wait lasts";
    }
    EXPECT_FALSE(InAnsweringWait());
    EXPECT_EQ(1, g_afterWaits);
    // Counts as a wait of its own even at 0 ms, so its end calls the handler a second time.
    EXPECT_TRUE(AnswerMessages(0));
    EXPECT_EQ(2, g_afterWaits);
    // Clears the handler so that later waits in this process do not go on counting.
    SetAfterWaitHandler(nullptr);
    DestroyWindow(window);
}

namespace {

// Work that takes ms, then says it ended and, as it goes, that it was let go.
class CSleepingWork : public CBackgroundWork {
public:
    CSleepingWork(DWORD ms, HANDLE gone) : ms_(ms), gone_(gone) {}
    void Run() override {
        Sleep(ms_);
        ran = true;
    }
    volatile bool ran = false;

private:
    ~CSleepingWork() override { SetEvent(gone_); }
    DWORD ms_;
    HANDLE gone_;
};

DWORD WINAPI SetAfter30Ms(void* event) {
    Sleep(30);
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

}  // namespace

// How each wait ends: by its event, by its limit, by the window's close
// (without a handler the quit is posted again for the loop that owns it).
TEST(Waiting, EachWaysAWaitEnds) {
    CKernelHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    CKernelHandle setter(CreateThread(nullptr, 0, SetAfter30Ms, event.Get(), 0, nullptr));
    DWORD start = GetTickCount();
    EXPECT_EQ(WAIT_END_DONE, WaitAnswering(event.Get(), 5000));
    EXPECT_LT(GetTickCount() - start, 2000u) << "ended by its event, not its limit";

    CKernelHandle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    start = GetTickCount();
    EXPECT_EQ(WAIT_END_TIMED_OUT, WaitAnswering(never.Get(), 100));
    EXPECT_GE(GetTickCount() - start, 90u);

    PostQuitMessage(7);
    EXPECT_EQ(WAIT_END_CLOSED, WaitAnswering(never.Get(), 5000));
    MSG message = {};
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_QUIT), message.message);
    EXPECT_EQ(7u, message.wParam) << "the quit handed on as it came";
    WaitForSingleObject(setter.Get(), 5000);

    // A wait that looks: until the look finds it, each look a slice at most,
    // or until its limit, or the close.
    int looks = 0;
    uint32_t longest = 0;
    EXPECT_EQ(WAIT_END_DONE, LookAnswering(5000, 20, [&](uint32_t ms) {
                  longest = ms > longest ? ms : longest;
                  return ++looks == 3;
              }));
    EXPECT_EQ(3, looks);
    EXPECT_EQ(20u, longest) << "a slice at most";
    start = GetTickCount();
    EXPECT_EQ(WAIT_END_TIMED_OUT, LookAnswering(100, 20, [](uint32_t ms) {
                  Sleep(ms);
                  return false;
              }));
    EXPECT_GE(GetTickCount() - start, 90u);
    PostQuitMessage(8);
    EXPECT_EQ(WAIT_END_CLOSED, LookAnswering(5000, 20, [](uint32_t) { return false; }));
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(8u, message.wParam);
}

// Work on a thread of its own: done within the limit, its results read; given
// up on, it goes on alone and lets go of itself when it ends.
TEST(Waiting, WorkDoneAndWorkGivenUp) {
    CKernelHandle gone(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    CSleepingWork* quick = new CSleepingWork(10, gone.Get());
    EXPECT_EQ(WAIT_END_DONE, RunAnswering(quick, 5000));
    EXPECT_TRUE(quick->ran);
    quick->Release();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(gone.Get(), 5000)) << "the last reference deletes it";

    ResetEvent(gone.Get());
    CSleepingWork* slow = new CSleepingWork(300, gone.Get());
    const DWORD start = GetTickCount();
    EXPECT_EQ(WAIT_END_TIMED_OUT, RunAnswering(slow, 50));
    EXPECT_LT(GetTickCount() - start, 250u) << "the wait does not wait for the work";
    slow->Release();  // the thread holds its own reference
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(gone.Get(), 0)) << "still running";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(gone.Get(), 5000)) << "deleted once it ended";
}
