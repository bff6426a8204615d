#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "PatcherSettings.h"
#include "PatcherVersion.h"
#include "app/ProcessGuard.h"
#include "app/UpdateSequence.h"
#include "core/Log.h"
#include "core/Waiting.h"
#include "ui/StatusWindow.h"

namespace {

// Which updater this is, in one line for the support desk: its version, the
// pins it was built with (the first 16 hex digits of each) and its limits.
void LogStart() {
    char folder[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
    char pins[8 * 17] = "";
    size_t at = 0;
    for (const char* pin = SIGNER_SHA256; *pin != '\0' && at + 17 < sizeof pins;) {
        if (at > 0)
            pins[at++] = ',';
        for (int i = 0; i < 16 && pin[i] != '\0' && pin[i] != ','; ++i)
            pins[at++] = pin[i];
        pins[at] = '\0';
        const char* comma = std::strchr(pin, ',');
        pin = comma != nullptr ? comma + 1 : "";
    }
    WriteLog(LogLine("start")
                 .Text("version", PATCHER_VERSION_TEXT)
                 .Text("folder", length > 0 && length < sizeof folder ? folder : "")
                 .Text("server", UPDATE_HOST)
                 .Text("scheme", UPDATE_HTTPS ? "https" : "http")
                 .Number("port", UPDATE_PORT)
                 .Text("pins", pins)
                 .Number("stall_seconds", STALL_SECONDS)
                 .Number("connect_seconds", CONNECT_SECONDS)
                 .Number("min_rate", MIN_RATE)
                 .Number("offline_start", OFFLINE_START ? 1 : 0)
                 .Number("refuse_downgrade", REFUSE_DOWNGRADE ? 1 : 0));
}

int EndRun(const char* outcome, int exitCode) {
    LogRunEnd(outcome, exitCode);
    return exitCode;
}

// The window closed while the sequence waited on the network: the run ends
// as when it is closed anywhere else. What still runs (a resolution, a
// proxy lookup) holds its own data and touches nothing that goes.
void EndClosedDuringWait(int exitStatus) { std::exit(EndRun("window_closed", exitStatus)); }

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    RestrictDllSearchToSystem();
    if (LOG_ENABLED)
        OpenLog(PATCHER_PRODUCT_NAME);
    LogStart();
    // A second updater in the same folder (a double double-click) would
    // fight the first over its files: it leaves at once and does nothing.
    if (!TakeFolderLock())
        return EndRun("folder_in_use", 0);
    PrepareSequence();

    g_phase = PHASE_IDLE;
    SetSequenceMessageHandler(HandleSequenceMessage);
    SetClosedDuringWaitHandler(EndClosedDuringWait);
    RegisterPatcherClass(instance);
    if (!CreatePatcherWindow(instance, showCommand))
        return EndRun("no_window", 0);
    g_serverVersion = 0;
    g_updateSize = 0;
    g_receivedBytes = 0;

    // The whole start of the sequence runs inside this call, before the loop.
    SendMessageA(g_hWnd, WM_PATCHER_START, 0, 0);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return EndRun("window_closed", static_cast<int>(message.wParam));
}
