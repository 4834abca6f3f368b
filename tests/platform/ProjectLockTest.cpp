// The project's lock file: whether a holder lives is its lock, never the pid the file names, and
// nothing that is no plain file at the lock's name is followed or taken for a lock.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ProjectLock.h"

namespace fs = std::filesystem;

namespace {

fs::path FreshProject(const std::string& name)
{
    const fs::path folder = fs::temp_directory_path() / ("project-lock-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "p.prd") << "project";
    return folder / "p.prd";
}

}   // namespace

// A lock file left by a run of this very pid (a run of the same pid namespace before this one) is
// taken over; one that a living instance holds refuses, whatever pid it names, also one that means
// nothing here (an instance in a pid namespace of its own).
TEST(ProjectLock, HolderIsItsLockNotItsPid)
{
    const fs::path project = FreshProject("pid");
    std::ofstream(ProjectLockPath(project)) << "user=u\nhost=h\npid=" << ::getpid() << "\n";
    ProjectLockAttempt taken = TakeProjectLock(project);
    EXPECT_EQ(taken.result, ProjectLockResult::Taken);
    EXPECT_TRUE(taken.tookOver);
    EXPECT_EQ(taken.holder.pid, ::getpid());
    ReleaseProjectLock();

    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Where the machine allows it, the holder is the first process of a pid namespace of its own.
        if (::unshare(CLONE_NEWPID) == 0) {
            const pid_t inner = ::fork();
            if (inner != 0) {
                int status = 0;
                ::waitpid(inner, &status, 0);
                ::_exit(0);
            }
        }
        const char result = TakeProjectLock(project).result == ProjectLockResult::Taken ? 't' : 'n';
        (void)!::write(ready[1], &result, 1);
        char c;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char result = 0;
    ASSERT_EQ(::read(ready[0], &result, 1), 1);
    ASSERT_EQ(result, 't');
    const ProjectLockAttempt held = TakeProjectLock(project);
    EXPECT_EQ(held.result, ProjectLockResult::HeldByOther);
    EXPECT_FALSE(HoldsProjectLock(project));
    (void)!::write(done[1], "x", 1);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(TakeProjectLock(project).result, ProjectLockResult::Taken) << "the holder is gone";
    ReleaseProjectLock();
    EXPECT_FALSE(fs::exists(ProjectLockPath(project)));
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}

// A link (to a file or to nowhere), a folder or a pipe at the lock's name is in the way: never
// followed, nothing made through it, and named; the unheld lock files a killed run left go.
TEST(ProjectLock, ThingsAtTheLockNameAreInTheWay)
{
    const fs::path project = FreshProject("way");
    const fs::path lock = ProjectLockPath(project);
    const fs::path aside = project.parent_path() / "aside";
    fs::create_directories(aside);
    std::ofstream(aside / "file") << "kept";
    struct Case {
        const char* name;
        void (*plant)(const fs::path& lock, const fs::path& aside);
    };
    const Case cases[] = {
        {"link to a file", [](const fs::path& l, const fs::path& a) { fs::create_symlink(a / "file", l); }},
        {"link to nowhere", [](const fs::path& l, const fs::path& a) { fs::create_symlink(a / "none", l); }},
        {"folder", [](const fs::path& l, const fs::path&) { fs::create_directory(l); }},
        {"pipe", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(lock, aside);
        const ProjectLockAttempt attempt = TakeProjectLock(project);
        EXPECT_EQ(attempt.result, ProjectLockResult::InTheWay);
        EXPECT_EQ(attempt.lockPath, lock);
        EXPECT_FALSE(HoldsProjectLock(project));
        fs::remove_all(lock);
    }
    EXPECT_FALSE(fs::exists(aside / "none"));
    std::ifstream in(aside / "file");
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "kept");

    // Unheld lock files go from the folder; a held one and other files stay.
    const fs::path other = project.parent_path() / "other.prd";
    std::ofstream(ProjectLockPath(other)) << "pid=1\n";
    ASSERT_EQ(TakeProjectLock(project).result, ProjectLockResult::Taken);
    RemoveUnheldProjectLocks(project.parent_path());
    EXPECT_FALSE(fs::exists(ProjectLockPath(other)));
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(fs::exists(project));
    ReleaseProjectLock();
}
