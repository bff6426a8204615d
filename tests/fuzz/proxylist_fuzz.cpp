// The proxy and bypass lists with arbitrary text: every route kept has a
// host without separators and a port from 1 to 65535, at most
// MAX_PROXY_ROUTES are kept, a list past MAX_PROXY_LIST_BYTES gives none,
// and the bypass match for one host takes time within a bound linear in the
// list (the product of the list's and the host's lengths, with room to
// spare), so that no pattern can hold the start.
#include <chrono>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/ProxyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Byte 0: the host's length (a name of at most 255 bytes); bytes 1 and
    // 2: the port; then the host, then the list.
    if (size < 3)
        return 0;
    const size_t hostLength = std::min<size_t>(data[0], size - 3);
    const int32_t port = static_cast<int32_t>(data[1] << 8 | data[2]);
    const std::string host(reinterpret_cast<const char*>(data + 3), hostLength);
    std::string list(reinterpret_cast<const char*>(data + 3 + hostLength), size - 3 - hostLength);

    const std::vector<ProxyRoute> routes = ParseProxyList(list);
    if (routes.size() > MAX_PROXY_ROUTES || (list.size() > MAX_PROXY_LIST_BYTES && !routes.empty()))
        std::abort();
    for (const ProxyRoute& route : routes) {
        if (route.direct) {
            if (!route.host.empty() || route.port != 0)
                std::abort();
            continue;
        }
        if (route.host.empty() || route.port < 1 || route.host.find_first_of("; \t\r\n:/[") != std::string::npos)
            std::abort();
    }

    // The list many times over, up to the limit: the work grows with it,
    // never faster.
    while (list.size() * 2 <= MAX_PROXY_LIST_BYTES && !list.empty())
        list += ";" + list;
    const auto start = std::chrono::steady_clock::now();
    BypassListNames(list, host, port);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double bound = 50e-3 + 200e-9 * static_cast<double>(list.size() + 1) * static_cast<double>(host.size() + 1);
    if (std::chrono::duration<double>(elapsed).count() > bound)
        std::abort();
    return 0;
}
