#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "PatcherSettings.h"
#include "PatcherVersion.h"
#include "app/ProcessGuard.h"
#include "app/UpdateSequence.h"
#include "core/Log.h"
#include "core/Waiting.h"
#include "proxy/SystemProxy.h"
#include "policy/PolicyRegistry.h"
#include "policy/PolicyRules.h"
#include "ui/StatusWindow.h"

namespace {

// Which updater this is, in one line for the support desk: its version, the
// pins it was built with (the first 16 hex digits of each), its server and
// limits as the run goes by them, and which of those a policy gave.
void LogStart(const RunSettings& settings) {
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
                 .Text("server", settings.host.c_str())
                 .Text("scheme", UPDATE_HTTPS ? "https" : "http")
                 .Number("port", settings.port)
                 .Text("pins", pins)
                 .Number("stall_seconds", settings.stallSeconds)
                 .Number("connect_seconds", settings.connectSeconds)
                 .Number("min_rate", settings.minRate)
                 .Number("offline_start", settings.offlineStart ? 1 : 0)
                 .Number("refuse_downgrade", settings.refuseDowngrade ? 1 : 0)
                 .Number("updates_disabled", settings.updatesDisabled ? 1 : 0)
                 .Text("policy", PolicyNamesText(settings.fromPolicy).c_str()));
}

// What the policy held: a line per value read, taken or ignored and why,
// and a key that is there but could not be read.
void LogPolicy(const PolicyRead& read, const std::vector<PolicyNote>& notes) {
    for (const PolicyWhere where : {POLICY_MACHINE, POLICY_USER}) {
        const uint32_t error = where == POLICY_MACHINE ? read.machineError : read.userError;
        if (error != 0 && error != ERROR_FILE_NOT_FOUND)
            WriteLog(LogLine("policy_key").Text("from", PolicyWhereName(where)).Number("error", error));
    }
    for (const PolicyNote& note : notes)
        WriteLog(LogLine("policy")
                     .Text("name", PolicyValueName(note.name))
                     .Text("from", PolicyWhereName(note.where))
                     .Text("value", note.value.c_str())
                     .Text("result", note.result));
}

int EndRun(const char* outcome, int exitCode) {
    LogRunEnd(outcome, exitCode);
    return exitCode;
}

// The window closed while the sequence waited on the network: the run ends
// as when it is closed anywhere else. What still runs (a resolution, a
// proxy lookup) holds its own data and touches nothing that goes.
void EndClosedDuringWait(int exitStatus) {
    LogUnfinishedProxyLookup();
    std::exit(EndRun("window_closed", exitStatus));
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    RestrictDllSearchToSystem();
    if (LOG_ENABLED)
        OpenLog(PATCHER_PRODUCT_NAME);
    // The administrator's policy, read once: the run goes by it.
    const PolicyRead policy = ReadPolicy(PolicyKeyPath(PATCHER_COMPANY_NAME, PATCHER_PRODUCT_NAME));
    std::vector<PolicyNote> notes;
    const RunSettings settings = ApplyPolicy(BuildSettings(), policy.values, &notes);
    LogStart(settings);
    LogPolicy(policy, notes);
    // A second updater in the same folder (a double double-click) would
    // fight the first over its files: it leaves at once and does nothing.
    if (!TakeFolderLock())
        return EndRun("folder_in_use", 0);
    PrepareSequence(settings);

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
