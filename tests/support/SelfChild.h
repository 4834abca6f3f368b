#pragma once
// A second process of the program under test: this test program run again with one of its child
// entry points in place of the tests (another instance, another screen, another locale, another
// writer). Header only, so that the lowest test programs, which link no test support library,
// use it too.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace selfchild {

// Child entry points by name. An entry is no test: the test programs' main runs the one named
// by "--velmora-child=<name>" instead of the tests, and the process ends with 1 when one of its
// assertions failed (reported on standard output as a test's are), else 0.
using EntryBody = void (*)();
inline std::map<std::string, EntryBody>& Entries()
{
    static std::map<std::string, EntryBody> entries;
    return entries;
}
struct EntryRegistration {
    EntryRegistration(const char* name, EntryBody body) { Entries()[name] = body; }
};
inline constexpr std::string_view kEntryOption = "--velmora-child=";

// The entry named on the command line, run; -1 when none is named.
inline int RunEntryIfNamed(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.rfind(kEntryOption, 0) != 0)
            continue;
        const auto found = Entries().find(std::string(arg.substr(kEntryOption.size())));
        if (found == Entries().end()) {
            ADD_FAILURE() << "no child entry " << arg;
            return 1;
        }
        found->second();
        return ::testing::Test::HasFailure() ? 1 : 0;
    }
    return -1;
}

// This process's environment with `set` ("NAME=value") in it, leaving out the variables that `set`
// names and those whose "NAME=value" starts with one of `drop` ("LC_", "LANG=").
inline std::vector<std::string> Environment(const std::vector<std::string>& set, const std::vector<std::string>& drop)
{
    std::vector<std::string> env = set;
    auto left = [&](std::string_view v) {
        for (const std::string& s : set)
            if (v.substr(0, s.find('=') + 1) == std::string_view(s).substr(0, s.find('=') + 1))
                return true;
        for (const std::string& d : drop)
            if (v.rfind(d, 0) == 0)
                return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!left(*e))
            env.emplace_back(*e);
    return env;
}

struct Child {
    pid_t pid = -1;
    int in = -1;    // its standard input (piped children only)
    int out = -1;   // its standard output (piped children only)
};

// Starts "<this program> --velmora-child=<entry>"; pid -1 when it cannot. With piped, its standard
// input and output are pipes of the caller's.
inline Child Start(const std::string& entry, const std::vector<std::string>& set,
                   const std::vector<std::string>& drop = {}, bool piped = false)
{
    Child child;
    std::vector<std::string> env = Environment(set, drop);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string option = std::string(kEntryOption) + entry;
    char* argv[] = {self.data(), option.data(), nullptr};

    int input[2] = {-1, -1}, output[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (piped) {
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return child;
        }
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    }
    if (posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (piped) {
        ::close(input[0]);
        ::close(output[1]);
        child.in = input[1];
        child.out = output[0];
        if (child.pid < 0) {
            ::close(child.in);
            ::close(child.out);
            child.in = child.out = -1;
        }
    }
    return child;
}

// Waits for the child; true when its entry ran without a failure.
inline bool Passed(pid_t pid)
{
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}   // namespace selfchild

// Defines the child entry point `name` (started by selfchild::Start("name", ...)).
#define VELMORA_CHILD_ENTRY(name)                                                                                      \
    void VelmoraChildEntry_##name();                                                                                   \
    [[maybe_unused]] const ::selfchild::EntryRegistration velmoraChildEntryRegistration_##name(                        \
        #name, &VelmoraChildEntry_##name);                                                                             \
    void VelmoraChildEntry_##name()
