// The update check: one HTTP request on a thread of its own, and what it shows.
#include "shell/UpdateCheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include <QString>

#include "foundation/Log.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowServices.h"

std::atomic<unsigned char> _UpdateCheckStarted{0};
std::atomic<unsigned char> _NewVersionOnServer{0};
std::atomic<unsigned char> _NewPresetsOnServer{0};

// A name under a reserved domain: until the vendor's host is configured, no request leaves for a
// stranger's server.
const char* const kDefaultUpdateServer = "updates.korvanta.example";

namespace {

constexpr const char* kUpdatePath = "/RegServer/updates/KTQ/getupdates.php";
constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)";
constexpr std::size_t kRequestBufferBytes = 2048;
constexpr std::size_t kResponseBufferBytes = 0x100000;
constexpr int kMaxFailedReceives = 10;
constexpr std::size_t kMaxValueChars = 511;
// How long shutdown waits for a request thread that is resolving the host name (the one call
// that a closed socket cannot wake).
constexpr std::chrono::seconds kStopWait{2};

std::atomic<long long> g_receiveTimeoutMs{1000};

// What shutdown uses to stop one request: a flag and the socket, which shutdown() wakes from
// any wait (connect, send, receive).
class RequestControl {
public:
    bool Register(int fd)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stop_)
            return false;
        socket_ = fd;
        return true;
    }
    void Unregister()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        socket_ = -1;
    }
    void Stop()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
        if (socket_ >= 0)
            ::shutdown(socket_, SHUT_RDWR);
    }
    bool Stopped()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return stop_;
    }

private:
    std::mutex mutex_;
    int socket_ = -1;
    bool stop_ = false;
};

// The request thread's handle and its hand-over between the thread's own end and shutdown.
// Never destroyed: a thread left to finish at shutdown may still reach it while the process exits.
struct RequestThread {
    std::mutex mutex;
    std::condition_variable ended;
    std::thread thread;
    bool running = false;   // the handle is set
    std::shared_ptr<RequestControl> control;
};

RequestThread& TheRequestThread()
{
    static RequestThread* state = new RequestThread;
    return *state;
}

void Trace(std::string_view text) { TraceText(std::string(text).c_str()); }

// Closes the socket on every way out.
class Socket {
public:
    Socket(int fd, RequestControl* control) : fd_(fd), control_(control) {}
    ~Socket()
    {
        if (fd_ < 0)
            return;
        if (control_)
            control_->Unregister();
        ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
    RequestControl* control_;
};

bool StopRequested(RequestControl* control) { return control && control->Stopped(); }

// Waits for the socket; 1 ready, 0 time-out, -1 error.
int Wait(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -1 : r;
    }
}

bool SendAll(int fd, const std::string& data, RequestControl* control, int timeoutMs)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (StopRequested(control) || Wait(fd, POLLOUT, timeoutMs) <= 0)
            return false;
        // MSG_NOSIGNAL: a server that has gone must not end the program with SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool Connect(int fd, const sockaddr_in& address, RequestControl* control, int timeoutMs)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    // Bounded like the reading: ten time-outs.
    for (int round = 0; round < kMaxFailedReceives; ++round) {
        if (StopRequested(control))
            return false;
        const int ready = Wait(fd, POLLOUT, timeoutMs);
        if (ready < 0)
            return false;
        if (ready == 0)
            continue;
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 && !StopRequested(control);
    }
    return false;
}

struct ParsedUrl {
    std::string host;
    unsigned port = 80;
    std::string path;
};

// "http://" in one case, then host[:port][/path]. A colon counts as the port's only before the
// first "/": one in the path or the query belongs to them.
std::optional<ParsedUrl> ParseUrl(std::string_view url)
{
    if (url.substr(0, 7) != "http://" && url.substr(0, 7) != "HTTP://")
        return std::nullopt;
    // Control characters and blanks would change the request's lines.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return std::nullopt;
    const std::string_view rest = url.substr(7);
    const std::size_t slash = rest.find('/');
    const std::size_t colon = rest.find(':');
    ParsedUrl parsed;
    if (colon != std::string_view::npos && colon < slash) {
        parsed.host = std::string(rest.substr(0, colon));
        unsigned long port = 0;
        std::size_t i = colon + 1;
        for (; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
            port = port * 10 + static_cast<unsigned long>(rest[i] - '0');
            if (port > 65535)
                return std::nullopt;
        }
        parsed.port = port == 0 ? 80 : static_cast<unsigned>(port);
        const std::size_t next = rest.find('/', colon);
        if (next != std::string_view::npos)
            parsed.path = std::string(rest.substr(next + 1));
    } else {
        parsed.host = std::string(rest.substr(0, slash));
        if (slash != std::string_view::npos)
            parsed.path = std::string(rest.substr(slash + 1));
    }
    if (parsed.host.empty())
        return std::nullopt;
    return parsed;
}

