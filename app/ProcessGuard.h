#pragma once

// What the updater does before anything else, so that nothing in its folder
// can take it over and no second updater works on the same files.

// Lets DLLs load from the system folder only, first thing in WinMain.
void RestrictDllSearchToSystem();

// Takes the lock of the current folder: a named mutex in the session's
// namespace, named after the folder itself (its volume and file number), so
// that every name of one folder finds the same lock. False when another
// updater holds it; the lock is held until the process ends.
bool TakeFolderLock();
