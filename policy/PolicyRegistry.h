#pragma once

// Reads the administrator's policy for the updater from the registry:
// HKLM\Software\Policies\<company>\<product>\Patcher, then the same path
// under HKCU, in the 64-bit view where Windows has one (Software\Policies
// is shared between the views on 64-bit Windows; the key is opened with
// KEY_WOW64_64KEY all the same, so that no redirection can stand between
// the updater and what the administrator set). Once, at the start: no
// wait, nothing written.

#include <cstdint>
#include <string>
#include <vector>

#include "policy/PolicyRules.h"

struct PolicyRead {
    std::vector<PolicyValue> values;  // those present, the machine's first
    // Each key's state: 0 read, or absent (ERROR_FILE_NOT_FOUND), or the
    // error that kept it closed (then as no policy).
    uint32_t machineError = 0;
    uint32_t userError = 0;
};

// keyPath: the key under each root, as "Software\Policies\...".
PolicyRead ReadPolicy(const std::string& keyPath);

// The key of this build's policy.
std::string PolicyKeyPath(const char* company, const char* product);
