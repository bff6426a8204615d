#pragma once

// The sweep of the current folder at the start of a run: what earlier runs
// left there (app/FolderEntries.h tells it apart from the product's files).

// Removes the files of downloads that were cut off (the process killed,
// the machine off) and the update programs of earlier updates, one per
// release otherwise. One that runs cannot be removed, and stays. Returns
// how many it removed.
int RemoveLeftovers();
