#pragma once
// Whether a child process has ended: gone, or only a zombie waiting for someone else to reap it;
// and which processes a process group or a parent still has.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

inline bool ProcessGoneNow(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A killed process takes a moment to die.
inline bool ProcessGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ProcessGoneNow(pid)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct ProcessStat {
    pid_t pid = 0;
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

// Every process of the system, as /proc shows it now.
inline std::vector<ProcessStat> AllProcesses()
{
    std::vector<ProcessStat> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string line;
        std::getline(std::ifstream(entry.path() / "stat"), line);
        const std::size_t close = line.rfind(')');
        ProcessStat p;
        int parent = 0, group = 0;
        if (close != std::string::npos &&
            std::sscanf(line.c_str() + close + 1, " %c %d %d", &p.state, &parent, &group) == 3) {
            p.pid = static_cast<pid_t>(std::stoi(name));
            p.parent = parent;
            p.group = group;
            all.push_back(p);
        }
    }
    return all;
}

// The living processes of a process group.
inline std::vector<pid_t> GroupMembers(pid_t group)
{
    std::vector<pid_t> members;
    for (const ProcessStat& p : AllProcesses())
        if (p.group == group && p.state != 'Z')
            members.push_back(p.pid);
    return members;
}

// The children of parent, zombies included: a child nobody reaped is left behind too.
inline std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    for (const ProcessStat& p : AllProcesses())
        if (p.parent == parent)
            children.push_back(p.pid);
    return children;
}
