// The network's plain parts: the download's time rules, where an https
// redirect leads, and the server's URL.
// Built under Wine and natively, with the sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "net/Redirect.h"
#include "net/StallClock.h"
#include "net/Url.h"

// The clock of a download's time rules: each row feeds blocks at times and
// says when the rules fail and how long the next wait may last.
TEST(StallClock, RulesAndWaits) {
    struct Block {
        // Times are readings of the same clock as startMs, not offsets from it, so the row across
        // the wrap adds its 5000 to the start itself.
        uint32_t atMs, bytes;
    };
    // The loop below gives each row a limit of 10000 ms. The window opens at Start and moves on
    // only when 1024 bytes have gathered: 600 at 3000 and 424 at 6000 make 1 KiB, so the window
    // then runs from 6000 to 16000 and 1000 ms are left at 15000. With 1023 bytes it stays where
    // it was and the rule fails at 10000.
    const struct {
        const char* name;
        // In the wrap row the start lies 4096 ms before 2^32, so the block comes at reading 904
        // and the question at 9904. The window ends at 10904, and the 1000 ms left come out right
        // only when times are compared by their unsigned difference.
        uint32_t startMs;  // a clock that may wrap
        // When true, the limit covers the response from its start and blocks do not extend it:
        // after the block at 2000 the wait at 9000 is 1000 ms, where a moving window would leave
        // 3000.
        bool whole;
        // Bytes a second, 0 for no such rule. What has come lasts bytes / minRate seconds: 30720
        // at 2048 last to 15000, so 3000 ms are left at 12000 and 15001 is late. The rule waits
        // for one limit to pass: 2048 bytes would last only to 1000, yet at 9500 nothing has
        // failed.
        uint32_t minRate;
        std::vector<Block> blocks;
        uint32_t askMs;    // then, at this time
        bool failed;
        // The nearest end among the rules that apply. A block of 1 KiB or more at 9000 moves the
        // window's end to 19000, so 7000 ms remain at 12000, but a rate due at 15000 cuts that to
        // 3000. A rule that has run out gives 1, as 0 is kept for no bound.
        uint32_t waitMs;   // the next wait's bound
    } cases[] = {
        {"nothing yet", 0, false, 0, {}, 4000, false, 6000},
        {"nothing in the limit", 0, false, 0, {}, 10000, true, 1},
        {"less than 1 KiB in the limit", 0, false, 0, {{5000, 1023}}, 10000, true, 1},
        {"1 KiB restarts the window", 0, false, 0, {{5000, 1024}}, 14000, false, 1000},
        {"1 KiB in two blocks", 0, false, 0, {{3000, 600}, {6000, 424}}, 15000, false, 1000},
        {"across the clock's wrap", 0xFFFFF000u, false, 0, {{0xFFFFF000u + 5000, 2048}}, 0xFFFFF000u + 14000, false,
         1000},
        {"whole within the limit: in time", 0, true, 0, {{2000, 4096}}, 9000, false, 1000},
        {"whole within the limit: late, though moving", 0, true, 0, {{9000, 1024}}, 10000, true, 1},
        {"the rate counts from one limit on", 0, false, 2048, {{1000, 1024}, {9000, 1024}}, 9500, false, 500},
        {"below the rate after the limit", 0, false, 2048, {{1000, 1024}, {9000, 1024}}, 10000, true, 1},
        {"at the rate, and no more", 0, false, 2048, {{5000, 10240}, {9000, 10240}}, 10000, false, 1},
        {"the rate's due time past the limit", 0, false, 2048, {{9000, 30720}}, 12000, false, 3000},
        {"the rate's due time passed", 0, false, 2048, {{9000, 30720}}, 15001, true, 1},
        {"no rate rule", 0, false, 0, {{9000, 1024}}, 12000, false, 7000},
    };
    for (const auto& c : cases) {
        CStallClock clock;
        clock.Start(c.startMs, 10000, c.whole, c.minRate);
        for (const Block& b : c.blocks) {
            // Asked before the block is handed over, so a row cannot slip a block in after its
            // rules have already failed.
            ASSERT_FALSE(clock.Failed(b.atMs)) << c.name << ": before the block at " << b.atMs;
            clock.Received(b.bytes, b.atMs);
        }
        EXPECT_EQ(c.failed, clock.Failed(c.askMs)) << c.name;
        EXPECT_EQ(c.waitMs, clock.WaitBound(c.askMs)) << c.name;
    }
    CStallClock none;
    // Only the start time is given here; the limit, the whole flag and the rate keep their
    // defaults, which switch the rules off.
    none.Start(0);
    // Half the clock's range after the start, the largest step before a signed difference would
    // turn negative.
    EXPECT_FALSE(none.Failed(1u << 31)) << "no limit, no rule";
    EXPECT_EQ(0u, none.WaitBound(5)) << "no bound";
}

