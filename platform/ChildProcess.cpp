// Child processes started from an argument vector, in a process group of their own.
#include "platform/ChildProcess.h"

#include "platform/StopSignal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// The descriptor becomes readable when the process ends, which lets WaitFor poll on it. It is
// marked FD_CLOEXEC so that later children do not inherit it.
int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;   // an older kernel: waiting falls back to short sleeps
}

using Clock = std::chrono::steady_clock;

// Clamped to between 0 and 1,000,000 ms so the value fits poll's int timeout. A deadline already
// past gives 0.
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 1000));
}

// Spawns argv (argv[0] absolute, argv not empty) with standard input from inputFd and output
// to outputFd (-1: /dev/null), standard error on /dev/null and no other descriptor inherited;
// default signal handling and an empty mask, whatever ours are. In a process group of its own,
// or with newSession in a session of its own. Returns 0 or the error number.
int SpawnChild(const std::vector<std::string>& argv, int inputFd, int outputFd, bool newSession, pid_t& pid)
{
    // These pointers point into argv's strings, so argv must stay unchanged until posix_spawn
    // returns. The trailing nullptr ends the vector.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (inputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // With the full set, every signal this process handles is reset to its default in the child.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        // Group 0 makes the child's group id equal to its pid, which the kill(-pid) calls in
        // SignalGroup and ReapIfEnded rely on.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid = -1;
    // posix_spawn does no PATH search on args[0], hence the absolute program. It returns the error
    // number rather than setting errno.
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}   // namespace

// A child still running is killed and reaped, so none outlives its object.
ChildProcess::~ChildProcess()
{
    if (m_pid > 0)
        Kill();
    Reset();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

// This object's own child is killed first. Then other's pid and pidfd become -1, so its destructor
// neither kills nor closes what was moved.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        if (m_pid > 0)
            Kill();
        Reset();
        m_pid = other.m_pid;
        m_pidfd = other.m_pidfd;
        m_exited = other.m_exited;
        m_exitCode = other.m_exitCode;
        m_signal = other.m_signal;
        m_usage = other.m_usage;
        other.m_pid = -1;
        other.m_pidfd = -1;
    }
    return *this;
}

// The exit fields are kept, so the results of a reaped child can still be read afterwards.
void ChildProcess::Reset()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
    m_pid = -1;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, int outputFd, std::string* error, int inputFd)
{
    if (m_pid > 0)
        Kill();
    Reset();
    m_exited = false;
    m_exitCode = -1;
    m_signal = 0;
    m_usage = {};
    if (argv.empty() || argv[0].empty()) {
        if (error)
            *error = "no program";
        return false;
    }
    pid_t pid = -1;
    const int rc = SpawnChild(argv, inputFd, outputFd, false, pid);
    if (rc != 0) {
        if (error)
            *error = std::strerror(rc);
        return false;
    }
    m_pid = pid;
    m_pidfd = OpenPidFd(pid);
    return true;
}

// waitid with WNOWAIT only looks: an ended child stays a zombie, and its pid keeps naming the
// group while that group is killed. wait4 then reaps it and collects its usage. Returns false only
// while the child still runs.
bool ChildProcess::ReapIfEnded(bool block)
{
    if (m_pid <= 0)
        return true;
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Not our child any more (reaped elsewhere): nothing left to wait for.
        Reset();
        return true;
    }
    // With WNOHANG and a child still running, waitid succeeds and leaves si_pid at the zeroed 0.
    if (info.si_pid != m_pid)
        return false;
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    struct rusage usage {};
    pid_t r;
    do {
        r = ::wait4(m_pid, &status, 0, &usage);
    } while (r < 0 && errno == EINTR);
    // The status fields are set only when wait4 succeeds. A child ended by a signal leaves
    // m_exited false and sets m_signal.
    if (r == m_pid) {
        m_usage = usage;
        if (WIFEXITED(status)) {
            m_exited = true;
            m_exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            m_signal = WTERMSIG(status);
        }
    }
    Reset();
    return true;
}

bool ChildProcess::HasEnded() { return ReapIfEnded(false); }

