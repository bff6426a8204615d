#include "app/FolderEntries.h"

#include <cctype>

namespace {

// Takes the literal word at *p, ignoring case.
bool Take(const char** p, const char* word) {
    const char* at = *p;
    for (; *word != '\0'; ++word, ++at)
        if (std::tolower(static_cast<unsigned char>(*at)) != *word)
            return false;
    *p = at;
    return true;
}

bool TakeDigits(const char** p) {
    const char* at = *p;
    while (std::isdigit(static_cast<unsigned char>(*at)))
        ++at;
    if (at == *p)
        return false;
    *p = at;
    return true;
}

// "slu" ["-"] digits ".exe": the names that "slu%d.exe" makes.
bool TakeUpdateName(const char** p) {
    const char* at = *p;
    if (!Take(&at, "slu"))
        return false;
    Take(&at, "-");
    if (!TakeDigits(&at) || !Take(&at, ".exe"))
        return false;
    *p = at;
    return true;
}

// "." digits ".new": the file made beside a name to replace what lay there.
bool TakeReplacement(const char** p) {
    const char* at = *p;
    if (!Take(&at, ".") || !TakeDigits(&at) || !Take(&at, ".new"))
        return false;
    *p = at;
    return true;
}

}  // namespace

FolderEntry ClassifyFolderEntry(const char* name) {
    const char* p = name;
    const bool update = TakeUpdateName(&p);
    if (!update && !Take(&p, "verinfo.cfg"))
        return ENTRY_KEEP;
    if (*p == '\0')
        return update ? ENTRY_OLD_UPDATE : ENTRY_KEEP;
    // A working file takes ".<digit>" before its ending where a folder
    // held the plain name.
    const char* numbered = p;
    if (Take(&numbered, ".") && TakeDigits(&numbered) && (Take(&numbered, ".tmp") || Take(&numbered, ".part")))
        p = numbered;
    else if (!Take(&p, ".tmp"))
        Take(&p, ".part");
    if (*p == '\0')
        return ENTRY_DOWNLOAD_LEFTOVER;
    if (TakeReplacement(&p) && *p == '\0')
        return ENTRY_DOWNLOAD_LEFTOVER;
    return ENTRY_KEEP;
}
