// Update check against a loopback server that the test starts: the exact request, the reading of
// the reply, the bounds of the reading, the one-request rule and the stop at shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateSettings.h"
#include "support/RecordingServices.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/DebugOutput.h"
#include "shell/UpdateCheck.h"
#include "windowservices/Settings.h"

namespace {

using namespace std::chrono_literals;

// Sent exactly as written by the client; ExpectedRequest and kRequestWithEmptyPath both build on
// it, so changing it moves the 2047/2048-byte boundary rows.
const std::string kUserAgentLine = "User-agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n";
// The path and query of the check; vers is URL-encoded, so the dot becomes %2E, as the UrlEncode
// table shows.
const std::string kCheckPath = "/RegServer/updates/KTQ/getupdates.php?request=checkupdates&sys=win64&os=Win&vers=1%2E1";

// One-connection-at-a-time HTTP stand-in. It records each request (up to its empty line) and then
// answers as told. Every wait it does is bounded, so a fault in the client cannot hang the test.
class LoopbackServer {
public:
    // Each mode picks one branch of Handle, which runs after the request has been read and
    // recorded.
    enum class Mode {
        ReplyAndClose,   // the reply, then close
        ReplyKeepOpen,   // the reply, then wait for the client to close
        NeverAnswer,     // nothing, wait for the client to close
        Trickle,         // one byte of the reply every few milliseconds, never closing
        Flood,           // more than a megabyte, then wait for the client to close
    };

    // Binding to loopback with port 0 lets the system pick a free port, which getsockname reads
    // back; the serving thread starts last, once listener_ and port_ are set.
    explicit LoopbackServer(Mode mode, std::string reply = {}) : mode_(mode), reply_(std::move(reply))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The backlog lets further connections wait while one is handled; Connections counts such
        // a waiting one.
        EXPECT_EQ(::listen(listener_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }

    // done_ ends the serve loop and any wait in Handle within about 20 ms; the join comes before
    // closing the listener, so Serve never polls a closed descriptor.
    ~LoopbackServer()
    {
        done_ = true;
        thread_.join();
        ::close(listener_);
    }

    unsigned port() const { return port_; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    // Returns a copy taken under the lock, since Handle appends from the server thread.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    int Connections()
    {
        // A connection still waiting in the backlog counts too.
        pollfd p{listener_, POLLIN, 0};
        std::lock_guard<std::mutex> guard(mutex_);
        // poll with a zero time-out only looks at the listener, so one handled connection plus one
        // still waiting gives 2.
        return connections_ + (::poll(&p, 1, 0) > 0 ? 1 : 0);
    }
    // Waits (bounded) until a client has closed its side.
    bool WaitForClientClose(std::chrono::seconds bound = 20s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns false if the bound passes without any Handle having seen the client close.
        return changed_.wait_for(lock, bound, [this] { return clientClosed_; });
    }

private:
    // Accepts one connection at a time and handles it to the end before taking the next; the loop
    // gives up after 60 s even if it is never stopped, so the thread always ends by itself.
    void Serve()
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done_ && std::chrono::steady_clock::now() < end) {
            pollfd p{listener_, POLLIN, 0};
            // 20 ms poll steps keep done_ noticed promptly.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                ++connections_;
            }
            // The descriptor is closed only after the mode's part is done, so in the keep-open
            // modes the client must close first.
            Handle(fd);
            ::close(fd);
        }
    }

    // Reads until `until` returns true, the client closes (false) or the server is done.
    bool ReadUntilClosed(int fd)
    {
        // Returns true once recv reports the peer closed or failed (0 or less) and false when
        // done_ stops it first; anything the client sends is thrown away.
        char buffer[4096];
        while (!done_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
        return false;
    }

    void Handle(int fd)
    {
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends the headers; a request body is not read, and the
        // text is recorded even if the client closes before the blank line.
        while (!done_ && request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            requests_.push_back(request);
        }
        // Stays false for ReplyAndClose: the server closes first there, so it never sees the
        // client close.
        bool closed = false;
        switch (mode_) {
        case Mode::ReplyAndClose: ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL); break;
        case Mode::ReplyKeepOpen:
            ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            closed = ReadUntilClosed(fd);
            break;
        case Mode::NeverAnswer: closed = ReadUntilClosed(fd); break;
        case Mode::Trickle:
            // Sends reply_ one byte at a time and wraps round to its start, so reply_ must not be
            // empty here; only a failed send or done_ ends it.
            for (std::size_t i = 0; !done_ && !closed; i = (i + 1) % reply_.size()) {
                if (::send(fd, &reply_[i], 1, MSG_NOSIGNAL) <= 0)
                    closed = true;
                // 5 ms between bytes is well under the 50 ms receive time-out set in SetUp, so no
                // single receive of the client times out.
                std::this_thread::sleep_for(5ms);
            }
            break;
        case Mode::Flood: {
            // 24 blocks of 64 KiB make 1,572,864 bytes, more than the 1,048,576 (0x100000) the
            // client's buffer holds.
            const std::string block(64 * 1024, 'x');
            for (int i = 0; i < 24; ++i)
                ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            closed = ReadUntilClosed(fd);
            break;
        }
        }
        // clientClosed_ only ever goes from false to true, so a later connection cannot reset it.
        std::lock_guard<std::mutex> guard(mutex_);
        clientClosed_ = clientClosed_ || closed;
        changed_.notify_all();
    }