std::optional<std::string> HttpGetWith(const char* url, RequestControl* control)
{
    if (!url)
        return std::nullopt;
    const std::optional<ParsedUrl> parsed = ParseUrl(url);
    if (!parsed)
        return std::nullopt;
    // The request text must fit its 2048-byte buffer with the terminator; a longer one is refused
    // whole, never cut.
    std::string request = "GET /" + parsed->path + " HTTP/1.1\r\nHost: " + parsed->host +
                          "\r\nUser-agent: " + kUserAgent + "\r\nAccept: */*\r\n\r\n";
    if (request.size() + 1 > kRequestBufferBytes)
        return std::nullopt;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(parsed->host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return std::nullopt;
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(parsed->port));
    if (StopRequested(control))
        return std::nullopt;

    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), nullptr);
    if (socket.fd() < 0)
        return std::nullopt;
    if (control && !control->Register(socket.fd()))
        return std::nullopt;
    struct Unregister {
        RequestControl* control;
        ~Unregister()
        {
            if (control)
                control->Unregister();
        }
    } unregister{control};

    const int timeoutMs = static_cast<int>(g_receiveTimeoutMs.load());
    if (!Connect(socket.fd(), address, control, timeoutMs))
        return std::nullopt;
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
    TraceFormat("Conecting to %d.%d.%d.%d...", ip[0], ip[1], ip[2], ip[3]);
    Trace("\n");
    Trace(request);
    Trace("\n");
    if (!SendAll(socket.fd(), request, control, timeoutMs * kMaxFailedReceives))
        return std::nullopt;

    std::string buffer;
    try {
        buffer.resize(kResponseBufferBytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::size_t used = 0;
    int failures = 0;
    // Ten time-outs in all bound the reading, also for a server that keeps sending a byte now
    // and then and so never lets one receive time out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs) * kMaxFailedReceives;
    while (used < kResponseBufferBytes - 1 && failures < kMaxFailedReceives && !StopRequested(control)) {
        const int ready = Wait(socket.fd(), POLLIN, timeoutMs);
        ssize_t n = -1;
        if (ready > 0) {
            n = ::recv(socket.fd(), buffer.data() + used, kResponseBufferBytes - 1 - used, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
        }
        if (n == 0)
            break;
        if (n < 0) {
            ++failures;
            Trace("errcount++");
            Trace("\n");
            continue;
        }
        used += static_cast<std::size_t>(n);
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    buffer.resize(used);
    Trace("end of while");
    Trace("\n");
    Trace("Success, result is");
    Trace("\n");
    Trace(buffer);
    Trace("\n");
    return buffer;
}

// The low byte of the leading decimal integer of the text (0 when there is none).
unsigned char LowByte(std::string_view value)
{
    std::size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i])))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+'))
        negative = value[i++] == '-';
    unsigned byte = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i)
        byte = (byte * 10 + static_cast<unsigned>(value[i] - '0')) & 0xFF;
    return static_cast<unsigned char>(negative ? (256 - byte) & 0xFF : byte);
}

// Reads key ":" value ";" from the reply. Nothing: the key is absent. Every read stays inside the
// reply.
std::optional<std::string> ReadKey(std::string_view reply, std::string_view key)
{
    const std::size_t at = reply.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t colon = reply.find(':', at + key.size());
    if (colon == std::string_view::npos)
        return std::string();
    const char* p = reply.data() + colon + 1;
    SkipSpaces(&p);
    const std::size_t start = std::min(static_cast<std::size_t>(p - reply.data()), reply.size());
    std::size_t end = reply.find(';', start);
    if (end == std::string_view::npos)
        end = reply.size();
    return std::string(reply.substr(start, std::min(end - start, kMaxValueChars)));
}

