/*
 * Turns numeric failure codes into constant texts by using the code as an index, so an entry's
 * position in its table is its meaning and the order must follow the enums.
 */
#include "net/ErrorCodes.h"

namespace {

const char* const kHttpErrorTexts[] = {
    "Cannot startup WSA (Winsock API)",        // 0
    "WSA is not started",                      // 1
    "Invalid port",                            // 2
    "Invalid server name",                     // 3
    "Cannot initialize socket",                // 4
    "Cannot resolve server name",              // 5
    "Cannot connect",                          // 6
    "Already connected",                       // 7
    "Not connected",                           // 8
    "Connection failed while receiving",       // 9
    "Server answered with an error status",    // 10
    "Response ended early",                    // 11
    "Invalid response header",                 // 12
    "Cannot decode response body",             // 13
    "Cannot write the downloaded file",        // 14
    "Not enough memory to start a download",   // 15
    "Response is larger than allowed",         // 16
    "Unexpected failure while receiving",      // 17
    "Server stopped sending",                  // 18
};
// Stops a code from being added without its text, or the reverse: HTTP_ERR_LAST is 18, so 19
// entries are needed. Two swapped texts would still compile.
static_assert(sizeof kHttpErrorTexts / sizeof kHttpErrorTexts[0] == HTTP_ERR_LAST + 1, "one text per code");

const char* const kHttpGetErrorTexts[] = {
    "Cannot write inbound socket data to output file",  // 0
    "Request does not fit its buffer",                   // 1
    "Target file name is too long",                      // 2
};
static_assert(sizeof kHttpGetErrorTexts / sizeof kHttpGetErrorTexts[0] == HTTPGET_ERR_LAST + 1, "one text per code");

}  // namespace

const char* HttpErrorText(int32_t code) {
    // Code 20 lies past the table's end, so it is answered before the range check; 19 falls
    // through and gives null.
    if (code == HTTP_ERR_PROXY_AUTH)
        return "The proxy requires authentication";
    return code >= 0 && code <= HTTP_ERR_LAST ? kHttpErrorTexts[code] : nullptr;
}

const char* HttpGetErrorText(int32_t code) {
    // Both bounds matter because the code is signed: -1 and 3 give null, 0 to 2 a text.
    return code >= 0 && code <= HTTPGET_ERR_LAST ? kHttpGetErrorTexts[code] : nullptr;
}
