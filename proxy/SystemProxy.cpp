#include "proxy/SystemProxy.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/SystemLibrary.h"
#include "core/Waiting.h"
#include "net/Url.h"

namespace {

struct CWinHttp {
    decltype(&::WinHttpGetIEProxyConfigForCurrentUser) GetIEProxyConfigForCurrentUser;
    decltype(&::WinHttpGetDefaultProxyConfiguration) GetDefaultProxyConfiguration;
    decltype(&::WinHttpGetProxyForUrl) GetProxyForUrl;
    decltype(&::WinHttpOpen) Open;
    decltype(&::WinHttpSetTimeouts) SetTimeouts;
};

bool Load(CWinHttp* api) {
    HMODULE dll = LoadSystemLibrary("winhttp.dll");
    return ResolveFunction(dll, "WinHttpGetIEProxyConfigForCurrentUser", &api->GetIEProxyConfigForCurrentUser) &&
           ResolveFunction(dll, "WinHttpGetDefaultProxyConfiguration", &api->GetDefaultProxyConfiguration) &&
           ResolveFunction(dll, "WinHttpGetProxyForUrl", &api->GetProxyForUrl) &&
           ResolveFunction(dll, "WinHttpOpen", &api->Open) &&
           ResolveFunction(dll, "WinHttpSetTimeouts", &api->SetTimeouts);
}

// Proxy names and lists are ASCII; any other character becomes '?', which
// names no host. Cut one past the longest list taken, so that a longer one
// is still refused as too long.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != L'\0' && out.size() <= MAX_PROXY_LIST_BYTES; ++text)
        out += *text > 0 && *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// An ASCII text as a wide one, null included.
std::vector<wchar_t> Wide(const std::string& text) {
    std::vector<wchar_t> wide(text.begin(), text.end());
    wide.push_back(L'\0');
    return wide;
}

// Gives back a string that WinHTTP allocated.
void Free(wchar_t* text) {
    if (text != nullptr)
        GlobalFree(text);
}

// What the settings say, and what is needed to ask again. The lookup's
// thread writes it before it ends; the window thread reads it only after.
// Made once and never freed: a thread that has not ended by the process's
// end may still be writing it.
struct CLookup {
    std::string host;
    bool secure = false;
    int32_t port = 0;
    std::string path;  // the URL's path the automatic configuration was asked for
    uint32_t waitLimitMs = 0;
    CWinHttp api = {};
    HINTERNET session = nullptr;
    bool autoDetect = false;
    wchar_t* configUrl = nullptr;  // as WinHTTP gave it, kept for the run
    DWORD autoError = 0;  // why the automatic configuration gave no answer
    ProxySettings settings;
    DWORD ms = 0;  // the lookup's own time
};

bool HasConfigUrl(const CLookup& lookup) { return lookup.configUrl != nullptr && lookup.configUrl[0] != L'\0'; }

CLookup* g_lookup = nullptr;
HANDLE g_thread = nullptr;
bool g_taken = false;   // the first result has been taken, or given up on
bool g_usable = false;  // the lookup's result can be read

// How far the first lookup has come, for a line that must be written
// before it has ended: the thread publishes what it asks WinHTTP for
// (g_waitingFor) before it says it is asking (release), and never touches
// it again.
enum LookStage { LOOK_SETTINGS, LOOK_AUTOMATIC };
std::atomic<int> g_stage{LOOK_SETTINGS};
std::string g_waitingFor;
// The path of a first Choose that is waiting for the lookup; null when none is.
const char* g_choosingPath = nullptr;

void AskAutomatic(CLookup& lookup) {
    ProxySettings& s = lookup.settings;
    s.autoAnswered = false;
    s.autoList.clear();
    lookup.autoError = 0;
    if (lookup.session == nullptr) {
        lookup.session = lookup.api.Open(L"Stoneleaf Patcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0);
        if (lookup.session == nullptr) {
            lookup.autoError = GetLastError();
            return;
        }
        // Fetching a script waits no longer than a connection may.
        const int limit = static_cast<int>(lookup.waitLimitMs);
        lookup.api.SetTimeouts(lookup.session, limit, limit, limit, limit);
    }
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (lookup.autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (HasConfigUrl(lookup)) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = lookup.configUrl;
    }
    options.fAutoLogonIfChallenged = FALSE;  // no credentials leave for a script's server
    const std::vector<wchar_t> url = Wide(HttpUrl(lookup.host, lookup.port, lookup.path, lookup.secure));
    WINHTTP_PROXY_INFO info = {};
    if (!lookup.api.GetProxyForUrl(lookup.session, url.data(), &options, &info)) {
        lookup.autoError = GetLastError();
        return;
    }
    s.autoAnswered = true;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)
        s.autoList = Narrow(info.lpszProxy);
    Free(info.lpszProxy);
    Free(info.lpszProxyBypass);
}

void Look(CLookup& lookup) {
    const DWORD start = GetTickCount();
    ProxySettings& s = lookup.settings;
    s.winhttp = Load(&lookup.api);
    if (s.winhttp) {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user = {};
        if (lookup.api.GetIEProxyConfigForCurrentUser(&user)) {
            lookup.autoDetect = user.fAutoDetect != FALSE;
            lookup.configUrl = user.lpszAutoConfigUrl;
            s.fixedList = Narrow(user.lpszProxy);
            s.fixedBypass = Narrow(user.lpszProxyBypass);
            Free(user.lpszProxy);
            Free(user.lpszProxyBypass);
        }
        WINHTTP_PROXY_INFO machine = {};
        if (lookup.api.GetDefaultProxyConfiguration(&machine)) {
            if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
                s.machineList = Narrow(machine.lpszProxy);
                s.machineBypass = Narrow(machine.lpszProxyBypass);
            }
            Free(machine.lpszProxy);
            Free(machine.lpszProxyBypass);
        }
        s.autoAsked = lookup.autoDetect || HasConfigUrl(lookup);
        if (s.autoAsked) {
            if (&lookup == g_lookup) {
                g_waitingFor = std::string(lookup.autoDetect ? "auto_detect" : "") +
                               (lookup.autoDetect && HasConfigUrl(lookup) ? "," : "") +
                               (HasConfigUrl(lookup) ? "config_url " + Narrow(lookup.configUrl) : "");
                g_stage.store(LOOK_AUTOMATIC, std::memory_order_release);
            }
            AskAutomatic(lookup);
        }
    }
    lookup.ms = GetTickCount() - start;
}

