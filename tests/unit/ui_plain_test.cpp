// The status window's plain parts: the bar's edge and percentage, and the
// window's texts.
// Built under Wine and natively, with the sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "ui/BarWidth.h"
#include "ui/StatusPhase.h"
#include "ui/StatusText.h"

TEST(BarWidth, RightEdges) {
    const struct {
        int32_t received, expected, edge;
    } cases[] = {
        {0, 100, 0},      {1, 100, 1},          {2, 100, 3},     {50, 100, 89},      {100, 100, 179},
        {150, 100, 269},  {0, 0, 0},            {5, 0, 0},       {-5, 0, 0},         {1, 3, 59},
        {1000, 2000, 89}, {INT32_MAX, 1, INT32_MAX}, {2000000, 2000000, 179},
        {INT32_MIN, 1, INT32_MIN}, {16777216, -1, INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.edge, BarRightEdge(c.received, c.expected)) << c.received << " of " << c.expected;
}

// The bar's percentage for a screen reader: the same numbers as the edge,
// whole percents truncated, held to 0 to 100 as a progress bar holds its
// position in its range.
TEST(BarWidth, Percentages) {
    const struct {
        int32_t received, expected, percent;
    } cases[] = {
        {0, 100, 0},     {1, 100, 1},         {2, 100, 2},      {50, 100, 50},    {99, 100, 99},
        {100, 100, 100}, {150, 100, 100},     {0, 0, 0},        {5, 0, 0},        {-5, 100, 0},
        {5, -100, 0},    {1, 3, 33},          {2, 3, 66},       {999999, 1000000, 99},
        {INT32_MAX, INT32_MAX, 100},          {INT32_MAX - 1, INT32_MAX, 99}, {INT32_MAX, 1, 100},
        {21474836, INT32_MAX, 0},             {21474837, INT32_MAX, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.percent, BarPercent(c.received, c.expected)) << c.received << " of " << c.expected;
}

TEST(StatusText, EachPhase) {
    const struct {
        int32_t phase, version;
        const char* text;
    } cases[] = {
        {PHASE_IDLE, 7, ""},
        {PHASE_CHECKING, 7, "Stoneleaf is checking for updates..."},
        {PHASE_DOWNLOADING, 7, "Downloading Version 7"},
        {PHASE_DOWNLOADING, -12, "Downloading Version -12"},
        {PHASE_DOWNLOADING, INT32_MIN, "Downloading Version -2147483648"},
    };
    for (const auto& c : cases) {
        char text[64];
        std::memset(text, 'X', sizeof text);  // what the buffer held before
        FormatStatusText(c.phase, c.version, text, sizeof text);
        EXPECT_STREQ(c.text, text);
    }
    char value[8];
    FormatBarValue(45, value, sizeof value);
    EXPECT_STREQ("45%", value);
    FormatBarValue(100, value, sizeof value);
    EXPECT_STREQ("100%", value);
    // Buffers of no room and of room for the terminator alone.
    char none[1] = {'X'};
    FormatStatusText(PHASE_IDLE, 7, none, 0);
    FormatStatusText(PHASE_CHECKING, 7, none, 0);
    EXPECT_EQ('X', none[0]) << "nothing written into no room";
    char one[1] = {'X'};
    FormatStatusText(PHASE_CHECKING, 7, one, 1);
    EXPECT_STREQ("", one);
    one[0] = 'X';
    FormatBarValue(45, one, 1);
    EXPECT_STREQ("", one);
}
