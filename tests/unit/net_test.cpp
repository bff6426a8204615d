// The server connection and the download against the loopback scenario server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Compress.h"
#include "DownloadHarness.h"
#include "TestServer.h"
#include "core/Exceptions.h"
#include "net/Http.h"
#include "net/HttpGet.h"
#include "net/HttpResponse.h"

using testserver::Response;
using testserver::SetScenario;

namespace {

// The code of the connection's failure, -1 when it was made; the system's
// error number that came with it in error.
int ConnectError(CHttp& http, int32_t* error = nullptr) {
    // Only EHttpException is caught; an exception of an unrelated type leaves the helper and fails
    // the test.
    try {
        http.Connect();
    } catch (const EHttpException& e) {
        // The number is reachable in two ways, in the exception and from the object, and both must
        // agree.
        EXPECT_EQ(static_cast<uint32_t>(e.value), http.SystemError());
        // Left untouched when the connection is made, so callers set it to -1 first and can tell
        // that no number was given.
        if (error != nullptr)
            *error = e.value;
        return e.code;
    }
    return -1;
}

// The socket library's numbers for a name it cannot resolve: not found, no
// answer from a name server (as where there is none), or no address.
bool IsNameError(int32_t error) { return error >= WSAHOST_NOT_FOUND && error <= WSANO_DATA; }

// Runs any callable and gives the code it threw, or -1 when it returned normally, the same
// convention as ConnectError.
template <typename F>
int HttpError(F f) {
    try {
        f();
    } catch (const EHttpException& e) {
        return e.code;
    }
    return -1;
}

// A port on which nothing listens.
int ClosedPort() {
    // The socket is bound but never listens, and closing it frees the port, so a connection to it
    // is refused at once. The library must have been started, which the fixture does.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Zeroed, so the port is 0 and bind lets the system choose a free one.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int length = sizeof a;
    // Reads back the port that the system chose; it is in network byte order, hence the ntohs
    // below.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    closesocket(s);
    return ntohs(a.sin_port);
}

// The tests use raw sockets besides CHttp, so the fixture holds the socket library open by itself.
// Startups are counted by the system, and each successful one needs its own cleanup.
class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        WSAStartup(MAKEWORD(1, 1), &data);
    }
    void TearDown() override { WSACleanup(); }
};

}  // namespace

TEST_F(Connection, ConnectRefusals) {
    const struct {
        const char* name;
        const char* server;
        int port;
        int code;
    } cases[] = {
        {"port 0", "127.0.0.1", 0, HTTP_ERR_PORT},
        {"empty name", "", testserver::Port(), HTTP_ERR_SERVER_NAME},
        {"name that does not resolve", "no-such-host.invalid", testserver::Port(), HTTP_ERR_RESOLVE},
        {"dotted address without reverse name", "192.0.2.77", testserver::Port(), HTTP_ERR_RESOLVE},
        {"refused", "127.0.0.1", ClosedPort(), HTTP_ERR_CONNECT},
    };
    for (const auto& c : cases) {
        CHttp http;
        http.port = c.port;
        http.SetServerName(c.server);
        // Preset to a value that the checks below do not accept, so a number that was not
        // delivered is noticed.
        int32_t error = -1;
        EXPECT_EQ(c.code, ConnectError(http, &error)) << c.name;
        // The system's number says what the code's text does not.
        if (c.code == HTTP_ERR_RESOLVE)
            EXPECT_TRUE(IsNameError(error)) << c.name << ": " << error;
        else if (c.code == HTTP_ERR_CONNECT)
            EXPECT_EQ(WSAECONNREFUSED, error) << c.name;
        else
            EXPECT_EQ(0, error) << c.name << ": no call of the system failed";
        EXPECT_EQ(0, http.connected) << c.name;
        // Here 0 stands for no socket. The refused row is the one that shows this best, since a
        // socket had to exist before the connection could be refused.
        EXPECT_EQ(0u, http.socketHandle) << c.name << ": no socket is held";
        // Holds even for port 0 and the empty name, where no connection is tried. A later call on
        // such an object therefore meets a started library.
        EXPECT_EQ(1, http.wsaStarted) << c.name << ": the library stays started";
        // After a failed lookup no host entry from it may remain. The other rows make no claim
        // about the pointer.
        if (c.code == HTTP_ERR_RESOLVE) {
            EXPECT_EQ(nullptr, http.hostEntry) << c.name;
        }
    }
}

