#include "core/Codes.h"

namespace {

const CodeRow kRows[] = {
    {CODE_FAILURE, HTTP_ERR_STARTUP, "Cannot startup WSA (Winsock API)", SHOWN_EXCEPTION, COUNTS_UNREACHABLE},
    {CODE_FAILURE, HTTP_ERR_NOT_STARTED, "WSA is not started", SHOWN_EITHER, 0},
    {CODE_FAILURE, HTTP_ERR_PORT, "Invalid port", SHOWN_EXCEPTION, 0},
    {CODE_FAILURE, HTTP_ERR_SERVER_NAME, "Invalid server name", SHOWN_EXCEPTION, 0},
    {CODE_FAILURE, HTTP_ERR_SOCKET, "Cannot initialize socket", SHOWN_EXCEPTION, COUNTS_UNREACHABLE},
    {CODE_FAILURE, HTTP_ERR_RESOLVE, "Cannot resolve server name", SHOWN_EXCEPTION, COUNTS_UNREACHABLE | COUNTS_NEXT_ROUTE},
    {CODE_FAILURE, HTTP_ERR_CONNECT, "Cannot connect", SHOWN_EXCEPTION, COUNTS_UNREACHABLE | COUNTS_NEXT_ROUTE},
    {CODE_FAILURE, HTTP_ERR_ALREADY, "Already connected", SHOWN_EXCEPTION, 0},
    {CODE_FAILURE, HTTP_ERR_NOT_CONNECTED, "Not connected", SHOWN_EITHER, 0},
    {CODE_FAILURE, HTTP_ERR_RECEIVE, "Connection failed while receiving", SHOWN_REPORT, 0},
    {CODE_FAILURE, HTTP_ERR_STATUS, "Server answered with an error status", SHOWN_REPORT, 0},
    {CODE_FAILURE, HTTP_ERR_ENDED_EARLY, "Response ended early", SHOWN_REPORT, 0},
    {CODE_FAILURE, HTTP_ERR_BAD_HEADER, "Invalid response header", SHOWN_REPORT, 0},
    {CODE_FAILURE, HTTP_ERR_DECODE, "Cannot decode response body", SHOWN_REPORT, 0},
    {CODE_FAILURE, HTTP_ERR_WRITE, "Cannot write the downloaded file", SHOWN_REPORT, 0},
    {CODE_FAILURE, HTTP_ERR_NO_MEMORY, "Not enough memory to start a download", SHOWN_EITHER, 0},
    {CODE_FAILURE, HTTP_ERR_TOO_LARGE, "Response is larger than allowed", SHOWN_REPORT, 0},
    {CODE_FAILURE, HTTP_ERR_UNEXPECTED, "Unexpected failure while receiving", SHOWN_REPORT, 0},
    {CODE_FAILURE, HTTP_ERR_STALLED, "Server stopped sending", SHOWN_REPORT, COUNTS_LOGIN_END},
    {CODE_FAILURE, UPDATE_START_FAILED, "Cannot start the update program", SHOWN_REPORT, 0},
    {CODE_FAILURE, HTTP_ERR_PROXY_AUTH, "The proxy requires authentication", SHOWN_REPORT, COUNTS_LOGIN_END},
    {CODE_FAILURE, HTTP_ERR_TLS, "Cannot make a secure connection", SHOWN_EXCEPTION, COUNTS_UNREACHABLE},
    {CODE_FAILURE, HTTP_ERR_CERTIFICATE, "The server's certificate is not trusted", SHOWN_EXCEPTION, COUNTS_UNREACHABLE},
    {CODE_FAILURE, UPDATE_SIZE_MISMATCH, nullptr, SHOWN_REPORT, 0},
    {CODE_FAILURE, UPDATE_SIGNATURE_INVALID, nullptr, SHOWN_REPORT, 0},
    {CODE_START, HTTPGET_ERR_OUTPUT_FILE, "Cannot write inbound socket data to output file", SHOWN_EXCEPTION, 0},
    {CODE_START, HTTPGET_ERR_REQUEST_SIZE, "Request does not fit its buffer", SHOWN_EXCEPTION, 0},
    {CODE_START, HTTPGET_ERR_TARGET_NAME, "Target file name is too long", SHOWN_EXCEPTION, 0},
    {CODE_START, HTTPGET_ERR_WORKER, "Cannot create the worker thread", SHOWN_EXCEPTION, 0},
    {CODE_VERSION_FILE, 0, "Cannot read the downloaded version information", SHOWN_EXCEPTION, 0},
    {CODE_MAIN_PROGRAM, 0, "Cannot start StoneleafMgr.exe", SHOWN_EXCEPTION, 0},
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

bool CodeCountsAs(int32_t code, uint32_t what) {
    const CodeRow* row = FindCode(CODE_FAILURE, code);
    return row != nullptr && (row->counts & what) != 0;
}

const char* CodeCountsText(uint32_t counts) {
    switch (counts) {
    case 0: return "";
    case COUNTS_UNREACHABLE: return "unreachable";
    case COUNTS_UNREACHABLE | COUNTS_NEXT_ROUTE: return "unreachable, next route";
    case COUNTS_LOGIN_END: return "login end";
    }
    return "other";
}
