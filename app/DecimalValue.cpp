/*
 * Reads a decimal number in one pass, gathering its size in 64 bits and applying the sign last.
 */
#include "app/DecimalValue.h"

int32_t ParseDecimalValue(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // magnitude is at most 2147483648 before this step, so ten times it plus nine fits easily.
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit)
            magnitude = limit;  // clamped; the remaining digits change nothing
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}