bool ChildProcess::WaitFor(std::chrono::milliseconds limit, const StopSignal* stop)
{
    const Clock::time_point deadline = Clock::now() + limit;
    const int stopFd = stop ? stop->Fd() : -1;
    for (;;) {
        if (ReapIfEnded(false))
            return true;
        const int left = RemainingMs(deadline);
        if (left <= 0 || (stop && stop->Raised()))
            return false;
        // The pidfd is polled only when a stop signal, if given, also has a descriptor to poll
        // alongside it. Otherwise the loop sleeps in steps of at most 10 ms and checks again.
        if (m_pidfd >= 0 && (!stop || stopFd >= 0)) {
            pollfd p[2] = {{m_pidfd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            ::poll(p, stopFd >= 0 ? 2 : 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
        }
    }
}

void ChildProcess::SignalGroup(int sig)
{
    if (m_pid > 0) {
        ::kill(-m_pid, sig);
        ::kill(m_pid, sig);   // also when the leader has left its group
    }
}

void ChildProcess::Kill()
{
    if (m_pid <= 0)
        return;
    SignalGroup(SIGKILL);
    // The wait blocks, but the SIGKILL just sent makes it short.
    ReapIfEnded(true);
}

void ChildProcess::Stop(std::chrono::milliseconds grace)
{
    if (m_pid <= 0)
        return;
    SignalGroup(SIGTERM);
    // If the child ignores SIGTERM for the whole grace period, it is killed.
    if (!WaitFor(grace))
        Kill();
}

// There is no time limit and no output capture; the call blocks until the started program itself
// ends.
RunResult RunLauncher(const std::vector<std::string>& argv)
{
    RunResult result;
    if (argv.empty() || argv[0].empty()) {
        result.error = "no program";
        return result;
    }
    // A session of its own: what it starts is no part of this program's group or terminal.
    pid_t pid = -1;
    const int rc = SpawnChild(argv, -1, -1, true, pid);
    if (rc != 0) {
        result.error = std::strerror(rc);
        return result;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // If waitpid fails, the result is reported as Signalled, with the error text.
    if (r != pid) {
        result.error = std::strerror(errno);
        result.status = RunStatus::Signalled;
        return result;
    }
    if (WIFEXITED(status)) {
        result.status = RunStatus::Exited;
        result.exitCode = WEXITSTATUS(status);
    } else {
        result.status = RunStatus::Signalled;
    }
    return result;
}

RunResult RunWithTimeLimit(const std::vector<std::string>& argv, std::chrono::milliseconds limit, bool captureOutput,
                           std::size_t outputLimit, const StopSignal* stop)
{
    RunResult result;
    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC keeps the read end out of the child. The write end reaches it only as descriptor
    // 1, through dup2, which clears the flag.
    if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    ChildProcess child;
    const bool started = child.Start(argv, pipeFds[1], &result.error);
    // The parent's write end is closed, so that the read end sees end of file once the child's
    // side is closed.
    if (pipeFds[1] >= 0)
        ::close(pipeFds[1]);
    if (!started) {
        if (pipeFds[0] >= 0)
            ::close(pipeFds[0]);
        return result;
    }
    const Clock::time_point deadline = Clock::now() + limit;
    bool timedOut = false;
    const int stopFd = stop ? stop->Fd() : -1;
    const auto stopped = [stop] { return stop && stop->Raised(); };
    if (pipeFds[0] >= 0) {
        // Read until the end of the output (helpers of the child may hold the pipe
        // after the child itself has ended: the end of the child ends them).
        char buffer[4096];
        for (;;) {
            // HasEnded reaps the child and kills its group. The pipe is then made non-blocking, so
            // a read of whatever is left cannot hang.
            if (child.HasEnded()) {
                // The group is gone: what remains in the pipe is all there is.
                ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
            }
            const int left = RemainingMs(deadline);
            if ((left <= 0 || stopped()) && child.Started()) {
                timedOut = true;
                break;
            }
            pollfd p[2] = {{pipeFds[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
            // The wait is capped at 50 ms so that the end of the child and the deadline are
            // rechecked often.
            const int pr = ::poll(p, stopFd >= 0 ? 2 : 1, child.Started() ? std::min(left, 50) : 0);
            if (pr < 0 && errno != EINTR)
                break;
            if (pr <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (!child.Started())
                    break;
                continue;
            }
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0) {
                // Output beyond outputLimit is still read, then dropped, so the child never stalls
                // on a full pipe. With a limit of 10000 and 8000 held, a read of 4096 keeps 2000.
                const std::size_t room = outputLimit > result.output.size() ? outputLimit - result.output.size() : 0;
                result.output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN) && child.Started())
                continue;
            // End of the output: now wait for the child itself.
            if (!child.WaitFor(std::chrono::milliseconds(RemainingMs(deadline)), stop))
                timedOut = true;
            break;
        }
        ::close(pipeFds[0]);
    } else if (!child.WaitFor(limit, stop)) {
        timedOut = true;
    }
    // On a timeout or stop, the child is killed and peakKb is not filled in. Stopped is chosen
    // only when the stop signal was raised.
    if (timedOut) {
        child.Kill();
        result.status = stopped() ? RunStatus::Stopped : RunStatus::TimedOut;
        return result;
    }
    if (child.Started())
        child.Kill();
    // ru_maxrss is in kilobytes on Linux.
    result.peakKb = child.Usage().ru_maxrss;
    if (child.Exited()) {
        result.status = RunStatus::Exited;
        result.exitCode = child.ExitCode();
    } else {
        result.status = RunStatus::Signalled;
    }
    return result;
}

// Names holding '/' are refused. Without PATH, a fixed list of system folders is searched.
std::string FindInPath(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    const char* path = std::getenv("PATH");
    const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // A trailing ':' yields a last empty entry, which the check below skips.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        // An empty entry means the current folder; a relative one depends on it too: neither is used.
        if (folder.empty() || folder[0] != '/')
            continue;
        const std::string candidate = folder + "/" + name;
        struct stat st;
        // The first entry holding a regular file this process may execute wins.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}
