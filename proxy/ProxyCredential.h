#pragma once

// The login that the user stored for a proxy in Windows' Credential Manager
// (a generic credential, `cmdkey /generic:<host> /user:... /pass:...`):
// looked up by "host:port", then by "host". Never prompted for, never from
// a setting of the build. ADVAPI32 is loaded from the system folder.

#include <cstdint>
#include <string>

// False when none is stored (or the Credential Manager cannot be had). The
// password is the credential's secret as the user stored it (UTF-16, as
// cmdkey writes it), in UTF-8; target says which name held it.
bool ReadStoredProxyCredential(const std::string& host, int32_t port, std::string* user, std::string* password,
                               std::string* target);
