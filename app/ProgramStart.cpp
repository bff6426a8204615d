#include "app/ProgramStart.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>

#include "core/Log.h"

namespace {

// A program that could not even be given its full path.
ProgramStart NotStarted(const char* name, const char* reason) {
    WriteLog(LogLine("program")
                 .Text("name", name)
                 .Text("result", ProgramStartName(PROGRAM_NOT_STARTED))
                 .Text("error", reason));
    return PROGRAM_NOT_STARTED;
}

}  // namespace

ProgramStart StartProgram(const char* name, const char* parameters) {
    char folder[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder)
        return NotStarted(name, "no current folder");
    const char* separator = folder[length - 1] == '\\' ? "" : "\\";  // a drive's root ends in one
    char path[MAX_PATH];
    const int n = std::snprintf(path, sizeof path, "%s%s%s", folder, separator, name);
    if (n < 0 || n >= static_cast<int>(sizeof path))
        return NotStarted(name, "path too long");
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof info;
    // Done before the process ends; the shell shows no box of its own, the
    // sequence tells what failed.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = "";  // the default verb
    info.lpFile = path;
    info.lpParameters = parameters;
    info.nShow = SW_SHOWNORMAL;
    SetLastError(0);
    const bool started = ShellExecuteExA(&info) != 0;
    const DWORD error = GetLastError();
    const ProgramStart result = ClassifyProgramStart(started, error);
    WriteLog(LogLine("program")
                 .Text("path", path)
                 .Text("parameters", parameters != nullptr ? parameters : "")
                 .Number("shell_result", started ? 1 : 0)
                 .Number("error", started ? 0 : error)
                 .Number("instance", static_cast<int64_t>(reinterpret_cast<INT_PTR>(info.hInstApp)))
                 .Text("result", ProgramStartName(result)));
    return result;
}

