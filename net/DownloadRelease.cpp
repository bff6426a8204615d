/*
 * Deletes a released download at once when its worker has ended, and otherwise parks it in a list
 * swept every 10 ms or so by a thread timer that lasts only as long as the list has entries.
 */
#include "net/DownloadRelease.h"

#include <windows.h>

#include <vector>

#include "net/HttpGet.h"

namespace {

// Downloads released while their worker was still running.
std::vector<CHttpGet*> g_pendingRelease;
UINT_PTR g_reaperTimer = 0;

void CALLBACK ReapEndedDownloads(HWND, UINT, UINT_PTR, DWORD) {
    for (size_t i = 0; i < g_pendingRelease.size();) {
        CHttpGet* download = g_pendingRelease[i];
        if (download->receiverThread->HasEnded()) {
            delete download;
            // Erasing moves the next entry to index i, so i advances only past entries that stay.
            g_pendingRelease.erase(g_pendingRelease.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    if (g_pendingRelease.empty() && g_reaperTimer != 0) {
        KillTimer(nullptr, g_reaperTimer);
        g_reaperTimer = 0;
    }
}

}  // namespace

void ReleaseDownload(CHttpGet* download) {
    if (download == nullptr)
        return;
    if (download->receiverThread == nullptr || download->receiverThread->HasEnded()) {
        delete download;
        return;
    }
    g_pendingRelease.push_back(download);
    if (g_reaperTimer == 0)
        g_reaperTimer = SetTimer(nullptr, 0, 10, &ReapEndedDownloads);
}