    Mode mode_;
    std::string reply_;
    int listener_ = -1;
    unsigned port_ = 0;
    // Atomic because the destructor sets it on the test's thread while Serve and Handle read it.
    std::atomic<bool> done_{false};
    std::thread thread_;
    // Guards requests_, connections_ and clientClosed_; changed_ is signalled under it at the end
    // of each Handle.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    int connections_ = 0;
    bool clientClosed_ = false;
};

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A short receive time-out makes the bounded reading of ten time-outs take about half a
        // second; TearDown restores 1000 ms.
        SetHttpReceiveTimeout(50ms);
        // The flags are shared with the request thread, so each test starts them from zero.
        _UpdateCheckStarted = 0;
        _NewVersionOnServer = 0;
        _NewPresetsOnServer = 0;
        // Traces kept per thread: the window thread's and the request thread's interleave.
        SetDebugOutputSink([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(traceMutex);
            traces[std::this_thread::get_id()].append(text);
        });
        TraceText("\n");   // the log announces its file at its first text
    }
    void TearDown() override
    {
        // Any request thread still running is stopped before the sink is cleared, so no late trace
        // reaches a fixture being torn down.
        StopUpdateCheck();
        SetDebugOutputSink({});
        SetHttpReceiveTimeout(1000ms);
    }

    void PointAt(const LoopbackServer& server)
    {
        // Saved as host:port; the client reads the setting back to build its URL.
        Persistent_SaveText(kValueUpdateServer, Utf8ToWide(server.HostPort()));
    }

    // Waits (bounded) for the request thread to end by itself, then joins it.
    void WaitForRequestThread()
    {
        // Polls in 5 ms steps for up to 30 s, then joins through StopUpdateCheck even if the
        // thread is still running.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (UpdateCheckRunning() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(UpdateCheckRunning()) << "the request thread did not end";
        StopUpdateCheck();
    }

    // The window thread's traces, or those of all other threads together.
    std::string Traces(bool windowThread = true)
    {
        // The id captured at construction marks the window thread; all other threads' texts are
        // joined in map order, which is not the order the threads started.
        std::lock_guard<std::mutex> guard(traceMutex);
        std::string all;
        for (const auto& [id, text] : traces)
            if ((id == windowThreadId) == windowThread)
                all += text;
        return all;
    }

    // Builds the exact bytes the client sends: request line, Host without a port, the fixed
    // user-agent and Accept lines, then the blank line.
    static std::string ExpectedRequest(const std::string& target, const std::string& host = "127.0.0.1")
    {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + kUserAgentLine + "Accept: */*\r\n\r\n";
    }

    PrivateSettings settings;
    RecordingServices services;
    std::mutex traceMutex;
    std::map<std::thread::id, std::string> traces;
    // Captured when the fixture is built on the test's thread, the same thread that calls
    // CHECKUPDATES.
    const std::thread::id windowThreadId = std::this_thread::get_id();
};