// A connection that is neither made nor refused (a server whose queue is
// full, a firewall that drops the request) fails after the wait limit, as a
// refused one does.
TEST_F(Connection, ConnectWithinTheWaitLimit) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    int length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    ASSERT_EQ(0, listen(listener, 0));  // room for one waiting connection, never accepted
    SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a));

    SetScenario("/made", Response("made"));
    const struct {
        const char* name;
        int port;
        int code;
        int32_t error;
        DWORD atLeastMs, atMostMs;
    } cases[] = {
        {"a full queue", ntohs(a.sin_port), HTTP_ERR_CONNECT, WSAETIMEDOUT, 900, 3000},  // the clock's grain aside
        {"refused at once", ClosedPort(), HTTP_ERR_CONNECT, WSAECONNREFUSED, 0, 900},
        {"made", testserver::Port(), -1, -1, 0, 900},
    };
    for (const auto& c : cases) {
        CHttp http;
        http.port = c.port;
        http.SetServerName("127.0.0.1");
        WaitLimits limits;
        limits.stallMs = 1000;
        http.SetLimits(limits);
        const DWORD start = GetTickCount();
        int32_t error = -1;
        EXPECT_EQ(c.code, ConnectError(http, &error)) << c.name;
        EXPECT_EQ(c.error, error) << c.name;
        const DWORD took = GetTickCount() - start;
        EXPECT_GE(took, c.atLeastMs) << c.name;
        EXPECT_LE(took, c.atMostMs) << c.name;
        EXPECT_EQ(c.code == -1 ? 1 : 0, http.connected) << c.name;
        if (c.code == -1) {
            // Blocking again: the first Receive waits for the answer.
            http.Send("GET /made HTTP/1.1\r\n\r\n");
            int32_t count = 0;
            http.Receive(count);
            EXPECT_GT(count, 0) << c.name;
        }
    }
    closesocket(filler);
    closesocket(listener);
}

TEST_F(Connection, StatesOfAnObject) {
    // An object that has not tried to connect reports HTTP_ERR_NOT_STARTED. After a connection has
    // been made and dropped the same calls report HTTP_ERR_NOT_CONNECTED, as the end of the test
    // shows.
    CHttp fresh;
    EXPECT_EQ(HTTP_ERR_NOT_STARTED, HttpError([&] { fresh.Disconnect(); }));
    EXPECT_EQ(HTTP_ERR_NOT_STARTED, HttpError([&] { fresh.Send("x"); }));
    int32_t count = 0;
    EXPECT_EQ(HTTP_ERR_NOT_STARTED, HttpError([&] { fresh.Receive(count); }));

    SetScenario("/states", Response("fine"));
    CHttp http;
    http.port = testserver::Port();
    http.SetServerName("127.0.0.1");
    http.Connect();
    EXPECT_EQ(1, http.connected);
    EXPECT_STREQ("localhost", http.OfficialHostName()) << "a dotted address takes its reverse name";
    // A second Connect is refused without touching the open connection, which goes on to serve the
    // request below.
    EXPECT_EQ(HTTP_ERR_ALREADY, ConnectError(http));
    EXPECT_EQ(1, http.connected) << "the connection is left as it was";
    EXPECT_EQ(0, http.Send("")) << "an empty text sends nothing";
    const char request[] = "GET /states HTTP/1.1\r\n\r\n";
    // Send returns the number of bytes sent, here the request without the literal's closing zero.
    EXPECT_EQ(static_cast<int32_t>(std::strlen(request)), http.Send(request));
    std::string reply;
    for (;;) {
        char* block = http.Receive(count);
        if (count <= 0)
            break;
        // Copied by count and at once, since the next Receive clears the buffer. The count also
        // keeps zero bytes that belong to the data.
        reply.append(block, static_cast<size_t>(count));
    }
    EXPECT_EQ(Response("fine"), reply);
    EXPECT_EQ(0, count) << "the orderly end gives 0";
    // Called once more after the end: nothing arrives, so the 1024 bytes show only what clearing
    // the buffer left.
    char* block = http.Receive(count);
    EXPECT_EQ(std::string(1024, '\0'), std::string(block, 1024)) << "each Receive clears the buffer";

    http.Disconnect();
    // Repeated on purpose: disconnecting an object that is already disconnected must not throw,
    // unlike on one that was never started.
    http.Disconnect();
    EXPECT_EQ(0, http.connected);
    EXPECT_EQ(HTTP_ERR_NOT_CONNECTED, HttpError([&] { http.Send("x"); }));
    EXPECT_EQ(HTTP_ERR_NOT_CONNECTED, HttpError([&] { http.Receive(count); }));
    http.Connect();  // a disconnected object connects again
    EXPECT_EQ(1, http.connected);
}

