#include "core/Thread.h"

#include "core/Exceptions.h"

CThread::CThread() : threadId(0), state(TS_UNCONSTRUCTED) {}

CThread::~CThread() {}  // the handle's owner closes it

void CThread::CreateWorker() {
    // The state is set before the thread exists, so the worker's first look
    // finds TS_RUNNING.
    state = TS_RUNNING;
    HANDLE handle = CreateThread(nullptr,     // default security
                                 0,           // default stack size
                                 &CThread::ThreadProc,
                                 this,        // parameter
                                 0,           // runs at once
                                 &threadId);
    if (handle == nullptr) {
        // No worker exists, so no Run will follow: undo the transition and
        // tell the owner, who would otherwise wait for notifications forever.
        state = TS_UNCONSTRUCTED;
        threadId = 0;
        throw EThreadException(THREAD_ERR_CREATE, "Cannot create the worker thread",
                               static_cast<int32_t>(GetLastError()));
    }
    threadHandle.Reset(handle);
}

void CThread::SetState(int32_t command) {
    const int32_t current = state;
    if (current == TS_UNCONSTRUCTED) {
        if (command == TS_START) {
            CreateWorker();
            return;
        }
        throw EThreadException(THREAD_ERR_REFUSED, "Thread is unconstructed.  Cannot set the state to", command);
    }
    switch (command) {
    case TS_START:
        if (current != TS_STOPPED)
            throw EThreadException(THREAD_ERR_REFUSED, "Thread is not stopped. Cannot set state to", command);
        // A restart: the earlier worker has written its last state and is
        // leaving ThreadProc; its handle is released once it has gone.
        if (threadHandle.IsSet()) {
            WaitForSingleObject(threadHandle.Get(), INFINITE);
            threadHandle.Reset();
        }
        CreateWorker();
        return;
    case TS_PAUSE:
        if (current != TS_RUNNING)
            throw EThreadException(THREAD_ERR_REFUSED, "Thread is not running. Cannot pause.  Thread state is", current);
        state = TS_PAUSED;
        return;
    case TS_RESUME:
        if (current != TS_PAUSED)
            throw EThreadException(THREAD_ERR_REFUSED, "Thread is not paused.  Cannot resume.  Thread state is", current);
        state = TS_RUNNING;
        return;
    case TS_STOP:
        if (current == TS_STOPPED)
            throw EThreadException(THREAD_ERR_REFUSED, "Thread is already stopped.  Cannot stop a stopped thread", command);
        state = TS_STOP;
        return;
    default:
        throw EThreadException(THREAD_ERR_REFUSED, "Invalid state passed to SetState -- state=%d", command);
    }
}

void CThread::Start() {
    try {
        SetState(TS_START);
    } catch (const EThreadException&) {
    }
}

void CThread::Resume() {
    try {
        SetState(TS_RESUME);
    } catch (const EThreadException&) {
    }
}

void CThread::Stop() {
    try {
        SetState(TS_STOP);
    } catch (const EThreadException&) {
    }
}

bool CThread::HasEnded() const {
    return !threadHandle.IsSet() || WaitForSingleObject(threadHandle.Get(), 0) == WAIT_OBJECT_0;
}

DWORD WINAPI CThread::ThreadProc(LPVOID parameter) {
    CThread* self = static_cast<CThread*>(parameter);
    for (;;) {
        const int32_t current = self->state;
        if (current == TS_PAUSED)
            continue;  // busy poll, as the design asks: no sleep, no yield
        if (current != TS_RUNNING) {
            self->state = TS_STOPPED;
            return 0;
        }
        self->state = TS_PAUSED;
        try {
            self->Run();
        } catch (...) {
            // Run should turn its own failures into notifications; this is
            // the last guard, so that nothing ends the process.
            self->state = TS_STOPPED;
            return 1;
        }
    }
}