DWORD WINAPI LookupThread(void*) {
    // Nothing leaves the thread; what it did not find stays unset: direct.
    try {
        Look(*g_lookup);
    } catch (...) {
    }
    return 0;
}

// The automatic configuration asked again for another URL, on a thread of
// its own with a copy of what it needs: a script that never answers for
// that URL is left to run alone, and the first answer stands.
class CAskAgainWork : public CBackgroundWork {
public:
    explicit CAskAgainWork(const CLookup& lookup) : lookup_(lookup) {}
    void Run() override { AskAutomatic(lookup_); }
    const CLookup& Result() const { return lookup_; }

private:
    CLookup lookup_;
};

const char* AutoState(const CLookup& lookup) {
    if (!lookup.settings.autoAsked)
        return "not_asked";
    return lookup.settings.autoAnswered ? "answered" : "failed";
}

}  // namespace

void StartProxyLookup(const char* host, int32_t port, const char* path, uint32_t waitLimitMs, bool secure) {
    try {
        CLookup* lookup = new CLookup;
        lookup->host = host;
        lookup->port = port;
        lookup->secure = secure;
        lookup->path = path;
        lookup->waitLimitMs = waitLimitMs;
        g_lookup = lookup;
    } catch (...) {
        return;  // no memory: the first request goes direct
    }
    g_thread = CreateThread(nullptr, 0, LookupThread, nullptr, 0, nullptr);
}

