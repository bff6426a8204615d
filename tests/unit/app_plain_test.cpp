// The sequence's plain parts: value conversion, the names of earlier runs'
// leftovers, and the decisions after a download, a start and a failed
// route.
// Built under Wine and natively, with the sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "app/DecimalValue.h"
#include "app/FolderEntries.h"
#include "app/UpdateDecision.h"

// Leading blanks, tabs and line ends are skipped, one sign may stand directly before the digits,
// and reading stops at the first character that is not a digit: "12 34" gives 12. Text with no
// number at that place gives 0. Where atoi leaves an overflow undefined, the value stops at the
// limit: 2147483648 gives INT32_MAX. The long run of zeros before 42 shows that the value is
// clamped, not the digit count.
TEST(DecimalValue, ConvertsAsAtoiWithClamping) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12", 12},       {"   12", 12},        {"\t\r\n12", 12},         {"+12", 12},
        {"-3", -3},       {"7b", 7},            {"b7", 0},                {"", 0},
        {"+", 0},         {"- 3", 0},           {"++3", 0},               {"12 34", 12},
        {"2147483647", INT32_MAX},              {"2147483648", INT32_MAX}, {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},             {"-2147483649", INT32_MIN}, {"-99999999999999999999", INT32_MIN},
        {"0000000000000000000042", 42},
    };
    // The quotes in the message make blanks and the empty text visible when a row fails.
    for (const auto& c : cases)
        EXPECT_EQ(c.value, ParseDecimalValue(c.text)) << "'" << c.text << "'";
}