// Each rule at its edge, with limits and rates of their own, which rule
// fails, and the tick the clock last heard of the download.
TEST(StallClock, EdgesOfEachRule) {
    struct Block {
        uint32_t atMs, bytes;
    };
    const struct {
        const char* name;
        uint32_t startMs, limitMs;
        bool whole;
        uint32_t minRate;
        std::vector<Block> blocks;
        uint32_t askMs;
        CStallClock::Rule rule;
        uint32_t waitMs, lastTick;
    } cases[] = {
        {"the start is the last tick", 100, 0, false, 0, {}, 100, CStallClock::RULE_NONE, 0, 100},
        {"whole: a ms before the limit from the start", 5000, 10000, true, 0, {}, 14999, CStallClock::RULE_NONE, 1,
         5000},
        {"whole: at it", 5000, 10000, true, 0, {}, 15000, CStallClock::RULE_SILENT, 1, 5000},
        {"whole: at it, moving", 5000, 10000, true, 0, {{10000, 2048}}, 15000, CStallClock::RULE_NOT_WHOLE, 1,
         10000},
        {"a block is the last tick", 0, 10000, false, 0, {{500, 1}}, 600, CStallClock::RULE_NONE, 9400, 500},
        {"a KiB, then a byte short of the next", 0, 10000, false, 0, {{1000, 1024}, {2000, 1023}}, 11000,
         CStallClock::RULE_SILENT, 1, 2000},
        {"a KiB, then the next whole", 0, 10000, false, 0, {{1000, 1024}, {2000, 1023}, {3000, 1}}, 11000,
         CStallClock::RULE_NONE, 2000, 3000},
        {"silence: a ms before", 0, 10000, false, 0, {}, 9999, CStallClock::RULE_NONE, 1, 0},
        {"whole: a ms before, moving", 0, 10000, true, 0, {{9000, 1024}}, 9999, CStallClock::RULE_NONE, 1, 9000},
        {"the rate: a ms before the limit", 0, 10000, false, 2048, {{5000, 1024}}, 9999, CStallClock::RULE_NONE, 1,
         5000},
        {"whole: the bound within a short limit", 0, 1000, true, 0, {{1, 2000}}, 1, CStallClock::RULE_NONE, 999, 1},
        {"the rate: the bound within a short limit", 0, 1000, false, 3000, {{1, 2000}}, 1, CStallClock::RULE_NONE,
         999, 1},
        {"a byte a second over an hour", 0, 3600000, false, 1, {{3500000, 1024}}, 3600000,
         CStallClock::RULE_BELOW_MIN_RATE, 1, 3500000},
        {"the rate's due time rounded up", 0, 1000, false, 999, {{1500, 1999}}, 1500, CStallClock::RULE_NONE, 502,
         1500},
        {"the rate's due time within the limit", 0, 1000, false, 1000, {{10, 999}}, 10, CStallClock::RULE_NONE, 990,
         10},
    };
    for (const auto& c : cases) {
        CStallClock clock;
        clock.Start(c.startMs, c.limitMs, c.whole, c.minRate);
        for (const Block& b : c.blocks)
            clock.Received(b.bytes, b.atMs);
        EXPECT_EQ(c.rule, clock.FailedRule(c.askMs)) << c.name;
        EXPECT_EQ(c.rule != CStallClock::RULE_NONE, clock.Failed(c.askMs)) << c.name;
        EXPECT_EQ(c.waitMs, clock.WaitBound(c.askMs)) << c.name;
        EXPECT_EQ(c.lastTick, clock.LastTick()) << c.name;
    }
    EXPECT_STREQ("below_min_rate", CStallClock::RuleName(CStallClock::RULE_BELOW_MIN_RATE));
    CStallClock rate;
    rate.Start(0, 10000, false, 4096);
    rate.Received(30000, 10000);
    EXPECT_EQ(3000u, rate.Rate(10000)) << "bytes a second since the start";
}

