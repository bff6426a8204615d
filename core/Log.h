#pragma once

// The updater's log, for the support desk: one file per user,
// %LOCALAPPDATA%\<product>\Patcher\patcher.log, one event a line
// (core/LogLine.h). Every run appends to it; a file past LOG_ROTATE_BYTES at
// the start of a run becomes patcher.log.1, replacing the one before. Each
// line is one write on a handle that appends, so two updaters (of two
// product folders) can write at once without mixing their lines.
//
// Lines are written on the window thread only: the download's worker hands
// what it knows to the window with its last notification.
//
// The log is never in the way: when its folder cannot be made or its file
// not written, nothing else changes, and no call here fails or throws.

#include <windows.h>

#include <cstddef>

#include "core/LogLine.h"

enum { LOG_ROTATE_BYTES = 256 * 1024 };

// Finds, makes and opens the log, rotating it first; once, before the first
// line. productName names the folder under the local application data.
void OpenLog(const char* productName);

// A line of the event, stamped with the time now and this process's id.
CLogLine LogLine(const char* event);

// Appends the line; nothing when the log is not open.
void WriteLog(const CLogLine& line);

// A time of Windows (UTC) in the log's form.
void FormatLogTime(const FILETIME& utc, char* out, size_t capacity);
