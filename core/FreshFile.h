#pragma once

#include <windows.h>

// The files that the updater makes in its folder, where anyone who can write
// there may have planted a file or a link under the same name. A name is
// never opened through what is there: a new file of the updater's own is
// made under another name and renamed over it, which replaces a file or a
// link (never what the link points to). A plain delete would not do under
// Wine, which deletes the target of a link.

// Creates path as a new, empty file of the updater's own, open with access
// (DELETE is added) and share. INVALID_HANDLE_VALUE when it cannot: a
// folder or an open file of that name, no right to write. A name that is
// taken can only be replaced in the current folder: path is a plain name.
HANDLE CreateFreshFile(const char* path, DWORD access, DWORD share);

// Removes what path names, a file or a link, never what a link points to.
// True when the name is free afterwards; false when it is held (a folder, a
// program that runs, no right).
bool RemoveFileEntry(const char* path);

// Marks a file open with DELETE access for deletion when its last handle
// closes (remove true), or takes the mark back.
bool MarkForDeletion(HANDLE file, bool remove);
