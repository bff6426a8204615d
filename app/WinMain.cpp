#include <windows.h>

#include "app/ProcessGuard.h"
#include "app/StatusModel.h"
#include "app/StatusWindow.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    RestrictDllSearchToSystem();
    // A second updater in the same folder (a double double-click) would
    // fight the first over its files: it leaves at once and does nothing.
    if (!TakeFolderLock())
        return 0;

    g_phase = PHASE_IDLE;
    RegisterPatcherClass(instance);
    if (!CreatePatcherWindow(instance, showCommand))
        return 0;
    g_localVersion = 0;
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
    return static_cast<int>(message.wParam);
}