// The answer rests on the name alone, without regard to upper or lower case. A name has to match a
// whole pattern to count as a leftover or an old update; one character too many or too few gives
// ENTRY_KEEP.
TEST(FolderEntries, WhatEarlierRunsLeft) {
    // "slu7.exe.1.part.4242.new" reads as the name slu7.exe, the working number 1, the suffix
    // .part, then a number and .new. "slu7.exe.part.new" has no number before .new and
    // "slu7.exe.3" has no suffix after its number, so both are kept.
    const struct {
        const char* name;
        // The two base names differ when they stand alone: slu7.exe is an old update, while
        // verinfo.cfg is kept and counts as a leftover only with a working suffix.
        FolderEntry entry;
    } cases[] = {
        {"verinfo.cfg.tmp", ENTRY_DOWNLOAD_LEFTOVER},  {"verinfo.cfg.part", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu7.exe.tmp", ENTRY_DOWNLOAD_LEFTOVER},     {"slu123456789.exe.part", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu-3.exe.part", ENTRY_DOWNLOAD_LEFTOVER},   {"SLU7.EXE.TMP", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu7.exe.part.4242.new", ENTRY_DOWNLOAD_LEFTOVER}, {"verinfo.cfg.17.new", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu7.exe.17.new", ENTRY_DOWNLOAD_LEFTOVER},
        // Working files numbered where a folder held the plain name.
        {"slu7.exe.3.tmp", ENTRY_DOWNLOAD_LEFTOVER},   {"verinfo.cfg.9.part", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu7.exe.1.part.4242.new", ENTRY_DOWNLOAD_LEFTOVER},
        {"slu7.exe.3", ENTRY_KEEP},                    {"slu7.exe.3.tmpx", ENTRY_KEEP},
        {"verinfo.cfg.x.tmp", ENTRY_KEEP},
        {"slu7.exe", ENTRY_OLD_UPDATE},                {"slu0.exe", ENTRY_OLD_UPDATE},
        {"slu-3.exe", ENTRY_OLD_UPDATE},               {"Slu9.Exe", ENTRY_OLD_UPDATE},
        // The product's own files, and names that only look alike.
        {"verinfo.cfg", ENTRY_KEEP},                   {"sl.ver", ENTRY_KEEP},
        {"StoneleafMgr.exe", ENTRY_KEEP},              {"StoneleafPatcher.exe", ENTRY_KEEP},
        {"slu.exe", ENTRY_KEEP},                       {"slu-.exe", ENTRY_KEEP},
        {"slux.exe", ENTRY_KEEP},                      {"slu7.exe.bak", ENTRY_KEEP},
        {"slu7.exe.tmpx", ENTRY_KEEP},                 {"slu7.exe.part.new", ENTRY_KEEP},
        {"slu7.exe.tmp.17.new.x", ENTRY_KEEP},         {"slu7.exe.tmp.part", ENTRY_KEEP},
        {"slumber.exe", ENTRY_KEEP},                   {"slu7.exex", ENTRY_KEEP},
        {"verinfo.cfg.bak", ENTRY_KEEP},               {"verinfo.cfgx.tmp", ENTRY_KEEP},
        {"xslu7.exe", ENTRY_KEEP},                     {"", ENTRY_KEEP},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.entry, ClassifyFolderEntry(c.name)) << "'" << c.name << "'";
}

// NextStep decides from the facts in one struct, so each row is a complete situation and the rows
// do not depend on one another.
TEST(UpdateDecision, NextSteps) {
    // Held as int, like the 0 and 3 that two rows pass as a kind matching neither download.
    const int V = DOWNLOAD_VERSION_INFO, U = DOWNLOAD_UPDATE;
    // The same complete update, 100 of 100 bytes, leads to three steps: not yet verified asks for
    // the verification, accepted starts the update, refused reports UPDATE_SIGNATURE_INVALID.
    const Verification none = VERIFICATION_NOT_DONE, yes = VERIFICATION_ACCEPTED, no = VERIFICATION_REFUSED;
    const struct {
        const char* name;
        // The kind changes what a failure means: HTTP_ERR_TOO_LARGE keeps its own code for the
        // version information but becomes UPDATE_SIZE_MISMATCH for the update. Equal sizes are not
        // enough for an update either, since 0 of 0 and -4 of -4 are mismatches too.
        SequenceFacts facts;  // kind, failure, local, server, announced, received, verification, refuse downgrade
        // The code is 0 except with STEP_REPORT_FAILURE. Some rows give that code as a bare
        // number, such as 10 for HTTP_ERR_STATUS, so renumbering the constants fails here.
        Step step;
    } cases[] = {
        {"versions equal", {V, 0, 5, 5, 100, 40, none, false}, {STEP_START_MAIN_PROGRAM, 0}},
        {"server newer", {V, 0, 5, 7, 100, 40, none, false}, {STEP_DOWNLOAD_UPDATE, 0}},
        {"server older updates too", {V, 0, 9, 7, 100, 40, none, false}, {STEP_DOWNLOAD_UPDATE, 0}},
        {"no local version, server 0", {V, 0, 0, 0, 0, 40, none, false}, {STEP_START_MAIN_PROGRAM, 0}},
        {"version information failed", {V, HTTP_ERR_STATUS, 5, 0, 0, 0, none, false}, {STEP_REPORT_FAILURE, 10}},
        {"version information too large", {V, HTTP_ERR_TOO_LARGE, 5, 0, 0, 0, none, false}, {STEP_REPORT_FAILURE, 16}},
        {"update of the announced size", {U, 0, 5, 7, 100, 100, none, false}, {STEP_VERIFY_UPDATE, 0}},
        {"update of one byte, as announced", {U, 0, 5, 7, 1, 1, none, false}, {STEP_VERIFY_UPDATE, 0}},
        {"verified", {U, 0, 5, 7, 100, 100, yes, false}, {STEP_START_UPDATE, 0}},
        {"refused", {U, 0, 5, 7, 100, 100, no, false}, {STEP_REPORT_FAILURE, UPDATE_SIGNATURE_INVALID}},
        {"one byte short", {U, 0, 5, 7, 100, 99, none, false}, {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH}},
        {"no size announced, empty body", {U, 0, 5, 7, 0, 0, none, false}, {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH}},
        {"negative size announced", {U, 0, 5, 7, -4, -4, none, false}, {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH}},
        {"update grew past its size", {U, HTTP_ERR_TOO_LARGE, 5, 7, 100, 0, none, false},
         {STEP_REPORT_FAILURE, UPDATE_SIZE_MISMATCH}},
        {"update failed otherwise", {U, HTTP_ERR_RECEIVE, 5, 7, 100, 0, none, false}, {STEP_REPORT_FAILURE, 9}},
        {"failure of no known download", {0, HTTP_ERR_NOT_CONNECTED, 5, 7, 100, 0, none, false}, {STEP_REPORT_FAILURE, 8}},
        {"completion of another kind", {3, 0, 5, 7, 100, 100, none, false}, {STEP_NOTHING, 0}},
        // A build that refuses downgrades: a lower server version is not installed.
        {"downgrade refused", {V, 0, 9, 7, 100, 40, none, true}, {STEP_START_MAIN_PROGRAM, 0}},
        {"upgrade with downgrades refused", {V, 0, 5, 7, 100, 40, none, true}, {STEP_DOWNLOAD_UPDATE, 0}},
        {"equal with downgrades refused", {V, 0, 7, 7, 100, 40, none, true}, {STEP_START_MAIN_PROGRAM, 0}},
        {"negative server version, downgrades refused", {V, 0, 0, -3, 100, 40, none, true},
         {STEP_START_MAIN_PROGRAM, 0}},
        {"one version down, downgrades refused", {V, 0, 8, 7, 100, 40, none, true}, {STEP_START_MAIN_PROGRAM, 0}},
        {"the largest local version, downgrades refused", {V, 0, INT32_MAX, 7, 100, 40, none, true},
         {STEP_START_MAIN_PROGRAM, 0}},
    };
    for (const auto& c : cases) {
        const Step got = NextStep(c.facts);
        // Kind and code must both match. The message prints the two steps field by field, because
        // EXPECT_TRUE itself would only say that the comparison was false.
        EXPECT_TRUE(c.step == got) << c.name << ": step " << got.kind << " code " << got.code << ", expected "
                                   << c.step.kind << " code " << c.step.code;
    }
    // An announced size of -1 or 0 leaves no room for a body, and a positive size comes back
    // unchanged, with no allowance added.
    EXPECT_EQ(0, UpdateBodyLimit(-1));
    EXPECT_EQ(0, UpdateBodyLimit(0));
    EXPECT_EQ(1, UpdateBodyLimit(1));
    EXPECT_EQ(1234, UpdateBodyLimit(1234));
}

// What follows a start, from what the shell answered.
TEST(UpdateDecision, AfterAStart) {
    // A start is judged in two stages: the shell's answer becomes a ProgramStart, and that value
    // alone decides the step after it. Declining the elevation of the update still leads to the
    // main program, whereas the same answer for the main program ends the sequence.
    const struct {
        const char* name;
        bool shellSucceeded;
        // Counts only when the shell failed: a success with a left-over 2 is still a success, and
        // a failure with code 0 is still a failure.
        uint32_t lastError;
        Step afterUpdate, afterMain;
    } cases[] = {
        {"started", true, 0, {STEP_END, 0}, {STEP_END, 0}},
        {"started, a stale error code", true, 2, {STEP_END, 0}, {STEP_END, 0}},
        {"elevation declined (ERROR_CANCELLED)", false, 1223, {STEP_START_MAIN_PROGRAM, 0}, {STEP_END, 0}},
        {"missing (ERROR_FILE_NOT_FOUND)", false, 2, {STEP_REPORT_FAILURE, UPDATE_START_FAILED},
         {STEP_SHOW_MAIN_START_FAILURE, 0}},
        {"not a program for this machine (ERROR_BAD_EXE_FORMAT)", false, 193,
         {STEP_REPORT_FAILURE, UPDATE_START_FAILED}, {STEP_SHOW_MAIN_START_FAILURE, 0}},
        {"no right (ERROR_ACCESS_DENIED)", false, 5, {STEP_REPORT_FAILURE, UPDATE_START_FAILED},
         {STEP_SHOW_MAIN_START_FAILURE, 0}},
        {"failed without a code", false, 0, {STEP_REPORT_FAILURE, UPDATE_START_FAILED},
         {STEP_SHOW_MAIN_START_FAILURE, 0}},
    };
    for (const auto& c : cases) {
        // One classification feeds both checks, so the update program and the main program differ
        // only in the step chosen from it.
        const ProgramStart start = ClassifyProgramStart(c.shellSucceeded, c.lastError);
        EXPECT_TRUE(c.afterUpdate == StepAfterUpdateStart(start)) << c.name << ": the update program";
        EXPECT_TRUE(c.afterMain == StepAfterMainStart(start)) << c.name << ": the main program";
    }
}

// Which failures to connect mean the server is out of reach (offline start
// opens the product on them), and which give way to the next route.
TEST(UpdateDecision, UnreachableAndTheNextRoute) {
    // The two answers are separate. A name that does not resolve or a refused connection is both
    // unreachable and worth another route, while startup, socket, TLS and certificate failures
    // count as unreachable but do not move on to the next route.
    const struct {
        int32_t code;
        bool unreachable, nextRoute;
    } cases[] = {
        {HTTP_ERR_STARTUP, true, false},   {HTTP_ERR_NOT_STARTED, false, false},
        {HTTP_ERR_PORT, false, false},     {HTTP_ERR_SERVER_NAME, false, false},
        {HTTP_ERR_SOCKET, true, false},    {HTTP_ERR_RESOLVE, true, true},
        {HTTP_ERR_CONNECT, true, true},    {HTTP_ERR_ALREADY, false, false},
        {HTTP_ERR_RECEIVE, false, false},  {HTTP_ERR_STATUS, false, false},
        {HTTP_ERR_STALLED, false, false},  {HTTP_ERR_PROXY_AUTH, false, false},
        {HTTP_ERR_NO_MEMORY, false, false}, {UPDATE_SIGNATURE_INVALID, false, false},
        {HTTP_ERR_TLS, true, false},       {HTTP_ERR_CERTIFICATE, true, false},
    };
    for (const auto& c : cases) {
        // The code is added to the message because two bools alone would not tell which row
        // failed.
        EXPECT_EQ(c.unreachable, ServerUnreachable(c.code)) << c.code;
        EXPECT_EQ(c.nextRoute, TriesNextRoute(c.code)) << c.code;
    }
}

// How the routes of one download share the stall limit: each route's
// bounds, and which route a failed one gives way to. A DIRECT that ends the
// list keeps one connect limit of its own.
TEST(UpdateDecision, RoutesShareTheirTime) {
    const struct {
        uint32_t total, connect, passed;
        RouteRole role;
        uint32_t resolveMs, connectMs;
    } limits[] = {
        {60000, 10000, 0, ROUTE_PLAIN, 60000, 10000},      // the first route: the connect limit
        {60000, 10000, 55000, ROUTE_PLAIN, 5000, 5000},    // less left than the connect limit
        {60000, 10000, 59999, ROUTE_PLAIN, 1, 1},
        {60000, 10000, 49999, ROUTE_PLAIN, 10001, 10000},  // a ms more than the connect limit left
        {60000, 10000, 60000, ROUTE_PLAIN, 1, 1},          // nothing left: a last look of 1 ms
        {60000, 10000, 90000, ROUTE_PLAIN, 1, 1},
        {10000, 60000, 0, ROUTE_PLAIN, 10000, 10000},      // a connect limit past the stall limit
        {60000, 10000, 0, ROUTE_BEFORE_DIRECT, 50000, 10000},
        {60000, 10000, 45000, ROUTE_BEFORE_DIRECT, 5000, 5000},
        {60000, 10000, 50000, ROUTE_BEFORE_DIRECT, 1, 1},  // DIRECT's time
        {10000, 60000, 0, ROUTE_BEFORE_DIRECT, 1, 1},
        {60000, 10000, 50000, ROUTE_LAST_DIRECT, 10000, 10000},
        {60000, 10000, 50001, ROUTE_LAST_DIRECT, 10000, 10000},  // a proxy's last look ran over
        {60000, 10000, 30000, ROUTE_LAST_DIRECT, 30000, 10000},
    };
    // The download's own limits go on with the route's.
    const WaitLimits download = DownloadLimits(60, 1024, DOWNLOAD_UPDATE);
    for (const auto& c : limits) {
        const WaitLimits got = LimitsForRoute(download, c.total, c.connect, c.passed, c.role);
        EXPECT_EQ(c.resolveMs, got.resolveMs) << c.passed << " role " << c.role;
        EXPECT_EQ(c.connectMs, got.connectMs) << c.passed << " role " << c.role;
        EXPECT_EQ(std::make_tuple(60000u, false, 1024u), std::make_tuple(got.stallMs, got.wholeWithinStall, got.minRate));
    }
    const struct {
        int32_t code;
        size_t index, count;
        bool lastIsDirect;
        uint32_t passed;
        size_t next;
    } skips[] = {
        {HTTP_ERR_CONNECT, 0, 2, false, 100, 1},
        {HTTP_ERR_RESOLVE, 0, 2, false, 100, 1},
        {HTTP_ERR_CONNECT, 1, 2, false, 100, 2},   // the last route's failure is the download's
        {HTTP_ERR_CONNECT, 0, 1, false, 100, 1},
        {HTTP_ERR_CONNECT, 0, 3, false, 59999, 1},
        {HTTP_ERR_CONNECT, 0, 3, false, 60000, 3}, // the time is up
        {HTTP_ERR_SOCKET, 0, 2, false, 100, 2},
        {HTTP_ERR_STARTUP, 0, 2, false, 100, 2},
        // Three dead proxies, then DIRECT: once the time before DIRECT is up,
        // straight to DIRECT, and to DIRECT whatever the time.
        {HTTP_ERR_CONNECT, 0, 4, true, 10000, 1},
        {HTTP_ERR_CONNECT, 1, 4, true, 49999, 2},
        {HTTP_ERR_CONNECT, 1, 4, true, 50000, 3},
        {HTTP_ERR_CONNECT, 2, 4, true, 70000, 3},
        {HTTP_ERR_SOCKET, 0, 4, true, 100, 4},
        {HTTP_ERR_CONNECT, 3, 4, true, 100, 4},    // DIRECT's own failure is the download's
    };
    for (const auto& c : skips)
        EXPECT_EQ(c.next, NextRoute(c.code, c.index, c.count, c.lastIsDirect, c.passed, 60000, 10000))
            << c.code << " " << c.index << "/" << c.count << " at " << c.passed;
    EXPECT_EQ(ROUTE_PLAIN, RoleOfRoute(0, 1, true)) << "DIRECT alone";
    EXPECT_EQ(ROUTE_PLAIN, RoleOfRoute(0, 2, false));
    EXPECT_EQ(ROUTE_BEFORE_DIRECT, RoleOfRoute(1, 3, true));
    EXPECT_EQ(ROUTE_LAST_DIRECT, RoleOfRoute(2, 3, true));
}
