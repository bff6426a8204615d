/*
 * Holds the table of user-visible codes and the lookups over it. A row is found by its kind and
 * number together, through one linear search that the two text functions share, each with its kind
 * fixed. The table is constant and lives as long as the program, so the returned rows and texts
 * are never freed and can be read from any thread.
 */
#include "core/Codes.h"

namespace {

// The kind is part of the key because numbers repeat: 0 stands in a CODE_FAILURE, a CODE_START and
// the CODE_MAIN_PROGRAM row. A pair must stay unique, since a search stops at its first match. A
// null text marks a code that is told by its number alone.
const CodeRow kRows[] = {
    {CODE_FAILURE, HTTP_ERR_STARTUP, "Cannot startup WSA (Winsock API)", SHOWN_EXCEPTION},
    {CODE_FAILURE, HTTP_ERR_NOT_STARTED, "WSA is not started", SHOWN_EITHER},
    {CODE_FAILURE, HTTP_ERR_PORT, "Invalid port", SHOWN_EXCEPTION},
    {CODE_FAILURE, HTTP_ERR_SERVER_NAME, "Invalid server name", SHOWN_EXCEPTION},
    {CODE_FAILURE, HTTP_ERR_SOCKET, "Cannot initialize socket", SHOWN_EXCEPTION},
    {CODE_FAILURE, HTTP_ERR_RESOLVE, "Cannot resolve server name", SHOWN_EXCEPTION},
    {CODE_FAILURE, HTTP_ERR_CONNECT, "Cannot connect", SHOWN_EXCEPTION},
    {CODE_FAILURE, HTTP_ERR_ALREADY, "Already connected", SHOWN_EXCEPTION},
    {CODE_FAILURE, HTTP_ERR_NOT_CONNECTED, "Not connected", SHOWN_EITHER},
    {CODE_FAILURE, HTTP_ERR_RECEIVE, "Connection failed while receiving", SHOWN_REPORT},
    {CODE_FAILURE, HTTP_ERR_STATUS, "Server answered with an error status", SHOWN_REPORT},
    {CODE_FAILURE, HTTP_ERR_ENDED_EARLY, "Response ended early", SHOWN_REPORT},
    {CODE_FAILURE, HTTP_ERR_BAD_HEADER, "Invalid response header", SHOWN_REPORT},
    {CODE_FAILURE, HTTP_ERR_DECODE, "Cannot decode response body", SHOWN_REPORT},
    {CODE_FAILURE, HTTP_ERR_WRITE, "Cannot write the downloaded file", SHOWN_REPORT},
    {CODE_FAILURE, HTTP_ERR_NO_MEMORY, "Not enough memory to start a download", SHOWN_EITHER},
    {CODE_FAILURE, HTTP_ERR_TOO_LARGE, "Response is larger than allowed", SHOWN_REPORT},
    {CODE_FAILURE, HTTP_ERR_UNEXPECTED, "Unexpected failure while receiving", SHOWN_REPORT},
    {CODE_FAILURE, HTTP_ERR_STALLED, "Server stopped sending", SHOWN_REPORT},
    {CODE_FAILURE, UPDATE_START_FAILED, "Cannot start the update program", SHOWN_REPORT},
    {CODE_FAILURE, HTTP_ERR_PROXY_AUTH, "The proxy requires authentication", SHOWN_REPORT},
    {CODE_FAILURE, HTTP_ERR_TLS, "Cannot make a secure connection", SHOWN_EXCEPTION},
    {CODE_FAILURE, HTTP_ERR_CERTIFICATE, "The server's certificate is not trusted", SHOWN_EXCEPTION},
    {CODE_FAILURE, UPDATE_SIZE_MISMATCH, nullptr, SHOWN_REPORT},
    {CODE_FAILURE, UPDATE_SIGNATURE_INVALID, nullptr, SHOWN_REPORT},
    {CODE_START, HTTPGET_ERR_OUTPUT_FILE, "Cannot write inbound socket data to output file", SHOWN_EXCEPTION},
    {CODE_START, HTTPGET_ERR_REQUEST_SIZE, "Request does not fit its buffer", SHOWN_EXCEPTION},
    {CODE_START, HTTPGET_ERR_TARGET_NAME, "Target file name is too long", SHOWN_EXCEPTION},
    {CODE_MAIN_PROGRAM, 0, "Cannot start StoneleafMgr.exe", SHOWN_EXCEPTION},
};

}  // namespace

// The count is derived from the array, so a new row needs no change here. count must not be null.
const CodeRow* CodeTable(size_t* count) {
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

const CodeRow* FindCode(CodeKind kind, int32_t code) {
    for (const CodeRow& row : kRows)
        if (row.kind == kind && row.code == code)
            return &row;
    return nullptr;
}

// Null has two meanings here: 100 has a row without a text, while 50 has no row. A caller that
// must tell them apart uses FindCode.
const char* HttpErrorText(int32_t code) {
    const CodeRow* row = FindCode(CODE_FAILURE, code);
    return row != nullptr ? row->text : nullptr;
}

// Looks among the CODE_START rows only: 1 gives "Request does not fit its buffer" here, but "WSA
// is not started" from HttpErrorText.
const char* HttpGetErrorText(int32_t code) {
    const CodeRow* row = FindCode(CODE_START, code);
    return row != nullptr ? row->text : nullptr;
}

const char* CodeShownName(CodeShown shown) {
    switch (shown) {
    case SHOWN_EXCEPTION: return "Exception";
    case SHOWN_REPORT: return "failure report";
    case SHOWN_EITHER: break;
    }
    // Reached by SHOWN_EITHER, and by a value outside the enum, so the result is never null.
    return "Exception or failure report";
}