TEST_F(Connection, FullBlockAndReset) {
    // 3000 bytes are two full blocks of 1024 and a rest of 952, so the first Receive can fill its
    // buffer to the last byte.
    const std::string payload(3000, 'q');
    SetScenario("/full", payload, 0, 0, testserver::RESET);
    CHttp http;
    http.port = testserver::Port();
    http.SetServerName("localhost");
    http.Connect();
    http.Send("GET /full HTTP/1.1\r\n\r\n");
    Sleep(200);  // let all of it arrive
    int32_t count = 0;
    char* block = http.Receive(count);
    // An assertion that stops the test, since the comparison below reads 1024 bytes from the
    // block.
    ASSERT_EQ(1024, count);
    EXPECT_EQ(std::string(1024, 'q'), std::string(block, 1024)) << "a full block leaves no zero byte after the data";
    int32_t last = 0;
    // Reads on until the count is 0 or negative. How many of the other 1976 bytes still arrive is
    // not checked, because a reset may discard them; only the way the stream ends matters.
    do {
        http.Receive(count);
        if (count != 0)
            last = count;
    } while (count > 0);
    EXPECT_EQ(-1, count) << "a reset connection gives SOCKET_ERROR, last block " << last;
}

// ---- downloads --------------------------------------------------------------

namespace {

// Compared byte for byte with what the server received, so the order and spelling of the fields
// are part of the test. The path is whatever stands in the request line, which through a proxy is
// a whole URL.
std::string ExpectedRequest(const std::string& path, const std::string& host) {
    return "GET " + path + " HTTP/1.1\r\n"
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-excel, "
           "application/msword, application/x-shockwave-flash, application/x-gsarcade-launch, *\r\n"
           "Accept-Language: en-us\r\n"
           "Accept-Encoding: gzip, deflate\r\n"
           "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.0.3705; .NET CLR 1.1.4322)\r\n"
           "Host: " + host + "\r\n"
           "Connection: close\r\n\r\n";
}

// Wraps a body in chunked framing: each size in hexadecimal, the data, and a closing chunk of size
// 0. A body of 200000 in chunks of 5000 gives forty parts, each headed by 1388. The chunk size
// must not be 0, or the loop would not advance.
std::string Chunked(const std::string& body, size_t chunk) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += chunk) {
        // The last part may be shorter: 200000 in steps of 3000 leaves 2000, written as 7d0.
        const std::string part = body.substr(at, chunk);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Bytes that tell blocks of 1024 apart. The first term repeats every 256 bytes, so it alone would
// make all blocks equal; the second adds one per block, and byte 0 is 0 while byte 1024 is 1. A
// lost, doubled or swapped block therefore changes the file.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + i / 1024) & 0xFF);
    return s;
}

}  // namespace

