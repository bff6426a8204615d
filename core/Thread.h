#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "core/Handles.h"

// Commands to SetState and stored states share one set of numbers.
enum {
    TS_START = 0,
    TS_RUNNING = 1,
    TS_PAUSE = 2,
    TS_PAUSED = 3,
    TS_RESUME = 4,
    TS_STOP = 5,
    TS_STOPPED = 6,
    TS_UNCONSTRUCTED = 7,
};

// The codes of EThreadException.
enum {
    THREAD_ERR_REFUSED = 0,  // a state change that the current state does not allow
    THREAD_ERR_CREATE = 1,   // "Cannot create the worker thread"
};

// Owns one worker thread that calls Run once each time it is let run and
// pauses itself before every call: each resume buys exactly one more Run.
class CThread {
public:
    CThread();
    virtual ~CThread();  // closes the handle; the worker must have ended (or never run)
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    void SetState(int32_t command);  // throws EThreadException
    void Start();   // discards EThreadException
    void Resume();  // discards EThreadException
    void Stop();    // discards EThreadException

    // True once the worker has left ThreadProc, or if it never existed.
    bool HasEnded() const;

    virtual void Run() = 0;
    static DWORD WINAPI ThreadProc(LPVOID parameter);

    DWORD threadId;
    CKernelHandle threadHandle;
    std::atomic<int32_t> state;

private:
    void CreateWorker();
};
