#pragma once
// Child processes started from an argument vector (never through a shell), each
// in a process group of its own, so that a program that starts helpers of its
// own can be ended whole. Safe to call from any thread.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class StopSignal;

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();   // a child still running is killed with its group
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (an absolute path) with argv. Standard input reads inputFd when
    // it is >= 0, else /dev/null; standard output goes to outputFd when it is >= 0,
    // else to /dev/null; standard error goes to /dev/null. No other descriptor is
    // inherited. False (with errno text in error) when the program could not be started.
    bool Start(const std::vector<std::string>& argv, int outputFd = -1, std::string* error = nullptr, int inputFd = -1);

    pid_t Pid() const { return m_pid; }
    bool Started() const { return m_pid > 0; }

    // True once the child has ended (it is then reaped and its group killed).
    bool HasEnded();

    // Waits until the child ends, the time passes or stop is raised. True when it ended;
    // false on time-out or stop (the child still runs).
    bool WaitFor(std::chrono::milliseconds limit, const StopSignal* stop = nullptr);

    // Sends sig to the whole group (the leader included while it is unreaped).
    void SignalGroup(int sig);

    // Kills the group with SIGKILL and reaps the leader.
    void Kill();

    // Asks with SIGTERM, then kills whatever is left after grace.
    void Stop(std::chrono::milliseconds grace);

    // How the child ended (valid after HasEnded/WaitFor returned true or Kill).
    bool Exited() const { return m_exited; }
    int ExitCode() const { return m_exitCode; }
    int TermSignal() const { return m_signal; }
    // Resource use of the child and of the descendants it waited for.
    const struct rusage& Usage() const { return m_usage; }

private:
    // Reaps the leader once it has ended: the group is killed first, while the
    // leader's zombie still holds its number, so that no other process that gets
    // the number later can be hit.
    bool ReapIfEnded(bool block);
    void Reset();

    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_exited = false;
    int m_exitCode = -1;
    int m_signal = 0;
    struct rusage m_usage {};
};

enum class RunStatus { Exited, Signalled, TimedOut, Stopped, NotStarted };

struct RunResult {
    RunStatus status = RunStatus::NotStarted;
    int exitCode = -1;
    std::string output;   // standard output (when asked for), cut at the limit
    std::string error;    // why it could not be started
    long peakKb = 0;      // peak resident memory of the child and the helpers it waited for
};

// Runs argv with a time limit; on time-out, or once stop is raised, the whole group is
// killed. The group is killed also after a normal end, so no helper of the child survives it.
RunResult RunWithTimeLimit(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                           bool captureOutput = false, std::size_t outputLimit = 64 * 1024,
                           const StopSignal* stop = nullptr);

// Runs a launcher (argv[0] an absolute path), such as the desktop's opener, and waits without
// limit until the launcher itself ends. It runs in a session of its own with its standard
// streams on /dev/null, and neither it nor what it starts is ever killed: an application it
// leaves running outlives this program. Call it from a thread that may wait that long.
RunResult RunLauncher(const std::vector<std::string>& argv);

// The absolute path of an executable file named name in the folders of PATH, or "".
std::string FindInPath(const std::string& name);
