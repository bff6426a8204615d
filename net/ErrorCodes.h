#pragma once

// Every code that a download reports, with its constant text: one table for
// the connection (0 to 8, thrown as EHttpException), the download while it
// runs (9 to 18 and 20, carried by WM_HTTPGET_FAILED; 15 also when a download
// cannot be created) and the start of a download (EHttpGetException). The update
// sequence's own codes, 19, 100 and 101, stand beside its decisions
// (app/UpdateDecision.h). Plain C++: the response decoder uses it too.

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
    HTTP_ERR_LAST = HTTP_ERR_STALLED,
    // After the sequence's 19: a proxy asked for a login (407).
    HTTP_ERR_PROXY_AUTH = 20,
};

// The codes of EHttpGetException, which Get throws when a download cannot
// start (numbered apart, as each component's exceptions are).
enum {
    HTTPGET_ERR_OUTPUT_FILE = 0,
    HTTPGET_ERR_REQUEST_SIZE = 1,
    HTTPGET_ERR_TARGET_NAME = 2,
    HTTPGET_ERR_LAST = HTTPGET_ERR_TARGET_NAME,
};

// The constant text of a code of the first table or of 20; null for any other.
const char* HttpErrorText(int32_t code);
// The constant text of a code of EHttpGetException; null for any other.
const char* HttpGetErrorText(int32_t code);
