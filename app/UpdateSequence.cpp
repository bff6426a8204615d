#include "app/UpdateSequence.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "PatcherSettings.h"
#include "app/DecimalValue.h"
#include "app/Leftovers.h"
#include "app/ProgramStart.h"
#include "app/UpdateDecision.h"
#include "core/Exceptions.h"
#include "core/FileUtils.h"
#include "core/FreshFile.h"
#include "core/Log.h"
#include "core/SimpleXml.h"
#include "core/Waiting.h"
#include "net/DownloadRelease.h"
#include "net/HttpGet.h"
#include "proxy/ProxyAuth.h"
#include "proxy/ProxyLogin.h"
#include "net/Redirect.h"
#include "proxy/SystemProxy.h"
#include "policy/PolicyRules.h"
#include "trust/UpdateVerifier.h"
#include "ui/StatusWindow.h"

namespace {

[[noreturn]] void ReportUpdateFailure(int32_t code);
[[noreturn]] void LaunchMainProgram();

const char kLocalVersionFile[] = "sl.ver";
const char kVersionInfoFile[] = "verinfo.cfg";
const char kVersionInfoPath[] = "/Validate/getversion.php";
const char kMainProgram[] = "StoneleafMgr.exe";

// The sequence's own knock, posted to take a download's news that came
// during a wait.
const UINT WM_PATCHER_NEWS = WM_USER + 2;

// The version information is a few tags; nothing legitimate comes near this.
const int32_t kMaxVersionInfoBytes = 64 * 1024;

// Every message box is in the log, written before it shows: a run that is
// ended at the box still tells what it said.
void ShowMessageBox(HWND owner, const char* text, const char* caption) {
    WriteLog(LogLine("message_box")
                 .Text("caption", caption)
                 .Text("text", text)
                 .Text("owner", owner != nullptr ? "status" : "none"));
    // The box's own message loop is a wait: no step of the sequence runs
    // inside it.
    CWaitMark wait;
    MessageBoxA(owner, text, caption, MB_OK);
}

void ShowException(const EBaseException& e) { ShowMessageBox(g_hWnd, e.message, "Exception"); }

// The process ends here, after its last line.
[[noreturn]] void EndRun(const char* outcome) {
    LogRunEnd(outcome, 0);
    std::exit(0);
}

void LogDecision(const SequenceFacts& f, const Step& step, const char* reason = nullptr) {
    CLogLine line = LogLine("decision");
    line
                 .Text("after", DownloadKindName(f.kind))
                 .Number("failure", f.failureCode)
                 .Number("local_version", f.localVersion)
                 .Number("server_version", f.serverVersion)
                 .Number("announced_size", f.announcedSize)
                 .Number("received_size", f.receivedSize)
                 .Text("verification", VerificationName(f.verification))
                 .Text("next", StepName(step.kind))
                 .Number("code", step.code);
    if (reason != nullptr)
        line.Text("reason", reason);
    WriteLog(line);
}

// What the run goes by: the build's settings as the policy left them.
RunSettings g_settings = BuildSettings();

// The version that sl.ver names, 0 when none.
int32_t g_localVersion = 0;

// The download that runs: the only one whose notifications count, read
// from the object itself (TakeNews).
CHttpGet* g_download = nullptr;

// The sequence starts once a run.
bool g_started = false;

// Where the download that runs goes: the update server, or in https where
// a redirect sent it; the hops it has made, the places it has been, and
// since when, which all its hops share.
HttpsTarget g_target;
int g_hops = 0;
std::vector<HttpsTarget> g_visited;
DWORD g_hopsStart = 0;
const int kMaxRedirects = 5;

void AimAtServer(const char* path) {
    g_target = HttpsTarget{g_settings.host.c_str(), g_settings.port, path};
    g_hops = 0;
    g_visited.assign(1, g_target);
}

// The application's messages that the sequence did not act on, in the log
// once a kind a run: another program's, or a copy of one already taken.
void IgnoreMessage(UINT message, const char* reason) {
    static bool logged[5];
    const int kind = message == WM_PATCHER_START    ? 0
                     : message == WM_HTTPGET_DATA   ? 1
                     : message == WM_HTTPGET_DONE   ? 2
                     : message == WM_HTTPGET_FAILED ? 3
                                                    : 4;
    if (logged[kind])
        return;
    logged[kind] = true;
    static const char* const kNames[] = {"start", "data", "done", "failed", "other"};
    WriteLog(LogLine("ignored_message")
                 .Text("message", kNames[kind])
                 .Number("id", static_cast<int64_t>(message - WM_USER))
                 .Text("reason", reason)
                 .Text("delivery", (InSendMessageEx(nullptr) & ISMEX_SEND) != 0 ? "sent" : "posted"));
}

// The bar's count when the update's download began, for a second attempt
// that logs in to the proxy.
int32_t g_receivedBeforeUpdate = 0;

// Routes from..to (not included) not tried, and the reason.
void LogRoutesSkipped(const std::vector<ProxyRoute>& routes, size_t from, size_t to, const char* reason) {
    const std::string skipped = RoutesText(std::vector<ProxyRoute>(routes.begin() + from, routes.begin() + to));
    WriteLog(LogLine("routes_skipped").Text("routes", skipped.c_str()).Text("reason", reason));
}

// Connects the download by the first route that takes it: a proxy that
// cannot be resolved or reached is skipped for the next; the last route's
// failure is the download's. Each route's connection gets the connect limit,
// all of them together the stall limit: a route started when less is left
// gets what is left, and none is started when nothing is, except a DIRECT
// that ends the list, which keeps one connect limit of its own.
void ConnectByRoutes(CHttpGet* download, const std::vector<ProxyRoute>& routes) {
    // The hops of one download share the routes' time, from its first
    // connection on (the proxy lookup before it has a bound of its own).
    if (g_hops == 0)
        g_hopsStart = GetTickCount();
    const uint32_t passed = GetTickCount() - g_hopsStart;
    const uint32_t totalMs = passed < g_settings.stallSeconds * 1000u ? g_settings.stallSeconds * 1000u - passed : 1;
    const char* host = g_target.host.c_str();
    const int32_t port = g_target.port;
    const uint32_t connectMs = g_settings.connectSeconds * 1000;
    const bool lastIsDirect = routes.back().direct;
    const DWORD start = GetTickCount();
    for (size_t i = 0;;) {
        const ProxyRoute& route = routes[i];
        if (route.direct) {
            download->port = port;
            download->SetServerName(host);
            download->SetNamesProxy(false);  // after a proxy that failed
            if (UPDATE_HTTPS)
                download->SetTls(host);
        } else {
            download->port = route.port;
            download->SetServerName(route.host.c_str());
            download->SetProxyFor(host, port);
            if (UPDATE_HTTPS) {
                download->SetTunnelTo(host, port);  // TLS to the server inside
                download->SetTls(host);
            }
        }
        download->SetLimits(LimitsForRoute(download->Limits(), totalMs, connectMs, GetTickCount() - start,
                                           RoleOfRoute(i, routes.size(), lastIsDirect)));
        try {
            download->Connect();
            return;
        } catch (const EHttpException& e) {
            const size_t next =
                NextRoute(e.code, i, routes.size(), lastIsDirect, GetTickCount() - start, totalMs, connectMs);
            if (next == routes.size()) {
                // The routes not tried, and why: the routes' time is used up,
                // or the route's failure is not one that the next can mend.
                if (i + 1 < routes.size())
                    LogRoutesSkipped(routes, i + 1, routes.size(),
                                     TriesNextRoute(e.code) ? "no_time_left" : "not_a_route_failure");
                throw;
            }
            if (next != i + 1)
                LogRoutesSkipped(routes, i + 1, next, "time_kept_for_direct");
            i = next;
        }
    }
}

// After a proxy's 407 to the tunnel: the same proxy again, on a new
// connection, its CONNECT logged in with the strongest scheme it offers
// that can be used. Throws as Connect does; refused when none can.
void ConnectWithTunnelLogin(CHttpGet* download, const EHttpException& refused) {
    CProxyLogin login;
    if (!login.Choose(ReadProxyChallenges(download->TunnelChallenges()), download->serverName, download->port,
                      download->Limits().stallMs)) {
        login.WriteLogLine(nullptr);
        throw refused;
    }
    download->SetTunnelLogin(&login);
    try {
        download->Connect();
    } catch (const EHttpException& e) {
        download->SetTunnelLogin(nullptr);
        login.WriteLogLine(e.code == HTTP_ERR_STALLED || e.code == HTTP_ERR_CONNECT ? "no_answer" : "refused");
        throw;
    }
    download->SetTunnelLogin(nullptr);
    login.WriteLogLine("accepted");
}

// Creates, connects and starts one download. On an error of the connection
// or the request the target file is removed and the error passed on as it
// came: a download's own (EHttpGetException) stays told apart from the
// connection's.
void StartDownload(const char* path, const char* targetFile, int32_t kind, int32_t maxBodyBytes,
                   CHttpGet::BodySize sizeRule, CProxyLogin* login = nullptr) {
    const ProxyDecision way = ChooseProxy(g_target.host.c_str(), g_target.port, path);
    CHttpGet* download = new (std::nothrow) CHttpGet(g_hWnd);
    if (download == nullptr) {
        RemoveFileEntry(targetFile);
        CHttpGet::LogNotMade(path, HTTP_ERR_NO_MEMORY);
        throw EHttpException(HTTP_ERR_NO_MEMORY, HttpErrorText(HTTP_ERR_NO_MEMORY), 0);
    }
    try {
        download->SetRequestPath(path);
        download->SetLimits(DownloadLimits(g_settings.stallSeconds, g_settings.minRate, kind));
        try {
            ConnectByRoutes(download, way.routes);
        } catch (const EHttpException& e) {
            if (e.code != HTTP_ERR_PROXY_AUTH || !download->Tunnels())
                throw;
            ConnectWithTunnelLogin(download, e);
        }
        // The login goes only to the proxy that asked for it.
        if (login != nullptr && login->IsFor(*download)) {
            if (const int32_t code = login->LogIn(download))
                throw EHttpException(code, HttpErrorText(code), 0);
        }
        download->Get(path, targetFile, kind, maxBodyBytes, sizeRule);
        g_download = download;
    } catch (const EHttpException& e) {
        download->LogEnd(e.code, e.message);
        ReleaseDownload(download);  // it has no worker: deleted at once
        RemoveFileEntry(targetFile);
        throw;
    }
}

void ReadLocalVersion(int leftoversRemoved) {
    CSimpleXml reader;
    char value[32] = "";
    const char* state = "read";
    const char* error = nullptr;  // why a file that is there could not be read
    try {
        reader.LoadFromFile(kLocalVersionFile);
        reader.GetValue("localversion", value, sizeof value);
        g_localVersion = ParseDecimalValue(value);
    } catch (const EBaseException& e) {
        g_localVersion = 0;
        const bool missing =
            GetFileAttributesA(kLocalVersionFile) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
        state = missing ? "missing" : "unreadable";
        error = missing ? nullptr : e.message;
    } catch (...) {
        g_localVersion = 0;
        state = "unreadable";
    }
    reader.FreeBuffer();
    CLogLine line = LogLine("local_version");
    line.Number("value", g_localVersion).Text("sl_ver", state).Text("text", value);
    if (error != nullptr)
        line.Text("error", error);
    WriteLog(line.Number("leftovers_removed", leftoversRemoved));
}

void RequestVersionInfo() {
    RemoveFileEntry(kVersionInfoFile);
    AimAtServer(kVersionInfoPath);
    StartDownload(kVersionInfoPath, kVersionInfoFile, DOWNLOAD_VERSION_INFO, kMaxVersionInfoBytes,
                  CHttpGet::BODY_AT_MOST);
}

void ParseVersionInfo() {
    try {
        CFileUtils files;
        std::unique_ptr<char[]> text(files.ReadWholeFile(kVersionInfoFile));
        CSimpleXml reader;
        char value[128];
        // The values as they stand in the file beside what they gave: a
        // portal's page or a wrong tag shows in the log. (A missing tag gives
        // an empty text.)
        CLogLine line = LogLine("version_info");
        reader.FindValue(text.get(), "slversion", value, sizeof value);
        g_serverVersion = ParseDecimalValue(value);
        line.Number("slversion", g_serverVersion).Text("slversion_text", value);
        reader.FindValue(text.get(), "slfilesize", value, sizeof value);
        g_updateSize = ParseDecimalValue(value);
        WriteLog(line.Number("slfilesize", g_updateSize).Text("slfilesize_text", value));
    } catch (const EBaseException& e) {
        // What the loader says goes to the log; the box says what failed.
        WriteLog(LogLine("version_info").Text("read", "failed").Text("error", e.message));
        throw EBaseException(0, FindCode(CODE_VERSION_FILE, 0)->text, e.code);
    }
}

void RequestUpdate() {
    char fileName[128];
    std::snprintf(fileName, sizeof fileName, "slu%d.exe", static_cast<int>(g_serverVersion));
    RemoveFileEntry(fileName);
    g_phase = PHASE_DOWNLOADING;
    char path[256];
    std::snprintf(path, sizeof path, "/Updates/%s", fileName);
    // The announced size bounds the download: a body that grows past it
    // ends there, with the size check's code, and one that falls short is
    // never stored under the update's name.
    g_receivedBeforeUpdate = g_receivedBytes;
    AimAtServer(path);
    StartDownload(path, fileName, DOWNLOAD_UPDATE, UpdateBodyLimit(g_updateSize), CHttpGet::BODY_EXACTLY);
    StatusPhaseChanged();
}

// After a proxy's 407: the same download again, logged in to that proxy
// with the strongest scheme it offers that can be used. Once per download.
// Returns -1 when it started (or its start failed and was shown), 0 when no
// login could be given, else the code the download ends with.
// The ended download asked again, for path (its own, or where a redirect
// leads), with the limits of its kind; it is released first. Throws as
// StartDownload does.
void RestartDownload(CHttpGet* ended, const char* path, CProxyLogin* login) {
    const int32_t kind = ended->kind;
    char again[CHttpGet::PATH_SIZE], target[CHttpGet::PATH_SIZE];
    std::snprintf(again, sizeof again, "%s", path);
    std::snprintf(target, sizeof target, "%s", ended->targetPath);
    g_download = nullptr;
    ReleaseDownload(ended);
    if (kind == DOWNLOAD_UPDATE) {
        g_receivedBytes = g_receivedBeforeUpdate;
        StartDownload(again, target, kind, UpdateBodyLimit(g_updateSize), CHttpGet::BODY_EXACTLY, login);
    } else {
        StartDownload(again, target, kind, kMaxVersionInfoBytes, CHttpGet::BODY_AT_MOST, login);
    }
}

// The login that the download running was restarted with, until its answer
// tells the proxy's verdict on it.
std::unique_ptr<CProxyLogin> g_login;

// The login's line with the proxy's verdict, and the login let go.
void FinishLogin(const char* verdict) {
    g_login->WriteLogLine(verdict);
    g_login.reset();
}

// The running download's login, if any, logged with the proxy's verdict:
// the download's answer (status) anything but another 407 accepts it.
void EndLogin(const CHttpGet* download) {
    if (g_login == nullptr)
        return;
    const int32_t status = download != nullptr ? download->StatusCode() : 0;
    FinishLogin(status == 407 ? "refused" : status != 0 ? "accepted" : "no_answer");
}

int32_t RetryWithProxyLogin(CHttpGet* ended) {
    std::unique_ptr<CProxyLogin> login(new (std::nothrow) CProxyLogin);
    if (login == nullptr)
        return 0;
    if (!login->Choose(ReadProxyChallenges(ended->ProxyChallenges()), ended->serverName, ended->port,
                       ended->Limits().stallMs)) {
        login->WriteLogLine(nullptr);
        return 0;
    }
    // The 407 is answered: a challenge, not the download's failure.
    ended->LogChallenge();
    g_login = std::move(login);
    int32_t result = -1;
    try {
        RestartDownload(ended, ended->RequestPath(), g_login.get());
        return -1;  // the verdict comes with its answer
    } catch (const EHttpException& e) {
        // A refused login ends the download as the 407 would have.
        if (CodeCountsAs(e.code, COUNTS_LOGIN_END))
            result = e.code;
        FinishLogin(e.code == HTTP_ERR_PROXY_AUTH ? "refused" : "no_answer");
        if (result < 0)
            ShowException(e);
    } catch (const EBaseException& e) {
        FinishLogin("no_answer");
        ShowException(e);
    }
    return result;
}

void OnDownloadProgress(CHttpGet* download, int32_t blockLength) {
    // The count saturates: past 2 GiB of raw bytes the bar simply stays full.
    if (download->kind == DOWNLOAD_UPDATE)
        g_receivedBytes = blockLength > INT32_MAX - g_receivedBytes ? INT32_MAX : g_receivedBytes + blockLength;
    StatusProgressChanged();
}

// What the sequence knows when a download of this kind has ended.
SequenceFacts Facts(int32_t kind, int32_t failureCode) {
    return {kind,         failureCode,     g_localVersion,        g_serverVersion,
            g_updateSize, g_receivedBytes, VERIFICATION_NOT_DONE, g_settings.refuseDowngrade};
}

// Starts the update program, which must carry a pinned publisher's
// signature; the file stays open against writers until the shell has
// started it. Reports code 101, removing the file, otherwise.
[[noreturn]] void VerifyAndStartUpdate(SequenceFacts facts, const char* fileName) {
    CVerifiedFile verified;
    facts.verification = verified.Verify(fileName) ? VERIFICATION_ACCEPTED : VERIFICATION_REFUSED;
    const Step step = NextStep(facts);
    LogDecision(facts, step);
    if (step.kind != STEP_START_UPDATE) {
        verified.Close();
        RemoveFileEntry(fileName);
        ReportUpdateFailure(step.code);
    }
    const Step after = StepAfterUpdateStart(StartProgram(fileName, nullptr));
    verified.Close();
    if (after.kind == STEP_REPORT_FAILURE)
        ReportUpdateFailure(after.code);
    if (after.kind == STEP_START_MAIN_PROGRAM)
        LaunchMainProgram();
    EndRun("update_started");
}

void OnDownloadComplete(int32_t kind, const char* fileName) {
    if (kind == DOWNLOAD_VERSION_INFO) {
        try {
            ParseVersionInfo();
        } catch (const EBaseException& e) {
            ShowException(e);
            return;
        }
    }
    const SequenceFacts facts = Facts(kind, 0);
    const Step step = NextStep(facts);
    LogDecision(facts, step);
    switch (step.kind) {
    case STEP_START_MAIN_PROGRAM:
        LaunchMainProgram();
    case STEP_DOWNLOAD_UPDATE:
        try {
            RequestUpdate();
        } catch (const EBaseException& e) {
            ShowException(e);
        }
        return;
    case STEP_VERIFY_UPDATE:
        VerifyAndStartUpdate(facts, fileName);
    case STEP_REPORT_FAILURE:
        // Nothing refused stays under the update's name.
        if (kind == DOWNLOAD_UPDATE)
            RemoveFileEntry(fileName);
        ReportUpdateFailure(step.code);
    case STEP_START_UPDATE:  // only after the verification
    case STEP_NOTHING:
    case STEP_END:
    case STEP_SHOW_MAIN_START_FAILURE:
    case STEP_SHOW_EXCEPTION:
        return;
    }
}

[[noreturn]] void ReportUpdateFailure(int32_t code) {
    char text[256];
    FormatFailureReport(code, text, sizeof text);
    ShowMessageBox(nullptr, text, "Can't retrieve update.");
    LaunchMainProgram();
}

[[noreturn]] void LaunchMainProgram() {
    const ProgramStart start = StartProgram(kMainProgram, "_LINKED_");
    if (StepAfterMainStart(start).kind == STEP_SHOW_MAIN_START_FAILURE)
        ShowMessageBox(g_hWnd, FindCode(CODE_MAIN_PROGRAM, 0)->text, "Exception");
    EndRun(start == PROGRAM_STARTED    ? "main_program_started"
           : start == PROGRAM_DECLINED ? "main_program_declined"
                                       : "main_program_not_started");
}

}  // namespace

