#pragma once
// Work run in a forked child process, its figures returned through a pipe: each
// measurement has its process (and its peak memory) to itself.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

// count figures from work; all -1 when the child did not report them.
inline std::vector<double> RunInChild(int count, const std::function<std::vector<double>()>& work)
{
    std::vector<double> in(static_cast<std::size_t>(count), -1);
    int fds[2];
    if (::pipe(fds) != 0)
        return in;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::vector<double> out = work();
        out.resize(static_cast<std::size_t>(count), -1);
        (void)!::write(fds[1], out.data(), out.size() * sizeof(double));
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto bytes = static_cast<ssize_t>(in.size() * sizeof(double));
    if (pid < 0 || ::read(fds[0], in.data(), static_cast<std::size_t>(bytes)) != bytes)
        in.assign(static_cast<std::size_t>(count), -1);
    ::close(fds[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return in;
}
