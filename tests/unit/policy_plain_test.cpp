// The administrator's policy over the build's settings: which values are
// taken, which are ignored and why, and the machine's over the user's.
// Built under Wine and natively, with the sanitizers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "policy/PolicyRules.h"

namespace {

RunSettings Build(bool refuseDowngrade = false) {
    RunSettings build;
    build.host = "update.stoneleaf.example";
    build.port = 80;
    build.stallSeconds = 60;
    build.connectSeconds = 10;
    build.minRate = 1024;
    build.refuseDowngrade = refuseDowngrade;
    return build;
}

PolicyValue Number(int name, uint32_t number, PolicyWhere where = POLICY_MACHINE) {
    PolicyValue value;
    value.name = name;
    value.where = where;
    value.kind = PolicyValue::KIND_DWORD;
    value.number = number;
    return value;
}

PolicyValue Text(int name, const std::string& text, PolicyWhere where = POLICY_MACHINE) {
    PolicyValue value;
    value.name = name;
    value.where = where;
    value.kind = PolicyValue::KIND_STRING;
    value.text = text;
    return value;
}

// The settings as the log's start line tells them.
std::string Shown(const RunSettings& s) {
    return s.host + ":" + std::to_string(s.port) + " off=" + std::to_string(s.updatesDisabled) +
           " offline=" + std::to_string(s.offlineStart) + " stall=" + std::to_string(s.stallSeconds) +
           " connect=" + std::to_string(s.connectSeconds) + " rate=" + std::to_string(s.minRate) +
           " refuse=" + std::to_string(s.refuseDowngrade) + " policy=" + PolicyNamesText(s.fromPolicy);
}

}  // namespace

TEST(Policy, EachValueTakenOrIgnored) {
    PolicyValue wrongKind = Text(POLICY_STALL_SECONDS, "30");
    PolicyValue longHost = Text(POLICY_UPDATE_HOST, std::string(255, 'a'));
    longHost.tooLong = true;
    PolicyValue other = Number(POLICY_UPDATE_PORT, 8080);
    other.kind = PolicyValue::KIND_OTHER;
    const struct {
        const char* what;
        RunSettings build;
        PolicyValue value;
        const char* result;
        const char* settings;
    } cases[] = {
        {"updates off", Build(), Number(POLICY_UPDATES_DISABLED, 1), "taken",
         "update.stoneleaf.example:80 off=1 offline=0 stall=60 connect=10 rate=1024 refuse=0 policy=UpdatesDisabled"},
        {"updates on, said so", Build(), Number(POLICY_UPDATES_DISABLED, 0), "taken",
         "update.stoneleaf.example:80 off=0 offline=0 stall=60 connect=10 rate=1024 refuse=0 policy=UpdatesDisabled"},
        {"updates off by 2", Build(), Number(POLICY_UPDATES_DISABLED, 2), "out_of_range",
         "update.stoneleaf.example:80 off=0 offline=0 stall=60 connect=10 rate=1024 refuse=0 policy=none"},
        {"a mirror", Build(), Text(POLICY_UPDATE_HOST, "mirror.corp.example"), "taken",
         "mirror.corp.example:80 off=0 offline=0 stall=60 connect=10 rate=1024 refuse=0 policy=UpdateHost"},
        {"a mirror by address", Build(), Text(POLICY_UPDATE_HOST, "10.1.2.3"), "taken",
         "10.1.2.3:80 off=0 offline=0 stall=60 connect=10 rate=1024 refuse=0 policy=UpdateHost"},
        {"a host with a port", Build(), Text(POLICY_UPDATE_HOST, "mirror:8080"), "not_a_host",
         "update.stoneleaf.example:80 off=0 offline=0 stall=60 connect=10 rate=1024 refuse=0 policy=none"},
        {"a host with a path", Build(), Text(POLICY_UPDATE_HOST, "mirror/x"), "not_a_host", nullptr},
        {"an empty host", Build(), Text(POLICY_UPDATE_HOST, ""), "not_a_host", nullptr},
        {"an empty label", Build(), Text(POLICY_UPDATE_HOST, "mirror..example"), "not_a_host", nullptr},
        {"a label of 64", Build(), Text(POLICY_UPDATE_HOST, std::string(64, 'a') + ".example"), "not_a_host",
         nullptr},
        {"a host of 254", Build(), Text(POLICY_UPDATE_HOST, std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                                                                std::string(60, 'c') + "." + std::string(73, 'd')),
         "too_long", nullptr},
        {"a host past the read", Build(), longHost, "too_long", nullptr},
        {"a port", Build(), Number(POLICY_UPDATE_PORT, 8080), "taken",
         "update.stoneleaf.example:8080 off=0 offline=0 stall=60 connect=10 rate=1024 refuse=0 policy=UpdatePort"},
        {"port 0", Build(), Number(POLICY_UPDATE_PORT, 0), "out_of_range", nullptr},
        {"port 65536", Build(), Number(POLICY_UPDATE_PORT, 65536), "out_of_range", nullptr},
        {"a port as a QWORD", Build(), other, "wrong_type", nullptr},
        {"offline start", Build(), Number(POLICY_OFFLINE_START, 1), "taken",
         "update.stoneleaf.example:80 off=0 offline=1 stall=60 connect=10 rate=1024 refuse=0 policy=OfflineStart"},
        {"the stall limit", Build(), Number(POLICY_STALL_SECONDS, 5), "taken",
         "update.stoneleaf.example:80 off=0 offline=0 stall=5 connect=5 rate=1024 refuse=0 policy=StallSeconds"},
        {"the stall limit below its least", Build(), Number(POLICY_STALL_SECONDS, 4), "out_of_range", nullptr},
        {"the stall limit past its most", Build(), Number(POLICY_STALL_SECONDS, 3601), "out_of_range", nullptr},
        {"the stall limit as text", Build(), wrongKind, "wrong_type", nullptr},
        {"the connect limit past the stall limit", Build(), Number(POLICY_CONNECT_SECONDS, 3600), "taken",
         "update.stoneleaf.example:80 off=0 offline=0 stall=60 connect=60 rate=1024 refuse=0 policy=ConnectSeconds"},
        {"the connect limit 0", Build(), Number(POLICY_CONNECT_SECONDS, 0), "out_of_range", nullptr},
        {"no least rate", Build(), Number(POLICY_MIN_RATE, 0), "taken",
         "update.stoneleaf.example:80 off=0 offline=0 stall=60 connect=10 rate=0 refuse=0 policy=MinRate"},
        {"a least rate past its most", Build(), Number(POLICY_MIN_RATE, 1048577), "out_of_range", nullptr},
        {"downgrades refused", Build(), Number(POLICY_REFUSE_DOWNGRADE, 1), "taken",
         "update.stoneleaf.example:80 off=0 offline=0 stall=60 connect=10 rate=1024 refuse=1 policy=RefuseDowngrade"},
        {"downgrades let through, as built", Build(), Number(POLICY_REFUSE_DOWNGRADE, 0), "taken", nullptr},
        {"downgrades let through, against the build", Build(true), Number(POLICY_REFUSE_DOWNGRADE, 0),
         "would_weaken_build",
         "update.stoneleaf.example:80 off=0 offline=0 stall=60 connect=10 rate=1024 refuse=1 policy=none"},
    };
    for (const auto& c : cases) {
        std::vector<PolicyNote> notes;
        const RunSettings settings = ApplyPolicy(c.build, {c.value}, &notes);
        ASSERT_EQ(1u, notes.size()) << c.what;
        EXPECT_STREQ(c.result, notes[0].result) << c.what;
        if (c.settings != nullptr) {
            EXPECT_EQ(c.settings, Shown(settings)) << c.what;
        }
        if (std::string(c.result) != "taken") {
            EXPECT_EQ(0u, settings.fromPolicy) << c.what;
        }
    }
}