RunSettings BuildSettings() {
    RunSettings build;
    build.host = UPDATE_HOST;
    build.port = UPDATE_PORT;
    build.offlineStart = OFFLINE_START;
    build.stallSeconds = STALL_SECONDS;
    build.connectSeconds = CONNECT_SECONDS;
    build.minRate = MIN_RATE;
    build.refuseDowngrade = REFUSE_DOWNGRADE;
    return build;
}

void PrepareSequence(const RunSettings& settings) {
    g_settings = settings;
    // With updates off nothing is asked of the network.
    if (!g_settings.updatesDisabled)
        StartProxyLookup(g_settings.host.c_str(), g_settings.port, kVersionInfoPath, g_settings.stallSeconds * 1000,
                         UPDATE_HTTPS);
}

void LogRunEnd(const char* outcome, int exitCode) {
    WriteLog(LogLine("end").Text("outcome", outcome).Number("exit", exitCode));
}

void FormatFailureReport(int32_t code, char* out, size_t capacity) {
    std::snprintf(out, capacity,
                  "There was a problem in retrieving an update.  Error Code = [%d].  Please contact "
                  "%s and provide error code for assistance.",
                  static_cast<int>(code), SUPPORT_ADDRESS);
}

namespace {

// After a wait of the window thread: news of the download that came during
// it is taken now.
void TakeNewsAfterWait() {
    if (g_download != nullptr && g_download->HasNews())
        PostMessageA(g_hWnd, WM_PATCHER_NEWS, 0, 0);
}

void OnDownloadDone(CHttpGet* download) {
    EndLogin(download);
    const int32_t kind = download->kind;
    char fileName[128];
    std::snprintf(fileName, sizeof fileName, "%s", download->targetPath);
    g_receivedBytes = download->totalBytes;
    download->LogEnd(0, nullptr);
    g_download = nullptr;
    ReleaseDownload(download);
    OnDownloadComplete(kind, fileName);
}

// In https, a redirect of the download that ended: the next hop started
// (true; or its start failed and was shown), or a refusal logged (false:
// the answer stays code 10). A redirect line for each.
bool FollowRedirect(CHttpGet* ended) {
    HttpsTarget next;
    RedirectRule rule = ResolveRedirect(g_target, ended->Location(), &next);
    const char* result = RedirectRuleName(rule);
    if (rule == REDIRECT_OK && g_hops >= kMaxRedirects)
        result = "too_many";
    else if (rule == REDIRECT_OK && std::find(g_visited.begin(), g_visited.end(), next) != g_visited.end())
        result = "loop";
    const std::string to = rule == REDIRECT_OK ? next.host + ":" + std::to_string(next.port) + next.path : "";
    CLogLine line = LogLine("redirect");
    line.Number("status", ended->StatusCode())
        .Text("from", (g_target.host + ":" + std::to_string(g_target.port) + g_target.path).c_str())
        .Text("location", ended->Location().c_str())
        .Text("to", to.c_str())
        .Number("hop", g_hops + 1)
        .Text("result", result);
    WriteLog(line);
    if (rule != REDIRECT_OK || std::strcmp(result, "followed") != 0)
        return false;
    ++g_hops;
    g_visited.push_back(next);
    g_target = next;
    try {
        RestartDownload(ended, next.path.c_str(), nullptr);
    } catch (const EBaseException& e) {
        ShowException(e);
    }
    return true;
}

// download: null when the failure's notification carried no object (the
// connection failed under the worker), as the sequence has always told it.
void OnDownloadFailed(CHttpGet* download, int32_t code) {
    const int32_t kind = download != nullptr ? download->kind : 0;
    CHttpGet* ended = download != nullptr ? download : g_download;
    // received_size is the decoded body, as on success, here what had
    // come of it before the failure.
    uint64_t body = ended != nullptr ? ended->BodyBytes() : 0;
    EndLogin(ended);
    // A proxy's 407 that a login may answer is told as a challenge, once a
    // login is chosen for it.
    const bool loginAsked = code == HTTP_ERR_PROXY_AUTH && download != nullptr && !download->LogsInToProxy();
    if (ended != nullptr && !loginAsked)
        ended->LogEnd(code, HttpErrorText(code));
    // Plain HTTP keeps its code 10 for every redirect.
    if (UPDATE_HTTPS && code == HTTP_ERR_STATUS && download != nullptr && IsRedirectStatus(download->StatusCode()) &&
        FollowRedirect(download))
        return;
    if (loginAsked) {
        const int32_t after = RetryWithProxyLogin(download);
        if (after == 0)
            download->LogEnd(code, HttpErrorText(code));  // no login to give: the 407 stands
        if (after < 0)
            return;
        if (after > 0) {
            // The download went with the login's failed start.
            download = nullptr;
            code = after;
            body = 0;
        }
    }
    g_download = nullptr;
    ReleaseDownload(download);
    SequenceFacts facts = Facts(kind, code);
    facts.receivedSize = body > INT32_MAX ? INT32_MAX : static_cast<int32_t>(body);
    const Step step = NextStep(facts);
    LogDecision(facts, step);
    ReportUpdateFailure(step.code);
}

// A knock of the download: what it says is taken from the download the
// sequence holds, once; a knock with nothing behind it is dropped.
void OnDownloadNews(UINT message) {
    CHttpGet* download = g_download;
    if (download == nullptr) {
        IgnoreMessage(message, "no_download");
        return;
    }
    const DownloadNews news = download->TakeNews();
    if (!news.data && news.end == 0) {
        IgnoreMessage(message, "nothing_told");
        return;
    }
    if (news.data) {
        OnDownloadProgress(download, news.dataBytes);
        if (news.end == 0) {
            download->Resume();
            return;
        }
    }
    if (news.end == WM_HTTPGET_DONE)
        OnDownloadDone(download);
    else
        OnDownloadFailed(news.withObject ? download : nullptr, news.code);
}

}  // namespace

