#include "core/Waiting.h"

namespace {

void (*g_closedHandler)(int) = nullptr;
void (*g_afterWait)() = nullptr;
int g_waits = 0;  // waits under way on the window thread

// Dispatches what is in the queue; false at a WM_QUIT, which is posted
// again for the loop that owns it when no handler ends the run here.
bool DispatchQueued() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            if (g_closedHandler != nullptr)
                g_closedHandler(static_cast<int>(message.wParam));
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return true;
}

DWORD Remaining(DWORD start, uint32_t limitMs) {
    if (limitMs == INFINITE)
        return INFINITE;
    const DWORD passed = GetTickCount() - start;
    return passed >= limitMs ? 0 : limitMs - passed;
}

DWORD WINAPI WorkThread(void* parameter) {
    CBackgroundWork* work = static_cast<CBackgroundWork*>(parameter);
    // Nothing leaves the thread; the work says what it found in its results.
    try {
        work->Run();
    } catch (...) {
    }
    work->Release();
    return 0;
}

}  // namespace

void SetClosedDuringWaitHandler(void (*handler)(int)) { g_closedHandler = handler; }

void SetAfterWaitHandler(void (*handler)()) { g_afterWait = handler; }

CWaitMark::CWaitMark() { ++g_waits; }

CWaitMark::~CWaitMark() {
    if (--g_waits == 0 && g_afterWait != nullptr)
        g_afterWait();
}

bool InAnsweringWait() { return g_waits > 0; }

WaitEnd WaitAnswering(HANDLE handle, uint32_t limitMs) {
    CWaitMark mark;
    const DWORD start = GetTickCount();
    for (;;) {
        // Messages already in the queue count as well as new ones.
        const DWORD woke = MsgWaitForMultipleObjectsEx(1, &handle, Remaining(start, limitMs), QS_ALLINPUT,
                                                       MWMO_INPUTAVAILABLE);
        if (woke == WAIT_OBJECT_0)
            return WAIT_END_DONE;
        if (woke == WAIT_TIMEOUT)
            return WAIT_END_TIMED_OUT;
        if (woke != WAIT_OBJECT_0 + 1)
            return WaitForSingleObject(handle, Remaining(start, limitMs)) == WAIT_OBJECT_0 ? WAIT_END_DONE
                                                                                         : WAIT_END_TIMED_OUT;
        if (!DispatchQueued())
            return WAIT_END_CLOSED;
        if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0)
            return WAIT_END_DONE;
        if (Remaining(start, limitMs) == 0)
            return WAIT_END_TIMED_OUT;
    }
}

WaitEnd LookAnswering(uint32_t limitMs, uint32_t sliceMs, const std::function<bool(uint32_t ms)>& look) {
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD left = Remaining(start, limitMs);
        if (left == 0)
            return WAIT_END_TIMED_OUT;
        if (look(left < sliceMs ? left : sliceMs))
            return WAIT_END_DONE;
        if (!AnswerMessages(0))
            return WAIT_END_CLOSED;
    }
}

bool AnswerMessages(uint32_t limitMs) {
    CWaitMark mark;
    MsgWaitForMultipleObjectsEx(0, nullptr, limitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    return DispatchQueued();
}

WaitEnd RunAnswering(CBackgroundWork* work, uint32_t limitMs) {
    work->AddReference();  // the thread's
    HANDLE thread = CreateThread(nullptr, 0, WorkThread, work, 0, nullptr);
    if (thread == nullptr) {
        work->Release();
        work->Run();
        return WAIT_END_DONE;
    }
    const WaitEnd end = WaitAnswering(thread, limitMs);
    CloseHandle(thread);
    return end;
}