namespace {

// What a lookup that has not ended is waiting for: the settings, or the
// automatic configuration (auto-detection, the script's URL).
std::string WaitingFor() {
    if (g_stage.load(std::memory_order_acquire) != LOOK_AUTOMATIC)
        return "settings";
    return g_waitingFor;
}

ProxyDecision Choose(const char* host, int32_t port, const char* path) {
    const DWORD start = GetTickCount();
    const char* how = "asked_again";
    if (!g_taken) {
        g_taken = true;
        if (g_thread != nullptr) {
            g_choosingPath = path;
            g_usable = WaitAnswering(g_thread, g_lookup->waitLimitMs) == WAIT_END_DONE;
            g_choosingPath = nullptr;
            how = g_usable ? "found" : "timed_out";
        } else if (g_lookup != nullptr) {
            // No thread could be had: the lookup runs here.
            Look(*g_lookup);
            g_usable = true;
            how = "found_here";
        } else {
            how = "no_memory";
        }
    } else if (g_usable && g_lookup->settings.autoAnswered &&
               (g_lookup->path != path || g_lookup->host != host || g_lookup->port != port)) {
        CLookup again = *g_lookup;
        again.host = host;
        again.port = port;
        again.path = path;
        CAskAgainWork* work = new CAskAgainWork(again);
        if (RunAnswering(work, g_lookup->waitLimitMs) == WAIT_END_DONE) {
            const CLookup& asked = work->Result();
            g_lookup->host = host;
            g_lookup->port = port;
            g_lookup->path = path;
            g_lookup->session = asked.session;
            g_lookup->autoError = asked.autoError;
            g_lookup->settings.autoAnswered = asked.settings.autoAnswered;
            g_lookup->settings.autoList = asked.settings.autoList;
        } else {
            how = "timed_out";  // the first answer stands
        }
        work->Release();
    } else {
        how = "as_before";
    }
    const DWORD waitMs = GetTickCount() - start;

    // Settings that were not read in time count as none set: direct.
    ProxySettings none;
    none.winhttp = true;
    const ProxySettings& settings = g_usable ? g_lookup->settings : none;
    // The bypass list and the automatic answer for the server asked of
    // (a redirect's may be another).
    ProxyDecision decision = g_lookup != nullptr ? DecideProxy(settings, host, port, g_lookup->secure)
                                                 : DecideProxy(settings, host, port);

    // What was decided first, then what it was decided from: a line cut
    // short keeps the decision.
    const std::string routes = RoutesText(decision.routes);
    CLogLine line = LogLine("proxy");
    line.Text("server", (std::string(host) + ":" + std::to_string(port)).c_str())
        .Text("path", path)
        .Text("source", ProxySourceName(decision.source))
        .Number("bypassed", decision.bypassed ? 1 : 0)
        .Text("routes", routes.c_str())
        .Text("lookup", how)
        .Number("lookup_ms", g_usable ? g_lookup->ms : 0)
        .Number("wait_ms", waitMs);
    if (!g_usable && g_thread != nullptr)
        line.Text("waiting_for", WaitingFor().c_str());
    if (g_usable) {
        const std::string configUrl = Narrow(g_lookup->configUrl);
        line.Number("auto_detect", g_lookup->autoDetect ? 1 : 0)
            .Text("config_url", configUrl.c_str())
            .Text("auto", AutoState(*g_lookup))
            .Number("auto_error", g_lookup->autoError)
            .Text("auto_list", settings.autoList.c_str())
            .Text("fixed", settings.fixedList.c_str())
            .Text("fixed_bypass", settings.fixedBypass.c_str())
            .Text("machine", settings.machineList.c_str())
            .Text("machine_bypass", settings.machineBypass.c_str());
    }
    WriteLog(line);
    return decision;
}

}  // namespace

void LogUnfinishedProxyLookup() {
    if (g_choosingPath == nullptr || g_lookup == nullptr)
        return;
    WriteLog(LogLine("proxy")
                 .Text("server", (g_lookup->host + ":" + std::to_string(g_lookup->port)).c_str())
                 .Text("path", g_choosingPath)
                 .Text("lookup", "window_closed")
                 .Text("waiting_for", WaitingFor().c_str()));
}

ProxyDecision ChooseProxy(const char* host, int32_t port, const char* path) {
    // Out of memory while choosing: direct, as with nothing set.
    try {
        return Choose(host, port, path);
    } catch (...) {
        return ProxyDecision{PROXY_NONE, false, {ProxyRoute{true, std::string(), 0}}};
    }
}