void HandleSequenceMessage(UINT message, WPARAM, LPARAM) {
    // Nothing another program can send steers the sequence: the message's
    // parameters are never read. A wait of the window thread (one of the
    // sequence's, or a box) answers the window's messages; none of them
    // enters the sequence inside it, and a download's news that came during
    // it is taken after it.
    const bool news = message == WM_HTTPGET_DATA || message == WM_HTTPGET_DONE || message == WM_HTTPGET_FAILED ||
                      message == WM_PATCHER_NEWS;
    if (InAnsweringWait()) {
        if (!news)
            IgnoreMessage(message, "in_wait");
        return;
    }
    if (news) {
        OnDownloadNews(message);
        return;
    }
    if (message != WM_PATCHER_START) {
        IgnoreMessage(message, "unknown");
        return;
    }
    if (g_started) {
        IgnoreMessage(message, "second_start");
        return;
    }
    g_started = true;
    SetAfterWaitHandler(TakeNewsAfterWait);
    {
        g_phase = PHASE_CHECKING;
        StatusPhaseChanged();
        const int removed = RemoveLeftovers();
        try {
            ReadLocalVersion(removed);
            if (g_settings.updatesDisabled) {
                // The administrator's policy: as when the versions are equal.
                LogDecision(Facts(DOWNLOAD_VERSION_INFO, 0), Step{STEP_START_MAIN_PROGRAM, 0}, "updates_disabled");
                LaunchMainProgram();
            }
            RequestVersionInfo();
        } catch (const EHttpGetException& e) {
            ShowException(e);
        } catch (const EHttpException& e) {
            // A server out of reach opens the product when the publisher
            // chose so; any answer at all, however bad, is reported as ever.
            if (g_settings.offlineStart && ServerUnreachable(e.code)) {
                LogDecision(Facts(DOWNLOAD_VERSION_INFO, e.code), Step{STEP_START_MAIN_PROGRAM, 0}, "unreachable");
                LaunchMainProgram();
            }
            LogDecision(Facts(DOWNLOAD_VERSION_INFO, e.code), Step{STEP_SHOW_EXCEPTION, e.code},
                        ServerUnreachable(e.code) ? "unreachable" : nullptr);
            ShowException(e);
        } catch (const EBaseException& e) {
            ShowException(e);
        }
    }
}