TEST(Download, RequestBytesAndMessages) {
    const std::string body = "<slversion>7</slversion><slfilesize>123</slfilesize>";
    const std::string raw = Response(body);
    SetScenario("/Validate/getversion.php", raw);
    CDownloadHarness harness;
    harness.Start("/Validate/getversion.php", "dl-request.cfg", 1);
    ASSERT_TRUE(harness.Wait());
    // The sequence joins the data messages into one entry with their sum, so the expectation does
    // not depend on how the network splits the response.
    const std::vector<Notification> expected = {Data(static_cast<long long>(raw.size())), Done()};
    EXPECT_EQ(expected, harness.Sequence()) << "block lengths count the header";
    // Connected to the local server by name, the download must send that name in its Host field.
    EXPECT_EQ(ExpectedRequest("/Validate/getversion.php", "localhost"),
              testserver::LastRequest("/Validate/getversion.php"));
    EXPECT_EQ(1, harness.kind);
    EXPECT_EQ("dl-request.cfg", harness.targetPath);
    // Counts the body alone, while the data messages above count the header too.
    EXPECT_EQ(static_cast<int>(body.size()), harness.totalBytes);
    EXPECT_EQ(body, ReadFileBytes("dl-request.cfg"));
    EXPECT_FALSE(FileExists("dl-request.cfg.tmp")) << "the temporary file goes after success";
}