TEST_F(UpdateCheckTest, RequestLineAndHeadersAreExact)
{
    LoopbackServer server(LoopbackServer::Mode::ReplyAndClose, "HTTP/1.1 200 OK\r\n\r\nnewversion:0;");
    PointAt(server);
    CHECKUPDATES();
    WaitForRequestThread();
    // One CHECKUPDATES makes exactly one connection and one request.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], ExpectedRequest(kCheckPath));

    // The steps are traced in order, on each thread.
    EXPECT_NE(Traces().find("CHECKUPDATES start\ncheck _hThread\nCHECKUPDATES end\n"), std::string::npos) << Traces();
    // The base URL the client builds from the saved host:port; the steps below must appear in this
    // order in the request thread's traces.
    const std::string base = "http://" + server.HostPort() + "/RegServer/updates/KTQ/getupdates.php";
    const std::vector<std::string> steps = {"GETUPDATELINK\n" + base + "\n",
                                            "the request is\n" + base +
                                                "?request=checkupdates&sys=win64&os=Win&vers=1%2E1\n",
                                            "Conecting to 127.0.0.1...\n",
                                            ExpectedRequest(kCheckPath) + "\n",
                                            "end of while\n",
                                            "Success, result is\nHTTP/1.1 200 OK\r\n\r\nnewversion:0;\n",
                                            "LaunchCheckUpdates_LOCAL\n",
                                            "newversion\n0\n",
                                            "LaunchCheckUpdates_LOCAL=1\n"};
    const std::string trace = Traces(false);
    std::size_t at = 0;
    // Each search starts after the previous match, so a step that appears only earlier in the text
    // does not count.
    for (const std::string& step : steps) {
        const std::size_t found = trace.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\nin:\n" << trace;
        at = found + step.size();
    }
}

struct ReplyCase {
    const char* name;
    LoopbackServer::Mode mode;
    std::string reply;
    // Put into _NewVersionOnServer before the check, to show whether the reply leaves the flag,
    // changes it or clears it.
    unsigned char versionBefore;
    unsigned char versionAfter;
    unsigned char presetsAfter;
    // Messages the client posts, in order; in the rows IDC_NEWVERSION is posted only when the
    // reply sets a non-zero version.
    std::vector<int> posted;
};

