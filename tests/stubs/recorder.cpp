// Stands in for the main program and for update programs: appends one line
// with its name, command line, current directory and a clock reading to
// "started.log" in the directory given by STONELEAF_STUB_LOG_DIR (or the
// current directory), then exits.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, sizeof module);
    const char* name = std::strrchr(module, '\\');
    name = name ? name + 1 : module;
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    char logPath[MAX_PATH * 2];
    const char* dir = std::getenv("STONELEAF_STUB_LOG_DIR");
    std::snprintf(logPath, sizeof logPath, "%s%sstarted.log", dir ? dir : "", dir ? "\\" : "");
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    FILE* log = std::fopen(logPath, "ab");
    if (log != nullptr) {
        std::fprintf(log, "%s\t%s\t%s\t%llu\n", name, commandLine, cwd, ticks);
        std::fclose(log);
    }
    return 0;
}
