#pragma once

// The names that the updater makes in its folder, told apart from the
// product's own files: what an earlier run may have left behind. Plain C++.

enum FolderEntry {
    ENTRY_KEEP,               // not the updater's, or verinfo.cfg, which stays
    ENTRY_DOWNLOAD_LEFTOVER,  // a download's raw or part file, or a file made to replace one
    ENTRY_OLD_UPDATE,         // an update program "slu<N>.exe" of an earlier run
};

// Names are compared as Windows compares them, without regard to case.
FolderEntry ClassifyFolderEntry(const char* name);
