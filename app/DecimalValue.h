#pragma once

#include <cstdint>

// Converts a tag value as atoi and atol do: leading white space, one
// optional sign, then digits up to the first other character; no digit
// gives 0. A number outside the 32-bit signed range is clamped to its
// nearest end instead of being undefined.
int32_t ParseDecimalValue(const char* text);