void ReadReply(const std::string& raw, RequestControl* control)
{
    // The reply is a text: it ends at its first NUL.
    const std::string_view reply(raw.c_str());
    if (reply.empty() || reply.find("error") != std::string_view::npos)
        return;
    Trace("LaunchCheckUpdates_LOCAL");
    Trace("\n");
    if (const std::optional<std::string> value = ReadKey(reply, "newversion")) {
        const std::size_t colon = reply.find(':', reply.find("newversion"));
        if (colon == std::string_view::npos) {
            _NewVersionOnServer = 0;
        } else {
            Trace("newversion");
            Trace("\n");
            Trace(*value);
            Trace("\n");
            _NewVersionOnServer = LowByte(*value);
            if (_NewVersionOnServer != 0 && !StopRequested(control))
                PostMainWindowCommand(IDC_NEWVERSION);
        }
    }
    if (const std::optional<std::string> value = ReadKey(reply, "newpresets"))
        _NewPresetsOnServer = LowByte(*value);
}

int UpdateRequestThread(const std::string& baseUrl, const std::shared_ptr<RequestControl>& control)
{
    try {
        Trace("GETUPDATELINK");
        Trace("\n");
        Trace(baseUrl);
        Trace("\n");
        const std::string url =
            baseUrl + "?request=checkupdates" + "&sys=win64" + "&os=" + UrlEncode("Win") + "&vers=" + UrlEncode("1.1");
        Trace("the request is");
        Trace("\n");
        Trace(url);
        Trace("\n");
        const std::optional<std::string> reply = HttpGetWith(url.c_str(), control.get());
        if (reply && !control->Stopped())
            ReadReply(*reply, control.get());
    } catch (...) {
    }
    RequestThread& state = TheRequestThread();
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.running = false;
    }
    state.ended.notify_all();
    // After a stop the program may be on its way out: nothing more is traced.
    if (!control->Stopped()) {
        Trace("LaunchCheckUpdates_LOCAL=1");
        Trace("\n");
    }
    return 1;
}

// host[:port] of letters, digits, ".", "-" and ":" only: the setting cannot reach into the path.
bool IsHostName(const std::string& host)
{
    if (host.empty() || host.size() > 255)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
    });
}

}   // namespace

std::string UrlEncode(const char* text)
{
    std::string result;
    if (!text)
        return result;
    const std::size_t length = std::strlen(text);
    result.reserve(length * 3 + 1);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c)) {
            result += static_cast<char>(c);
        } else if (std::isspace(c)) {
            result += '+';
        } else {
            result += '%';
            result += "0123456789ABCDEF"[c >> 4];
            result += "0123456789ABCDEF"[c & 0xF];
        }
    }
    return result;
}

void SkipSpaces(const char** text)
{
    if (!text || !*text)
        return;
    while (**text == ' ')
        ++*text;
}

std::optional<std::string> HttpGet(const char* url) { return HttpGetWith(url, nullptr); }

std::string UpdateServerHost()
{
    const std::string host = QString::fromStdWString(Persistent_LoadText(kValueUpdateServer)).trimmed().toStdString();
    return IsHostName(host) ? host : std::string(kDefaultUpdateServer);
}

std::string UpdateBaseUrl() { return "http://" + UpdateServerHost() + kUpdatePath; }

void SetHttpReceiveTimeout(std::chrono::milliseconds timeout)
{
    g_receiveTimeoutMs = std::max<long long>(1, timeout.count());
}

void StartUpdateCheckOnce()
{
    if (_UpdateCheckStarted.exchange(1) != 0)
        return;
    Trace("before Launch Check Updates");
    Trace("\n");
    CHECKUPDATES();
}

void CHECKUPDATES()
{
    Trace("CHECKUPDATES start");
    Trace("\n");
    Trace("check _hThread");
    Trace("\n");
    RequestThread& state = TheRequestThread();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.running) {
        // A thread that has ended on its own is joined before the next one starts.
        if (state.thread.joinable())
            state.thread.join();
        auto control = std::make_shared<RequestControl>();
        const std::string baseUrl = UpdateBaseUrl();
        try {
            state.running = true;
            state.control = control;
            state.thread = std::thread([baseUrl, control] { UpdateRequestThread(baseUrl, control); });
        } catch (...) {
            state.running = false;
            state.control.reset();
        }
    }
    lock.unlock();
    Trace("CHECKUPDATES end");
    Trace("\n");
}

bool UpdateCheckRunning()
{
    RequestThread& state = TheRequestThread();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.running;
}

void StopUpdateCheck()
{
    RequestThread& state = TheRequestThread();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.thread.joinable())
        return;
    if (state.control)
        state.control->Stop();
    if (state.ended.wait_for(lock, kStopWait, [&state] { return !state.running; })) {
        std::thread finished = std::move(state.thread);
        lock.unlock();
        finished.join();
    } else {
        // Still resolving the host name: it ends by itself and touches only what outlives it.
        state.thread.detach();
    }
}
