#pragma once

// Every code the user can see, in one table: the connection's (0 to 8,
// thrown as EHttpException), the download's while it runs (9 to 18 and 20,
// carried by WM_HTTPGET_FAILED; 15 also when a download cannot be made),
// the sequence's (19, 100, 101), the codes of a download that cannot start
// (EHttpGetException, numbered apart as "start 0" to "start 3"), the
// version information that cannot be read back and the main program's
// start failure, each with its text, the box that shows it and what it
// counts as (an unreachable server for offline start, a failure that the
// next route may mend, an end of a proxy's login): the sequence and the
// routes read those from here. docs/codes.md has a row for each, which a
// test checks, and a test finds every text that can reach a box here. A
// new code is a constant and a row here, and the place that raises it.
// Plain C++.

#include <cstddef>
#include <cstdint>

enum {
    HTTP_ERR_STARTUP = 0,
    HTTP_ERR_NOT_STARTED = 1,
    HTTP_ERR_PORT = 2,
    HTTP_ERR_SERVER_NAME = 3,
    HTTP_ERR_SOCKET = 4,
    HTTP_ERR_RESOLVE = 5,
    HTTP_ERR_CONNECT = 6,
    HTTP_ERR_ALREADY = 7,
    HTTP_ERR_NOT_CONNECTED = 8,
    HTTP_ERR_RECEIVE = 9,
    HTTP_ERR_STATUS = 10,
    HTTP_ERR_ENDED_EARLY = 11,
    HTTP_ERR_BAD_HEADER = 12,
    HTTP_ERR_DECODE = 13,
    HTTP_ERR_WRITE = 14,
    HTTP_ERR_NO_MEMORY = 15,
    HTTP_ERR_TOO_LARGE = 16,
    HTTP_ERR_UNEXPECTED = 17,
    HTTP_ERR_STALLED = 18,
    UPDATE_START_FAILED = 19,        // the shell would not start the verified update program
    HTTP_ERR_PROXY_AUTH = 20,        // a proxy asked for a login the updater could not give (407)
    HTTP_ERR_TLS = 21,               // no secure connection could be made (the TLS handshake failed)
    HTTP_ERR_CERTIFICATE = 22,       // the server's certificate is not trusted for the configured name
    UPDATE_SIZE_MISMATCH = 100,      // the update's size is not the announced one
    UPDATE_SIGNATURE_INVALID = 101,  // the update is not signed by a pinned signer
};

// The codes of EHttpGetException, which Get throws when a download cannot
// start (numbered apart, as each component's exceptions are).
enum {
    HTTPGET_ERR_OUTPUT_FILE = 0,
    HTTPGET_ERR_REQUEST_SIZE = 1,
    HTTPGET_ERR_TARGET_NAME = 2,
    HTTPGET_ERR_WORKER = 3,  // the download's worker thread could not be made
};

// Which of the code's tables a row belongs to.
enum CodeKind {
    CODE_FAILURE,       // the numbered codes, 0 to 22, 100, 101
    CODE_START,         // a download that cannot start
    CODE_VERSION_FILE,  // the version information downloaded, and not to be read back (no number)
    CODE_MAIN_PROGRAM,  // the main program that cannot be started (no number)
};

// What a numbered code counts as, bits of CodeRow::counts.
enum CodeCounts : uint32_t {
    COUNTS_UNREACHABLE = 1,  // the server out of reach: offline start opens the product
    COUNTS_NEXT_ROUTE = 2,   // a route's failure that the next route may mend
    COUNTS_LOGIN_END = 4,    // how a proxy's refused or silent login ends the download
};

// Where the user sees a code.
enum CodeShown {
    SHOWN_EXCEPTION,  // its text, in the "Exception" box over the status window
    SHOWN_REPORT,     // "Error Code = [N]" in the failure report, then the main program
    SHOWN_EITHER,     // its text when a download cannot be made or connected; its number once it runs
};

struct CodeRow {
    CodeKind kind;
    int32_t code;
    const char* text;  // null: told by its number alone
    CodeShown shown;
    uint32_t counts;   // CodeCounts bits
};

// The table, in the order of docs/codes.md.
const CodeRow* CodeTable(size_t* count);

// The row of a code, or null.
const CodeRow* FindCode(CodeKind kind, int32_t code);

// The constant text of a numbered code; null for one without a text or
// none at all.
const char* HttpErrorText(int32_t code);
// The constant text of a code of EHttpGetException; null for any other.
const char* HttpGetErrorText(int32_t code);
// The name of where a code shows, for the table's test and the docs.
const char* CodeShownName(CodeShown shown);
// Whether a numbered code counts as what (a CodeCounts bit).
bool CodeCountsAs(int32_t code, uint32_t what);
// The names of what a row counts as ("unreachable, next route"), or "",
// for the table's test and the docs.
const char* CodeCountsText(uint32_t counts);
