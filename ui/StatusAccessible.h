#pragma once

// The status window's client area as assistive technology sees it: an
// accessible object whose children are the text being painted and, in the
// download phase, the progress bar. Everything else about the window (its
// frame, title, focus, parent) is the system's standard object's.

#include <windows.h>

// The children's identifiers, in the events and in the object's answers.
enum {
    STATUS_CHILD_TEXT = 1,
    STATUS_CHILD_BAR = 2,
};

// Answers WM_GETOBJECT for the client area. False for any other object, or
// when the accessibility library cannot be used: the default handling then
// answers, with the standard object.
bool AnswerGetObject(HWND window, WPARAM flags, LPARAM objectId, LRESULT* result);

// The window is being destroyed: an object a client still holds answers no
// more, and lets go of the window.
void DisconnectStatusAccessible();
