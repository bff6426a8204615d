#include "policy/PolicyRules.h"

namespace {

const char* const kNames[POLICY_COUNT] = {"UpdatesDisabled", "UpdateHost",     "UpdatePort", "OfflineStart",
                                          "StallSeconds",    "ConnectSeconds", "MinRate",    "RefuseDowngrade"};

bool IsLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string Shown(const PolicyValue& value) {
    if (value.kind == PolicyValue::KIND_DWORD)
        return std::to_string(value.number);
    if (value.kind == PolicyValue::KIND_STRING)
        return value.text.size() > 64 ? value.text.substr(0, 64) + "..." : value.text;
    return std::string();
}

// Why a value cannot be taken against the build's settings; null when it can.
const char* Refusal(const PolicyValue& value, const RunSettings& build) {
    const bool text = value.name == POLICY_UPDATE_HOST;
    if (value.kind != (text ? PolicyValue::KIND_STRING : PolicyValue::KIND_DWORD))
        return "wrong_type";
    if (text) {
        if (value.tooLong || value.text.size() > 253)
            return "too_long";
        return IsUpdateHost(value.text) ? nullptr : "not_a_host";
    }
    const PolicyRange range = PolicyRangeOf(value.name);
    if (value.number < range.low || value.number > range.high)
        return "out_of_range";
    if (value.name == POLICY_REFUSE_DOWNGRADE && value.number == 0 && build.refuseDowngrade)
        return "would_weaken_build";
    return nullptr;
}

void Take(const PolicyValue& value, RunSettings* settings) {
    switch (value.name) {
    case POLICY_UPDATES_DISABLED:
        settings->updatesDisabled = value.number == 1;
        break;
    case POLICY_UPDATE_HOST:
        settings->host = value.text;
        break;
    case POLICY_UPDATE_PORT:
        settings->port = static_cast<int32_t>(value.number);
        break;
    case POLICY_OFFLINE_START:
        settings->offlineStart = value.number == 1;
        break;
    case POLICY_STALL_SECONDS:
        settings->stallSeconds = value.number;
        break;
    case POLICY_CONNECT_SECONDS:
        settings->connectSeconds = value.number;
        break;
    case POLICY_MIN_RATE:
        settings->minRate = value.number;
        break;
    case POLICY_REFUSE_DOWNGRADE:
        settings->refuseDowngrade = value.number == 1;
        break;
    }
    settings->fromPolicy |= 1u << value.name;
}

}  // namespace

PolicyRange PolicyRangeOf(int name) {
    switch (name) {
    case POLICY_UPDATE_PORT:
        return {"STONELEAF_UPDATE_PORT", 1, 65535};
    case POLICY_STALL_SECONDS:
        return {"STONELEAF_STALL_SECONDS", 5, 3600};
    case POLICY_CONNECT_SECONDS:
        return {"STONELEAF_CONNECT_SECONDS", 1, 3600};
    case POLICY_MIN_RATE:
        return {"STONELEAF_MIN_RATE", 0, 1048576};
    default:
        return {nullptr, 0, 1};  // a switch
    }
}

const char* PolicyValueName(int name) { return name >= 0 && name < POLICY_COUNT ? kNames[name] : "unknown"; }

const char* PolicyWhereName(PolicyWhere where) { return where == POLICY_MACHINE ? "machine" : "user"; }

bool IsUpdateHost(const std::string& host) {
    if (host.empty() || host.size() > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (label == 0 || label > 63)
                return false;
            label = 0;
        } else if (IsLabelCharacter(host[i])) {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

RunSettings ApplyPolicy(const RunSettings& build, const std::vector<PolicyValue>& values,
                        std::vector<PolicyNote>* notes) {
    RunSettings settings = build;
    settings.fromPolicy = 0;
    // The machine's valid values first, then the user's for what is left.
    std::vector<const char*> results(values.size(), nullptr);
    for (const PolicyWhere where : {POLICY_MACHINE, POLICY_USER}) {
        for (size_t i = 0; i < values.size(); ++i) {
            const PolicyValue& value = values[i];
            if (value.where != where || value.name < 0 || value.name >= POLICY_COUNT)
                continue;
            if ((settings.fromPolicy & (1u << value.name)) != 0) {
                results[i] = "set_by_machine";
                continue;
            }
            results[i] = Refusal(value, build);
            if (results[i] == nullptr) {
                Take(value, &settings);
                results[i] = "taken";
            }
        }
    }
    // A connection is never given longer than the stall limit.
    if (settings.connectSeconds > settings.stallSeconds)
        settings.connectSeconds = settings.stallSeconds;
    if (notes != nullptr) {
        for (size_t i = 0; i < values.size(); ++i) {
            if (results[i] != nullptr)
                notes->push_back(PolicyNote{values[i].name, values[i].where, Shown(values[i]), results[i]});
        }
    }
    return settings;
}

std::string PolicyNamesText(uint32_t fromPolicy) {
    std::string text;
    for (int name = 0; name < POLICY_COUNT; ++name) {
        if ((fromPolicy & (1u << name)) != 0)
            text += (text.empty() ? "" : ",") + std::string(kNames[name]);
    }
    return text.empty() ? "none" : text;
}
