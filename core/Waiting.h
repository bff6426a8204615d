#pragma once

// Waits of the window thread that never stop it answering: while a wait
// lasts, the thread goes on dispatching its messages (painting, a screen
// reader's questions, another program's SendMessage, the user closing the
// window). Work that has no bounded or non-blocking form (a name's
// resolution, WinHTTP's proxy lookup) runs on a thread of its own, which a
// wait may give up on: it then goes on alone, with a reference of its own to
// what it touches.
//
// When the window is closed during a wait (its WM_QUIT seen), the handler
// given to SetClosedDuringWaitHandler ends the run; without one the quit is
// posted again and the wait ends with WAIT_END_CLOSED.

#include <windows.h>

#include <cstdint>
#include <functional>

enum WaitEnd {
    WAIT_END_DONE,       // the object was signalled, or the work ended
    WAIT_END_TIMED_OUT,  // the limit passed first
    WAIT_END_CLOSED,     // the window was closed (only without a handler)
};

// The handler does not return: it ends the process with the exit status.
void SetClosedDuringWaitHandler(void (*handler)(int exitStatus));

// What may run inside a wait: painting, a screen reader's questions, the
// cleanup timer that deletes ended downloads, the close, and whatever other
// programs send or post. What must not: a step of the sequence. So its
// handler takes nothing inside a wait (InAnsweringWait); news of a download
// that comes meanwhile stays in the download, and the handler given here,
// called when the outermost wait ends, hands it back (the sequence posts
// itself a knock).
void SetAfterWaitHandler(void (*handler)());

// Whether a wait of this thread is under way: the sequence is never entered
// again from inside one.
bool InAnsweringWait();

// Marks a wait of this thread while it lives, however it ends: the waits
// here take one, and so does a modal loop of the system's (a message box).
class CWaitMark {
public:
    CWaitMark();
    ~CWaitMark();
    CWaitMark(const CWaitMark&) = delete;
    CWaitMark& operator=(const CWaitMark&) = delete;
};

// The waits, all of them here: what can be waited on with the messages (a
// thread, an event) by WaitAnswering; work with no bounded form by
// RunAnswering; what can only be looked at (a socket, by select) by
// LookAnswering; a pause for the messages alone by AnswerMessages. Every
// wait of the window thread is one of these (the connection, the TLS
// handshake, a proxy's login rounds and the proxy lookup included), and the
// limit each takes is the one its caller was given, counted from its call.

// Waits for handle for at most limitMs (INFINITE: no bound) while answering.
WaitEnd WaitAnswering(HANDLE handle, uint32_t limitMs);

// Looks, for at most sliceMs at a time, until look(ms), which looks for at
// most ms, says that what it looks for is there (WAIT_END_DONE) or limitMs
// has passed; the thread answers its messages between the looks.
WaitEnd LookAnswering(uint32_t limitMs, uint32_t sliceMs, const std::function<bool(uint32_t ms)>& look);

// Waits at most limitMs for a message, dispatches every message there is,
// and returns; false when the window was closed (only without a handler).
bool AnswerMessages(uint32_t limitMs);

// Work for a thread of its own, counted by references: the one who made it
// holds one, the thread another while it runs; the last to let go deletes it.
class CBackgroundWork {
public:
    CBackgroundWork() : references_(1) {}
    CBackgroundWork(const CBackgroundWork&) = delete;
    CBackgroundWork& operator=(const CBackgroundWork&) = delete;

    virtual void Run() = 0;
    void AddReference() { InterlockedIncrement(&references_); }
    void Release() {
        if (InterlockedDecrement(&references_) == 0)
            delete this;
    }

protected:
    virtual ~CBackgroundWork() {}

private:
    volatile LONG references_;
};

// Runs work on a thread of its own and waits for it at most limitMs while
// answering. When the thread cannot be made the work runs here, unbounded.
// Its results may be read only when the wait ends with WAIT_END_DONE; the
// caller's reference is released by the caller either way.
WaitEnd RunAnswering(CBackgroundWork* work, uint32_t limitMs);
