/*
 * Walks the current folder once, deletes each file whose name ClassifyFolderEntry marks as a
 * leftover and counts the successes.
 */
#include "app/Leftovers.h"

#include <windows.h>

#include "app/FolderEntries.h"
#include "core/FreshFile.h"

int RemoveLeftovers() {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA("*", &entry);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    int removed = 0;
    do {
        // A folder stays, even one named slu5.exe.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ClassifyFolderEntry(entry.cFileName) != ENTRY_KEEP)
            removed += RemoveFileEntry(entry.cFileName) ? 1 : 0;
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return removed;
}