class UpdateReplyTest : public UpdateCheckTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(UpdateReplyTest, FlagsAndNotification)
{
    const ReplyCase& c = GetParam();
    _NewVersionOnServer = c.versionBefore;
    LoopbackServer server(c.mode, c.reply);
    PointAt(server);
    CHECKUPDATES();
    WaitForRequestThread();
    // One connection per check, also in the modes where the reply is slow or never comes.
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(_NewVersionOnServer.load(), c.versionAfter);
    EXPECT_EQ(_NewPresetsOnServer.load(), c.presetsAfter);
    std::lock_guard<std::mutex> guard(services.mutex);
    EXPECT_EQ(services.posted, c.posted);
}

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// The version is read as a number and only its low byte is kept, so 256 gives 0 and 258 gives 2;
// blanks after the colon are skipped; a header holding error leaves the version flag and posts
// nothing; text after a NUL is not read.
INSTANTIATE_TEST_SUITE_P(
    Replies, UpdateReplyTest,
    ::testing::Values(
        ReplyCase{"NewVersionWithBlank",
                  LoopbackServer::Mode::ReplyAndClose,
                  kHead + "newversion: 1;newpresets:0;",
                  0,
                  1,
                  0,
                  {IDC_NEWVERSION}},
        ReplyCase{"NoNewVersionClearsFlag", LoopbackServer::Mode::ReplyAndClose, kHead + "newversion:0;", 5, 0, 0, {}},
        ReplyCase{"LowByteOf256IsZero", LoopbackServer::Mode::ReplyAndClose, kHead + "newversion:256;", 5, 0, 0, {}},
        ReplyCase{"LowByteOf258",
                  LoopbackServer::Mode::ReplyAndClose,
                  kHead + "newversion:258;newpresets: 7;",
                  0,
                  2,
                  7,
                  {IDC_NEWVERSION}},
        ReplyCase{"ErrorInHeader",
                  LoopbackServer::Mode::ReplyAndClose,
                  "HTTP/1.1 200 OK\r\nX-Reason: error\r\n\r\nnewversion:1;newpresets:1;",
                  5,
                  5,
                  0,
                  {}},
        ReplyCase{"KeyAbsentLeavesFlag", LoopbackServer::Mode::ReplyAndClose, kHead + "newpresets:3;", 5, 5, 3, {}},
        ReplyCase{"KeyWithoutColonClears", LoopbackServer::Mode::ReplyAndClose, kHead + "newversion", 5, 0, 0, {}},
        ReplyCase{"ValueRunsToEndOfReply",
                  LoopbackServer::Mode::ReplyAndClose,
                  kHead + "newversion:  12",
                  0,
                  12,
                  0,
                  {IDC_NEWVERSION}},
        ReplyCase{"TextEndsAtNul",
                  LoopbackServer::Mode::ReplyAndClose,
                  kHead + std::string("x\0newversion:1;", 16),
                  5,
                  5,
                  0,
                  {}},
        ReplyCase{"EmptyReply", LoopbackServer::Mode::ReplyAndClose, "", 5, 5, 0, {}},
        // The reply stays open: the reading ends after ten time-outs and the reply still counts.
        ReplyCase{
            "KeepAliveServer", LoopbackServer::Mode::ReplyKeepOpen, kHead + "newversion:1;", 0, 1, 0, {IDC_NEWVERSION}},
        ReplyCase{"ServerNeverAnswers", LoopbackServer::Mode::NeverAnswer, "", 5, 5, 0, {}},
        // A byte now and then never lets a receive time out; the ten time-outs bound the whole reading.
        ReplyCase{"TrickleNeverCloses", LoopbackServer::Mode::Trickle, "newversion:1;", 0, 1, 0, {IDC_NEWVERSION}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateCheckTest, ReadingIsBoundedByTenTimeouts)
{
    LoopbackServer server(LoopbackServer::Mode::NeverAnswer);
    PointAt(server);
    CHECKUPDATES();
    WaitForRequestThread();
    const std::string trace = Traces(false);
    std::size_t count = 0;
    // Searching again from one past each match counts every occurrence, adjacent ones included.
    for (std::size_t at = trace.find("errcount++\n"); at != std::string::npos; at = trace.find("errcount++\n", at + 1))
        ++count;
    // With no reply at all each receive times out; the client stops after ten, then closes the
    // connection.
    EXPECT_EQ(count, 10u);
    EXPECT_TRUE(server.WaitForClientClose()) << "the connection is closed after the reading";
}

// A second start while a request runs starts nothing; shutdown stops the running one at once,
// however long its time-outs, and the server sees the connection closed.
TEST_F(UpdateCheckTest, OneRequestAtATimeAndStopAtShutdown)
{
    SetHttpReceiveTimeout(60s);   // ten of these would be ten minutes
    LoopbackServer server(LoopbackServer::Mode::NeverAnswer);
    PointAt(server);
    CHECKUPDATES();
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Waits until the server has recorded the request, so the next two starts come while the first
    // one is surely running.
    while (server.Requests().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.Requests().size(), 1u);
    // Two more starts while one runs; Connections stays 1 below, so they open nothing.
    CHECKUPDATES();
    CHECKUPDATES();
    EXPECT_TRUE(UpdateCheckRunning());
    // With a 60 s receive time-out the check passing shows that stopping does not wait out the
    // time-out.
    StopUpdateCheck();
    EXPECT_FALSE(UpdateCheckRunning());
    EXPECT_TRUE(server.WaitForClientClose());
    EXPECT_EQ(server.Connections(), 1);
    std::lock_guard<std::mutex> guard(services.mutex);
    // Stopped before any reply came, so nothing is posted.
    EXPECT_TRUE(services.posted.empty());
}

TEST_F(UpdateCheckTest, StartOnceUntilTheFlagIsCleared)
{
    LoopbackServer server(LoopbackServer::Mode::ReplyAndClose, kHead + "newversion:0;");
    PointAt(server);
    // The flag set by this first start makes the second start do nothing, so only one connection
    // is made.
    StartUpdateCheckOnce();
    WaitForRequestThread();
    StartUpdateCheckOnce();
    WaitForRequestThread();
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(_UpdateCheckStarted.load(), 1);
    // The About dialog's update button clears the flag; the next start asks again.
    _UpdateCheckStarted = 0;
    StartUpdateCheckOnce();
    WaitForRequestThread();
    EXPECT_EQ(server.Connections(), 2);
    // The start is traced on the window thread.
    EXPECT_NE(Traces().find("before Launch Check Updates\n"), std::string::npos);
}

TEST_F(UpdateCheckTest, ServerHostComesFromTheSetting)
{
    // With nothing saved, the base URL uses kDefaultUpdateServer.
    EXPECT_EQ(UpdateBaseUrl(), std::string("http://") + kDefaultUpdateServer + "/RegServer/updates/KTQ/getupdates.php");
    // Saved, not yet written to the file: the store has it.
    Persistent_SaveText(kValueUpdateServer, L"updates.example.org:8080");
    EXPECT_EQ(UpdateBaseUrl(), "http://updates.example.org:8080/RegServer/updates/KTQ/getupdates.php");
    // A value that would reach into the path or the request's lines is not used.
    for (const char* bad : {"evil.example/x?", "host name", "a\r\nX: y", "user@host"}) {
        Persistent_SaveText(kValueUpdateServer, Utf8ToWide(bad));
        EXPECT_EQ(UpdateServerHost(), kDefaultUpdateServer) << bad;
    }
}

struct UrlCase {
    const char* name;
    std::string url;      // "{}" stands for host:port of the server
    std::string target;   // the request target; empty: refused, no connection
};

class HttpGetUrlTest : public UpdateCheckTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(HttpGetUrlTest, RequestOrRefusal)
{
    const UrlCase& c = GetParam();
    LoopbackServer server(LoopbackServer::Mode::ReplyAndClose, "HTTP/1.1 200 OK\r\n\r\nbody");
    std::string url = c.url;
    // Only the first {} is replaced; the row with a port above 65535 has none and names its host
    // directly.
    if (const std::size_t at = url.find("{}"); at != std::string::npos)
        url.replace(at, 2, server.HostPort());
    const std::optional<std::string> reply = HttpGet(url.c_str());
    // An empty target means refusal: no reply, and no connection, counting one still waiting in
    // the listener's backlog.
    if (c.target.empty()) {
        EXPECT_FALSE(reply.has_value());
        EXPECT_EQ(server.Connections(), 0);
        return;
    }
    ASSERT_TRUE(reply.has_value());
    // The whole reply, headers included, comes back unparsed.
    EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\n\r\nbody");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], ExpectedRequest(c.target));
}

// The request text is 104 bytes with an empty path ("GET / HTTP/1.1", Host 127.0.0.1, the two
// fixed headers); a path of n bytes makes it 104 + n.
const std::size_t kRequestWithEmptyPath = std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n").size() +
                                          kUserAgentLine.size() + std::string("Accept: */*\r\n\r\n").size();

// The scheme must be all lower or all upper case; no path sends "/"; a colon in the query stays
// part of it; a port above 65535 or a line break is refused; the last two rows size the path so
// the whole request is exactly 2047 or 2048 bytes.
INSTANTIATE_TEST_SUITE_P(
    Urls, HttpGetUrlTest,
    ::testing::Values(UrlCase{"LowerCaseScheme", "http://{}/x", "/x"}, UrlCase{"UpperCaseScheme", "HTTP://{}/x", "/x"},
                      UrlCase{"MixedCaseSchemeRefused", "Http://{}/x", ""},
                      UrlCase{"OtherSchemeRefused", "https://{}/x", ""}, UrlCase{"NoPath", "http://{}", "/"},
                      UrlCase{"ColonInQueryBelongsToIt", "http://{}/a?t=1:2", "/a?t=1:2"},
                      UrlCase{"PortAbove65535Refused", "http://127.0.0.1:70000/x", ""},
                      UrlCase{"LineBreakRefused", "http://{}/x\r\nX-Injected: 1", ""},
                      UrlCase{"RequestOf2047BytesIsSent", "http://{}/" + std::string(2047 - kRequestWithEmptyPath, 'p'),
                              "/" + std::string(2047 - kRequestWithEmptyPath, 'p')},
                      UrlCase{"RequestOf2048BytesIsRefused",
                              "http://{}/" + std::string(2048 - kRequestWithEmptyPath, 'p'), ""}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateCheckTest, ReplyIsCutToTheBufferLessItsTerminator)
{
    LoopbackServer server(LoopbackServer::Mode::Flood);
    const std::optional<std::string> reply = HttpGet(("http://" + server.HostPort() + "/").c_str());
    ASSERT_TRUE(reply.has_value());
    // The flood sends 1,572,864 bytes, yet the reply stops at 0x100000 − 1 = 1,048,575 bytes: one
    // byte of the 1 MiB buffer is kept for the terminator.
    EXPECT_EQ(reply->size(), 0x100000u - 1);
}

TEST(UrlEncodeTest, Table)
{
    // Letters and digits pass as they are; a space, tab or newline becomes "+"; every other byte,
    // including '.', '~', '-', '_' and bytes above 0x7F, becomes % and two upper-case hex digits.
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"Win", "Win"},         {"1.1", "1%2E1"}, {"a b", "a+b"},         {"\t\n", "++"},
        {"a&b=c", "a%26b%3Dc"}, {"", ""},         {"\xD0\x96", "%D0%96"}, {"~-_", "%7E%2D%5F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UrlEncode(c.text), c.encoded) << c.text;
    // A null text gives an empty string, just like the empty text.
    EXPECT_EQ(UrlEncode(nullptr), "");
}

TEST(SkipSpacesTest, BlanksOnly)
{
    const char* text = "   \tx";
    // Only plain spaces are skipped: the tab stops it, and the pointer is moved in place.
    SkipSpaces(&text);
    EXPECT_STREQ(text, "\tx");
}

}   // namespace
