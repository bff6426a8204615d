// A sample update program for the demonstration. A real installer would
// replace the product's files; this one records the version it installs in
// "sl.ver" and then starts the main program, as an installer would at its end.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#ifndef SAMPLE_VERSION
#define SAMPLE_VERSION 2
#endif

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    FILE* f = std::fopen("sl.ver", "wb");
    if (f != nullptr) {
        std::fprintf(f, "<localversion>%d</localversion>\r\n", SAMPLE_VERSION);
        std::fclose(f);
    }
    ShellExecuteA(nullptr, "", "StoneleafMgr.exe", "_LINKED_", nullptr, SW_SHOWNORMAL);
    return 0;
}