// Where an https redirect leads, read against the URL that answered.
TEST(Redirect, LocationsReadAgainstTheCurrentUrl) {
    // The relative rows are resolved against this path. "next.php" replaces what follows the last
    // slash and gives /Validate/next.php; the old query is not carried over.
    const HttpsTarget current{"update.example", 443, "/Validate/getversion.php?x=1"};
    const struct {
        const char* location;
        RedirectRule rule;
        HttpsTarget next;
    } cases[] = {
        {"https://cdn.example/v/getversion.php", REDIRECT_OK, {"cdn.example", 443, "/v/getversion.php"}},
        {"HTTPS://cdn.example:8443/a?b=c#frag", REDIRECT_OK, {"cdn.example", 8443, "/a?b=c"}},
        {"https://cdn.example", REDIRECT_OK, {"cdn.example", 443, "/"}},
        {"https://cdn.example?q", REDIRECT_OK, {"cdn.example", 443, "/?q"}},
        {"//mirror.example/p", REDIRECT_OK, {"mirror.example", 443, "/p"}},
        {"/Other/path", REDIRECT_OK, {"update.example", 443, "/Other/path"}},
        {"next.php", REDIRECT_OK, {"update.example", 443, "/Validate/next.php"}},
        {"http://update.example/x", REDIRECT_NOT_HTTPS, {}},
        {"HTTP://update.example/x", REDIRECT_NOT_HTTPS, {}},
        {"ftp://update.example/x", REDIRECT_MALFORMED, {}},
        {"https://user@cdn.example/", REDIRECT_MALFORMED, {}},
        {"https://cdn.example:/", REDIRECT_MALFORMED, {}},
        {"https://cdn.example:0/", REDIRECT_MALFORMED, {}},
        {"https://cdn.example:65536/", REDIRECT_MALFORMED, {}},
        {"https://cdn.example:4x3/", REDIRECT_MALFORMED, {}},
        {"https://[::1]/", REDIRECT_MALFORMED, {}},
        {"https:///path", REDIRECT_MALFORMED, {}},
        {"https://cdn example/", REDIRECT_MALFORMED, {}},
        {"/a\r\nX: y", REDIRECT_MALFORMED, {}},
        {"", REDIRECT_MALFORMED, {}},
        {"#only", REDIRECT_MALFORMED, {}},
        {"javascript:alert(1)", REDIRECT_MALFORMED, {}},
    };
    for (const auto& c : cases) {
        HttpsTarget next;
        EXPECT_EQ(c.rule, ResolveRedirect(current, c.location, &next)) << c.location;
        if (c.rule == REDIRECT_OK) {
            EXPECT_TRUE(c.next == next) << c.location << " -> " << next.host << ":" << next.port << next.path;
        }
    }
    for (const int32_t status : {301, 302, 303, 307, 308})
        EXPECT_TRUE(IsRedirectStatus(status)) << status;
    // 304 and the other 3xx codes here are not followed, so testing for the range 300 to 399 would
    // be wrong.
    for (const int32_t status : {300, 304, 305, 306, 200, 404})
        EXPECT_FALSE(IsRedirectStatus(status)) << status;
}

TEST(Url, HostFieldAndUrl) {
    EXPECT_EQ("update.example", HostAndPort("update.example", 80));
    EXPECT_EQ("update.example:8080", HostAndPort("update.example", 8080));
    EXPECT_EQ("http://10.0.0.5/Validate/getversion.php", HttpUrl("10.0.0.5", 80, "/Validate/getversion.php"));
    EXPECT_EQ("http://h:47380/Updates/slu7.exe", HttpUrl("h", 47380, "/Updates/slu7.exe"));
    EXPECT_EQ("https://h/Updates/slu7.exe", HttpUrl("h", 443, "/Updates/slu7.exe", true));
    EXPECT_EQ("https://h:80/x", HttpUrl("h", 80, "/x", true));
}