TEST(Policy, TheMachineOverTheUser) {
    // The machine's valid value stands; one it holds that is ignored
    // leaves the name to the user's.
    std::vector<PolicyNote> notes;
    const RunSettings settings = ApplyPolicy(Build(), {Number(POLICY_STALL_SECONDS, 30, POLICY_USER),
                                                       Number(POLICY_STALL_SECONDS, 20, POLICY_MACHINE),
                                                       Number(POLICY_UPDATE_PORT, 0, POLICY_MACHINE),
                                                       Number(POLICY_UPDATE_PORT, 8080, POLICY_USER)},
                                             &notes);
    EXPECT_EQ(20u, settings.stallSeconds);
    EXPECT_EQ(8080, settings.port);
    std::vector<std::string> told;
    for (const PolicyNote& n : notes)
        told.push_back(std::string(PolicyValueName(n.name)) + "@" + PolicyWhereName(n.where) + "=" + n.value + ":" +
                       n.result);
    EXPECT_EQ((std::vector<std::string>{"StallSeconds@user=30:set_by_machine", "StallSeconds@machine=20:taken",
                                        "UpdatePort@machine=0:out_of_range", "UpdatePort@user=8080:taken"}),
              told);
    EXPECT_EQ("UpdatePort,StallSeconds", PolicyNamesText(settings.fromPolicy));
}

// A number value's range is its build setting's, as the settings' table
// gives it: a range changed there and not here (or here and not there)
// fails. A setting whose range is a port's takes TCP's.
TEST(Policy, RangesAreTheBuildSettingsOwn) {
    const std::string path = std::string(STONELEAF_SOURCE_DIR) + "cmake/Settings.table";
    std::ifstream table(path);
    ASSERT_TRUE(table.good()) << path;
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, '|');)
            fields.push_back(field);
        rows.push_back(fields);
    }
    int numbers = 0;
    for (int name = 0; name < POLICY_COUNT; ++name) {
        const PolicyRange range = PolicyRangeOf(name);
        if (range.setting == nullptr) {
            EXPECT_EQ(0u, range.low) << PolicyValueName(name);
            EXPECT_EQ(1u, range.high) << PolicyValueName(name);
            continue;
        }
        ++numbers;
        std::string given;
        for (const std::vector<std::string>& row : rows) {
            if (row.size() > 4 && row[0] == range.setting)
                given = row[4];
        }
        const std::string ours = given == "port" ? "port" : std::to_string(range.low) + ".." + std::to_string(range.high);
        EXPECT_EQ(given, ours) << PolicyValueName(name) << " against " << range.setting;
        if (given == "port") {
            EXPECT_EQ(1u, range.low);
            EXPECT_EQ(65535u, range.high);
        }
    }
    EXPECT_EQ(4, numbers);  // the port and the three limits
}