// Through a proxy: the whole URL in the request line, the server as
// configured in the Host field, and a proxy's 407 told apart from other
// error statuses. The scenario server stands for the proxy.
TEST(Download, ThroughAProxy) {
    const std::string body = "<slversion>7</slversion>";
    const struct {
        const char* name;
        // Set, it makes the harness treat the scenario server as a proxy for this origin. The
        // connection goes to the same place in both cases; only the request and the reading of a
        // 407 differ.
        const char* origin;  // empty: direct
        int originPort;
        const char* status;
        const char* target;  // what the request line asks for
        // The port is left out for 80 and written for 8080, in the Host field as well.
        const char* host;
        // A 407 gives HTTP_ERR_PROXY_AUTH only when a proxy was used. From a server reached
        // directly it is an error status like any other, and so is a proxy's 502.
        Notification last;
    } cases[] = {
        {"port 80", "update.example", 80, "200 OK", "http://update.example/Validate/getversion.php",
         "update.example", Done()},
        {"another port", "update.example", 8080, "200 OK", "http://update.example:8080/Validate/getversion.php",
         "update.example:8080", Done()},
        {"a dotted server", "10.0.0.5", 80, "200 OK", "http://10.0.0.5/Validate/getversion.php", "10.0.0.5", Done()},
        {"a login asked for", "update.example", 80, "407 Proxy Authentication Required",
         "http://update.example/Validate/getversion.php", "update.example", Failed(HTTP_ERR_PROXY_AUTH)},
        {"the server not reached", "update.example", 80, "502 Bad Gateway",
         "http://update.example/Validate/getversion.php", "update.example", Failed(HTTP_ERR_STATUS)},
        {"407 without a proxy", "", 80, "407 Proxy Authentication Required", "/Validate/getversion.php", "localhost",
         Failed(HTTP_ERR_STATUS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = Response(body, c.status, "Via: 1.1 proxy\r\n");
        // Scenarios are stored under the exact target of the request line, so here the key is the
        // whole URL. A download that asked for the bare path would not find its scenario.
        SetScenario(c.target, raw);
        CDownloadHarness harness;
        harness.proxyFor = c.origin;
        harness.proxyForPort = c.originPort;
        harness.Start("/Validate/getversion.php", "dl-proxy.cfg", 1);
        ASSERT_TRUE(harness.Wait());
        EXPECT_EQ(c.last, harness.Sequence().back());
        const std::string expected = ExpectedRequest(c.target, c.host);
        EXPECT_EQ(expected, testserver::LastRequest(c.target));
        // The file exists only in the rows that end in Done; the body sent with a 407 or 502 must
        // not be stored.
        EXPECT_EQ(c.last == Done(), FileExists("dl-proxy.cfg"));
        // Removed after each row, or the file of one success would make the next failing row look
        // as if it had stored something.
        DeleteFileA("dl-proxy.cfg");
    }
}

TEST(Download, BodiesAsStored) {
    const std::string big = Pattern(200000);
    std::string exact1024 = "HTTP/1.1 200 OK\r\nX-Pad: ";
    // The status line and the field's name take 24 bytes, so 996 letters and the four bytes of the
    // separator make exactly 1024. The first received block then ends with the header and holds
    // none of the body.
    exact1024 += std::string(1024 - exact1024.size() - 4, 'p') + "\r\n\r\n";
    std::string split = "HTTP/1.1 200 OK\r\nX-Pad: ";
    // With 998 letters the separator starts at offset 1022, so its first two bytes end one block
    // and the last two open the next. A search within single blocks would miss it.
    split += std::string(1022 - split.size(), 'p') + "\r\n\r\n";  // CR LF | CR LF across the boundary
    // Spread over some forty blocks, yet below the 64 KiB at which a header is given up in the
    // failure test.
    const std::string longHeader = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(40000, 'h') + "\r\n\r\n";
    const struct {
        const char* name;
        std::string response;
        int writeSize;
        int delayMs;
        std::string body;
        // The default lets most rows leave out the end; only those whose framing must finish the
        // download name another.
        testserver::End end = testserver::CLOSE;
    } cases[] = {
        {"header only", "HTTP/1.1 200 OK\r\n\r\n", 0, 0, ""},
        {"header ends at byte 1024", exact1024 + "after", 0, 0, "after"},
        {"separator across the first two blocks", split + "tail", 0, 0, "tail"},
        {"header of 40000 bytes", longHeader + "body", 0, 0, "body"},
        {"many small blocks", Response("small blocks \r\n\r\n stay whole"), 3, 2, "small blocks \r\n\r\n stay whole"},
        {"CR LF CR LF in the body", Response(std::string(1500, 'b') + "\r\n\r\n" + "x"), 0, 0,
         std::string(1500, 'b') + "\r\n\r\nx"},
        {"large body", Response(big), 0, 0, big},
        {"chunked", Chunked(big, 5000), 700, 0, big},
        {"close-delimited", "HTTP/1.0 200 OK\r\n\r\n" + big, 0, 0, big},
        // Whole by their framing: done without waiting for the server to close.
        {"length, held open", Response(big), 0, 0, big, testserver::STALL},
        {"chunked, held open", Chunked(big, 3000), 0, 0, big, testserver::STALL},
        {"length, then junk without end", Response(big), 0, 0, big, testserver::ENDLESS},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each row has a path of its own, so a late request of one row cannot meet the scenario of
        // the next.
        const std::string path = "/bodies/" + std::to_string(n++);
        SetScenario(path, c.response, c.writeSize, c.delayMs, c.end);
        CDownloadHarness harness;
        // The size passed is exactly the body's, which shows that a body as large as the limit is
        // still accepted.
        harness.Start(path, "dl-body.bin", 2, static_cast<int>(c.body.size()));
        ASSERT_TRUE(harness.Wait(20000)) << c.name;
        // Held open or followed by junk, the last block may carry bytes
        // behind the body.
        const std::vector<Notification>& got = harness.Sequence();
        ASSERT_EQ(2u, got.size()) << c.name;
        EXPECT_EQ(Done(), got[1]) << c.name;
        EXPECT_EQ(WM_HTTPGET_DATA, got[0].message) << c.name;
        if (c.end == testserver::CLOSE) {
            EXPECT_EQ(static_cast<long long>(c.response.size()), got[0].bytes) << c.name;
        } else {
            // When the server does not close, the download may stop before reading everything
            // behind the body, or may take some of it along in the last block. The sum can thus
            // exceed the response by less than one block.
            EXPECT_GE(static_cast<long long>(c.response.size()) + 1024, got[0].bytes) << c.name;
        }
        EXPECT_EQ(static_cast<int>(c.body.size()), harness.totalBytes) << c.name;
        // Compared as a truth value, so that a mismatch does not print two bodies of 200000 bytes.
        EXPECT_TRUE(c.body == ReadFileBytes("dl-body.bin")) << c.name;
        EXPECT_FALSE(FileExists("dl-body.bin.part")) << c.name;
        EXPECT_FALSE(FileExists("dl-body.bin.tmp")) << c.name;
        for (int length : harness.BlockLengths())
            EXPECT_TRUE(length >= 1 && length <= 1024) << c.name << ": block of " << length;
        // Three bytes at a time with pauses arrive as many small blocks. The joined sequence hides
        // their number, so the single lengths are looked at here.
        if (c.writeSize == 3) {
            EXPECT_GT(harness.BlockLengths().size(), 3u) << c.name << ": one message per received block";
        }
    }
}

TEST(Download, FailuresStopAtOnceAndLeaveNoFile) {
    // Begins with the marks of a gzip stream, so decoding starts, and goes on with bytes that form
    // no valid one.
    std::string gzipped = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b\x08";
    gzipped += std::string(50, '\x55');
    // Eight MiB of zeros shrink to a few KiB; 16 added to MAX_WBITS makes zlib write a gzip
    // wrapper. The raw size alone would not give it away soon, so the limit has to hold for the
    // decoded bytes while they are produced.
    const std::string bomb = Compress(std::string(8 << 20, '\0'), 16 + MAX_WBITS);
    const size_t kLimit = 1000;
    const struct {
        const char* name;
        std::string response;
        testserver::End end;
        int code;
        // False only for the reset: there the failure comes from receiving itself, and its message
        // carries no object.
        bool carriesObject;
        // Shows that receiving stops early. The header row allows 64 KiB plus the one block that
        // crosses it. The row with an announced length needs just the first block, as its
        // Content-Length already says enough.
        size_t rawAtMost;  // raw bytes received; 0: the whole response
    } cases[] = {
        {"error status", Response("missing", "404 Not Found"), testserver::CLOSE, HTTP_ERR_STATUS, true, 0},
        {"error status, then an endless stream", "HTTP/1.1 404 Not Found\r\n\r\n", testserver::ENDLESS,
         HTTP_ERR_STATUS, true, 1024},
        {"not HTTP, endless", "SSH-2.0-x\r\n", testserver::ENDLESS, HTTP_ERR_BAD_HEADER, true, 1024},
        {"ends before its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", testserver::CLOSE,
         HTTP_ERR_ENDED_EARLY, true, 0},
        {"nothing sent", "", testserver::CLOSE, HTTP_ERR_ENDED_EARLY, true, 0},
        {"no end of header in 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x'), testserver::CLOSE,
         HTTP_ERR_BAD_HEADER, true, 64 * 1024 + 1024},
        {"corrupt gzip", gzipped, testserver::CLOSE, HTTP_ERR_DECODE, true, 0},
        {"body past the limit, close-delimited", "HTTP/1.0 200 OK\r\n\r\n" + std::string(50000, 'b'),
         testserver::ENDLESS, HTTP_ERR_TOO_LARGE, true, kLimit + 64 * 1024 + 1024},
        {"length announced past the limit", Response(std::string(200000, 'b')), testserver::CLOSE,
         HTTP_ERR_TOO_LARGE, true, 1024},
        {"gzip bomb", Response(bomb, "200 OK", "Content-Encoding: gzip\r\n"), testserver::STALL,
         HTTP_ERR_TOO_LARGE, true, 1024 * 2},
        {"reset while receiving", "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" + std::string(500, 'r'),
         testserver::RESET, HTTP_ERR_RECEIVE, false, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/fail/" + std::to_string(n++);
        SetScenario(path, c.response, 0, 0, c.end);
        // Put there so that a failure must also remove an older file of the target's name;
        // otherwise it could be taken for the new download.
        WriteFileBytes("dl-fail.bin", "old target");
        CDownloadHarness harness;
        harness.Start(path, "dl-fail.bin", 2, static_cast<int>(kLimit));
        ASSERT_TRUE(harness.Wait()) << c.name;
        // Every block received is told, then the one failure.
        long long received = 0;
        for (int length : harness.BlockLengths())
            received += length;
        std::vector<Notification> expected;
        // When the server sends nothing there is no data message either, only the failure.
        if (received > 0)
            expected.push_back(Data(received));
        // Exactly one failure ends the sequence; a second one, or a Done after it, would break the
        // comparison.
        expected.push_back(Failed(c.code, c.carriesObject));
        EXPECT_EQ(expected, harness.Sequence()) << c.name;
        if (c.rawAtMost == 0) {
            EXPECT_EQ(static_cast<long long>(c.response.size()), received) << c.name;
        } else {
            EXPECT_LE(received, static_cast<long long>(c.rawAtMost)) << c.name << ": receiving stopped at the failure";
        }
        for (const char* leftover : {"dl-fail.bin", "dl-fail.bin.part", "dl-fail.bin.tmp"})
            EXPECT_FALSE(FileExists(leftover)) << c.name << ": " << leftover << " is left";
        harness.Pump(100);
    }
}

// A response that brings less than 1 KiB in a wait limit without ending
// has stalled; one that keeps coming, however slowly, has not.
TEST(Download, StallLimit) {
    const std::string body = Pattern(20000);
    // MAX_WBITS without the added 16 gives the zlib wrapper, which is what HTTP means by deflate.
    // The stream marks its own end, so the held-open row can finish without a length and without a
    // close.
    const std::string deflated = Compress(body, MAX_WBITS);
    const struct {
        const char* name;
        std::string response;
        // With a limit of 1000 ms, 60 bytes every 200 ms are 300 a second, below the 1 KiB needed.
        // 500 every 200 ms are 2500, so 6000 bytes take over two seconds and still pass, because
        // the window starts anew with each KiB.
        int writeSize, delayMs;
        testserver::End end;
        Notification last;
    } cases[] = {
        {"nothing at all", "", 0, 0, testserver::STALL, Failed(HTTP_ERR_STALLED)},
        {"the header, then nothing", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", 0, 0, testserver::STALL,
         Failed(HTTP_ERR_STALLED)},
        {"half the body, then nothing", Response(body).substr(0, 10000), 0, 0, testserver::STALL,
         Failed(HTTP_ERR_STALLED)},
        {"a trickle of 300 bytes a second", Response(body), 60, 200, testserver::CLOSE, Failed(HTTP_ERR_STALLED)},
        {"slow but steady: 2.5 KiB a second", Response(body.substr(0, 6000)), 500, 200, testserver::CLOSE, Done()},
        {"deflate without a length, held open", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\n" + deflated, 0,
         0, testserver::STALL, Done()},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/stall/" + std::to_string(n++);
        SetScenario(path, c.response, c.writeSize, c.delayMs, c.end);
        CDownloadHarness harness;
        // Set before Start, which begins the download.
        harness.waitLimitMs = 1000;
        const DWORD start = GetTickCount();
        harness.Start(path, "dl-stall.bin", 2);
        // Far longer than the limit but shorter than the trickle, whose 20000 bytes would take
        // more than a minute. If the stall rule did not work, the wait itself would fail the test.
        ASSERT_TRUE(harness.Wait(15000)) << c.name;
        const DWORD took = GetTickCount() - start;
        ASSERT_FALSE(harness.Sequence().empty()) << c.name;
        EXPECT_EQ(c.last, harness.Sequence().back()) << c.name;
        if (c.last == Failed(HTTP_ERR_STALLED)) {
            EXPECT_GE(took, 900u) << c.name;  // the clock's grain aside
            EXPECT_LE(took, 4000u) << c.name << ": ended soon after the limit";
            EXPECT_FALSE(FileExists("dl-stall.bin")) << c.name;
        }
        for (const char* leftover : {"dl-stall.bin.part", "dl-stall.bin.tmp"})
            EXPECT_FALSE(FileExists(leftover)) << c.name << ": " << leftover << " is left";
        harness.Pump(100);
    }
}

TEST(Download, TargetThatCannotBeWritten) {
    // A directory under the target's name cannot be replaced by a file, so the download has
    // nowhere to put its result.
    CreateDirectoryA("dl-dir.bin", nullptr);
    SetScenario("/to-dir", Response("data"));
    CDownloadHarness harness;
    harness.Start("/to-dir", "dl-dir.bin", 2);
    ASSERT_TRUE(harness.Wait());
    // The data message comes first: the response is received in full before storing it fails.
    const std::vector<Notification> expected = {Data(static_cast<long long>(Response("data").size())),
                                                Failed(HTTP_ERR_WRITE)};
    EXPECT_EQ(expected, harness.Sequence());
    RemoveDirectoryA("dl-dir.bin");
}

// An update must have exactly its announced size: one of another size
// completes, telling its size, but never takes the target's name.
TEST(Download, BodyOfTheWrongSizeIsNeverStored) {
    const std::string body = Pattern(5000);
    const struct {
        const char* name;
        // The size that the update was said to have. 5001 against a body of 5000 shows that a
        // difference of one byte is enough.
        int announced;
        bool stored;
    } cases[] = {
        {"exactly", 5000, true},
        {"one byte short", 5001, false},
        {"half", 10000, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/exact/" + std::to_string(n++);
        SetScenario(path, Response(body));
        // An older file is in place in each row, so the check on the target further down also
        // shows that it is gone when the new body is not stored.
        WriteFileBytes("dl-exact.bin", "old target");
        CDownloadHarness harness;
        // BODY_EXACTLY turns the size from an upper limit into the only size accepted. Without it,
        // as in the tests above, a shorter body would be stored.
        harness.Start(path, "dl-exact.bin", 2, c.announced, CHttpGet::BODY_EXACTLY);
        ASSERT_TRUE(harness.Wait()) << c.name;
        // Done comes in all three rows. Whoever receives it has to compare the total with the
        // announced size to know whether a file was stored.
        const std::vector<Notification> expected = {Data(static_cast<long long>(Response(body).size())), Done()};
        EXPECT_EQ(expected, harness.Sequence()) << c.name;
        EXPECT_EQ(5000, harness.totalBytes) << c.name;
        EXPECT_EQ(c.stored, FileExists("dl-exact.bin")) << c.name;
        for (const char* leftover : {"dl-exact.bin.part", "dl-exact.bin.tmp"})
            EXPECT_FALSE(FileExists(leftover)) << c.name << ": " << leftover << " is left";
    }
}

TEST(Download, GetFailures) {
    // Without a connection: the target is deleted all the same.
    WriteFileBytes("dl-get.bin", "old");
    {
        // Never connected and without a window, so the failure can only come back as an exception.
        CHttpGet download(nullptr);
        try {
            download.Get("/x", "dl-get.bin", 2, 100);
            FAIL() << "expected an error";
        } catch (const EHttpException& e) {
            EXPECT_EQ(HTTP_ERR_NOT_STARTED, e.code);
        }
        EXPECT_FALSE(FileExists("dl-get.bin"));
        // No thread may have been started, as none would be left to end it.
        EXPECT_EQ(nullptr, download.receiverThread);
    }
    // A temporary file that cannot be created closes the connection.
    SetScenario("/no-temp", Response("x"));
    CDownloadHarness harness;
    // Made directly and not through the harness, so that the exception of Get reaches this test.
    // The harness only lends its window.
    CHttpGet* download = new CHttpGet(harness.Window());
    download->port = testserver::Port();
    download->SetServerName("127.0.0.1");
    download->Connect();
    try {
        // The directory does not exist, so creating the temporary file in it fails although the
        // connection is good.
        download->Get("/no-temp", "no-such-dir\\file.bin", 2, 100);
        FAIL() << "expected an error";
    } catch (const EHttpGetException& e) {
        // This failure is told by its message and has no code of its own, unlike the
        // EHttpException above.
        EXPECT_EQ(0, e.code);
        EXPECT_STREQ("Cannot write inbound socket data to output file", e.message);
    }
    // Get closes the connection that Connect made, so the caller is not left with an open one
    // after the exception.
    EXPECT_EQ(0, download->connected);
    EXPECT_EQ(nullptr, download->receiverThread);
    // Needed at the end, since the object was created with new and no finished download will hand
    // it over.
    ReleaseDownload(download);
}
