#pragma once

#include <windows.h>

// Where the painting puts the text and the bar now, in client coordinates
// and within the client area; false when the phase shows none. For the
// accessible object, which reports these places in screen coordinates.
bool StatusTextRect(RECT* out);
bool StatusBarRect(RECT* out);
