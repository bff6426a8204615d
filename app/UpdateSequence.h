#pragma once

#include <windows.h>

#include <cstdint>

class CHttpGet;

enum {
    DOWNLOAD_VERSION_INFO = 1,
    DOWNLOAD_UPDATE = 2,
    UPDATE_SIZE_MISMATCH = 100,
    UPDATE_SIGNATURE_INVALID = 101,
};

// The start message and the three download notifications, on the window thread.
void HandleSequenceMessage(UINT message, WPARAM wParam, LPARAM lParam);

void ReadLocalVersion();
void RequestVersionInfo();
void ParseVersionInfo();
void RequestUpdate();
void OnDownloadComplete(int32_t kind, const char* fileName);
void OnDownloadProgress(CHttpGet* download, int32_t blockLength);
[[noreturn]] void ReportUpdateFailure(int32_t code);
[[noreturn]] void LaunchMainProgram();

// The failure report's text for a code.
void FormatFailureReport(int32_t code, char* out, size_t capacity);
