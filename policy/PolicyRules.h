#pragma once

// What a run goes by: the build's settings, as the administrator's policy
// may change them. A policy can point the updater at another server (a
// mirror inside the company), turn its downloads off, and set its limits
// within the build settings' own ranges; it can make it stricter, never
// laxer: the pins and the signature check are never policy, and refusing
// downgrades cannot be turned off. Plain C++, no Windows.

#include <cstdint>
#include <string>
#include <vector>

// The policy values, by their registry names (a contract with the
// administrators' scripts and the template that ships with each release).
enum PolicyName {
    POLICY_UPDATES_DISABLED,   // "UpdatesDisabled", DWORD: 1 on, 0 off
    POLICY_UPDATE_HOST,        // "UpdateHost", string: a host name or dotted address
    POLICY_UPDATE_PORT,        // "UpdatePort", DWORD: 1 to 65535
    POLICY_OFFLINE_START,      // "OfflineStart", DWORD: 0 or 1
    POLICY_STALL_SECONDS,      // "StallSeconds", DWORD: 5 to 3600
    POLICY_CONNECT_SECONDS,    // "ConnectSeconds", DWORD: 1 to 3600 (above the stall limit: the stall limit)
    POLICY_MIN_RATE,           // "MinRate", DWORD: 0 to 1048576 bytes a second
    POLICY_REFUSE_DOWNGRADE,   // "RefuseDowngrade", DWORD: 1 on; 0 only where the build has it off
    POLICY_COUNT
};
const char* PolicyValueName(int name);

// The values a policy value may take: a number value's are those of the
// build setting it stands for (cmake/Settings.table's range; a test holds
// the two together); a switch's 0 and 1, with setting null.
struct PolicyRange {
    const char* setting;
    uint32_t low, high;
};
PolicyRange PolicyRangeOf(int name);

struct RunSettings {
    std::string host;
    int32_t port = 0;
    bool updatesDisabled = false;
    bool offlineStart = false;
    uint32_t stallSeconds = 0;
    uint32_t connectSeconds = 0;
    uint32_t minRate = 0;
    bool refuseDowngrade = false;
    uint32_t fromPolicy = 0;  // a bit (1 << PolicyName) for each value a policy gave
};

enum PolicyWhere { POLICY_MACHINE, POLICY_USER };
const char* PolicyWhereName(PolicyWhere where);

// One value found under a policy key, as the registry gave it.
struct PolicyValue {
    enum Kind { KIND_DWORD, KIND_STRING, KIND_OTHER };
    int name = 0;  // a PolicyName
    PolicyWhere where = POLICY_MACHINE;
    Kind kind = KIND_OTHER;
    uint32_t number = 0;
    std::string text;      // a string's, up to its first NUL
    bool tooLong = false;  // a string longer than MAX_POLICY_TEXT
};
enum { MAX_POLICY_TEXT = 255 };

// What became of one value: result "taken", or the reason it was ignored
// ("wrong_type", "out_of_range", "too_long", "not_a_host",
// "would_weaken_build", "set_by_machine").
struct PolicyNote {
    int name = 0;
    PolicyWhere where = POLICY_MACHINE;
    std::string value;  // as the log shows it
    const char* result = "";
};

// A host name (letters, digits, '-', '_', dot-separated labels of 1 to 63,
// at most 253 in all) or a dotted address: what the build setting takes.
bool IsUpdateHost(const std::string& host);

// The build's settings with the valid values among values (the machine's
// and the user's, in any order): for each name the machine's value when it
// is valid, else the user's; a value ignored stands as none set. notes gets
// a note per value, in the order given.
RunSettings ApplyPolicy(const RunSettings& build, const std::vector<PolicyValue>& values,
                        std::vector<PolicyNote>* notes);

// The names of the values a policy gave ("UpdateHost,StallSeconds"), or
// "none", for the start line.
std::string PolicyNamesText(uint32_t fromPolicy);
