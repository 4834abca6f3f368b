// What a run killed in the middle of a save or an export leaves behind is removed by the next
// run: the hidden temporary files beside the target at the next save or export of that target,
// the ZIP work folder at start. Files of living runs, and files the program did not make, stay.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <QLockFile>
#include <QString>

#include "dossier/ProjectFile.h"
#include "platform/ProjectLock.h"
#include "windowservices/WrittenFolders.h"
#include "exchange/ExportTestSupport.h"
#include "foundation/Leftovers.h"
#include "platform/RunOwnership.h"
#include "support/PrivateSettings.h"

namespace {

using namespace exporttest;

const char* g_killAt = nullptr;

void KillAtMoment(const char* moment)
{
    if (g_killAt && std::strcmp(moment, g_killAt) == 0)
        ::kill(::getpid(), SIGKILL);
}

class LeftoversTest : public ExportFixture {
protected:
    void SetUp() override
    {
        ExportFixture::SetUp();
        _newDocInfo.nSubstantions = 2;
        _newDocInfo.nSolvents = 1;
    }

    // Runs body in a child process that dies by SIGKILL at the moment named; its pid.
    pid_t KilledAt(const char* moment, const std::function<void()>& body)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            g_killAt = moment;
            SetHalfDoneHookForTests(KillAtMoment);
            body();
            ::_exit(0);   // the moment never came
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << moment << " status " << status;
        return child;
    }

    // Names in folder that carry the pid.
    static std::vector<std::string> Tagged(const fs::path& folder, pid_t pid)
    {
        std::vector<std::string> found;
        const std::string tag = std::to_string(pid) + "-";
        for (const std::string& name : Names(folder))
            if (name.find(tag) != std::string::npos)
                found.push_back(name);
        return found;
    }
};

// A save, an embedded export and a ZIP export, each killed half done and then run again as the
// next run of the program does: nothing of the dead run is left, and the target is whole.
TEST_F(LeftoversTest, KilledSaveAndExportsLeaveNothingAfterTheNextRun)
{
    const fs::path tempFolder = WideToUtf8(GetTempFolder());
    struct Case {
        const char* name;
        const char* moment;
        fs::path target;
        std::function<void()> run;
        std::size_t leftBeside;   // hidden files the dead run leaves beside the target
    };
    const fs::path prd = project / "project.PRD";
    const fs::path xml = out / "dossier.XML";
    const fs::path zip = out / "dossier.ZIP";
    const auto exportZip = [zip] {
        std::string work = WideToUtf8(GetTempFolder()) + RunTaggedPrefix("TF-") + "XXXXXX";
        ASSERT_NE(::mkdtemp(work.data()), nullptr);
        ExportZIP(Utf8ToWide(zip.string()), Utf8ToWide(work + "/"), Utf8ToWide(work + "/index.xml"));
    };
    const Case cases[] = {
        {"save", "save", prd, [] { ASSERT_TRUE(SaveProject()); }, 1},
        {"embedded export", "export", xml,
         [xml] { ASSERT_EQ(ExportXMLFile(Utf8ToWide(xml.string()), L""), ExportResult::Done); }, 1},
        {"ZIP export while packing", "zip", zip, exportZip, 2},   // with the library's own file
        {"ZIP export before its rename", "export", zip, exportZip, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _ProjectSaved = 0;
        const pid_t dead = KilledAt(c.moment, c.run);
        EXPECT_EQ(Tagged(c.target.parent_path(), dead).size(), c.leftBeside) << "the dead run's partial files";
        if (std::string(c.name).rfind("ZIP", 0) == 0) {
            EXPECT_EQ(Tagged(tempFolder, dead).size(), 1u) << "its work folder";
        }

        // The next run: its start, then the same command.
        RemoveDeadRunFolders();
        _ProjectSaved = 0;
        c.run();
        EXPECT_TRUE(Tagged(c.target.parent_path(), dead).empty())
            << testing::PrintToString(Names(c.target.parent_path()));
        EXPECT_TRUE(Tagged(tempFolder, dead).empty());
        EXPECT_TRUE(fs::is_regular_file(c.target));
        // Beside the project only the lock this run holds while the project is open.
        for (const std::string& name : Names(c.target.parent_path()))
            if (fs::path(name) != ProjectLockPath(c.target).filename())
                EXPECT_NE(name[0], '.') << name;
    }
    ReleaseProjectLock();
    for (const std::string& name : Names(project))
        EXPECT_NE(name[0], '.') << name;
    EXPECT_TRUE(Boxes().empty());
}

// Only what the program names that way, of a run that is gone, made by this user, is removed.
TEST_F(LeftoversTest, FilesOfLivingRunsAndOfOthersStay)
{
    const pid_t dead = KilledAt("never", [] { ::kill(::getpid(), SIGKILL); });
    const std::string d = std::to_string(dead);
    const fs::path prd = project / "project.PRD";
    WriteFile(project / "elsewhere.txt", "not ours");
    struct Case {
        std::string name;
        bool removed;
        std::function<void(const fs::path&)> make;
    };
    const auto file = [](const fs::path& p) { WriteFile(p, "partial"); };
    std::vector<OwnedMark> heldFiles;
    const Case cases[] = {
        // Named by a pid that is gone here, held by a living run (of another pid namespace).
        {".project.PRD.velmora-" + d + "-heldBy", false,
         [&](const fs::path& p) {
             WriteFile(p, "partial");
             heldFiles.emplace_back(p.string());
         }},
        {".project.PRD.velmora-" + d + "-aB3xYz", true, file},
        {".project.PRD.velmora-" + d + "-aB3xYz.Qw12Er", true, file},   // a library's own
        {".project.PRD.velmora-1-aB3xYz", false, file},                 // a living process
        // This run's, not yet held: it is being made (below)
        {".project.PRD.velmora-" + std::to_string(::getpid()) + "-aB3xYz", false, file},
        {".other.PRD.velmora-" + d + "-aB3xYz", false, file},    // another target
        {".project.PRD.velmora-" + d + "-aB3xY", false, file},   // not the program's pattern
        {".project.PRD.velmora-" + d + "-aB3xYz~", false, file},
        {".project.PRD.aB3xYz", false, file},   // no run named
        {".project.PRD.velmora-" + d + "-linkTo", false,
         [&](const fs::path& p) { fs::create_symlink(project / "elsewhere.txt", p); }},
        {".project.PRD.velmora-" + d + "-folder", false, [](const fs::path& p) { fs::create_directory(p); }},
        {".project.PRD.velmora-" + d + "-others", ::geteuid() != 0,
         [](const fs::path& p) {
             WriteFile(p, "another user's");
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (const Case& c : cases)
        c.make(project / c.name);
    _ProjectSaved = 0;
    {
        const MakingOwn making;   // this run makes a file of its own meanwhile, not yet held
        ASSERT_TRUE(SaveProject());
    }
    for (const Case& c : cases)
        EXPECT_EQ(fs::symlink_status(project / c.name).type() != fs::file_type::not_found, !c.removed) << c.name;
    EXPECT_EQ(ReadFile(project / "elsewhere.txt"), "not ours");

    // The private folder at start: work, decoding and worker folders of dead runs only.
    const fs::path tempFolder = WideToUtf8(GetTempFolder());
    std::vector<OwnedMark> held;
    const Case folders[] = {
        {"TF-" + d + "-aB3xYz", true, [](const fs::path& p) { WriteFile(p / "index.xml", "<x/>"); }},
        {"import-" + d + "-aB3xYz", true, [](const fs::path& p) { WriteFile(p / "a.pdf", "%PDF"); }},
        {"office-" + d + "-1", true, [](const fs::path& p) { WriteFile(p / "user/registrymodifications.xcu", ""); }},
        {"office-1-0", false, [](const fs::path& p) { fs::create_directories(p); }},
        {"TF-1-aB3xYz", false, [](const fs::path& p) { fs::create_directories(p); }},
        {"TF-" + d + "-plainF", false, file},                                         // a file, not a folder
        {"TF-aB3xYz", false, [](const fs::path& p) { fs::create_directories(p); }},   // no run named
        {"office-" + d + "-x", false, [](const fs::path& p) { fs::create_directories(p); }},
        {"TF-" + d + "-linked", false, [&](const fs::path& p) { fs::create_directory_symlink(project, p); }},
        // Named by a pid that is gone here, held by a living run (of another pid namespace).
        {"office-" + d + "-2", false,
         [&](const fs::path& p) {
             fs::create_directories(p);
             held.emplace_back(p.string());
         }},
    };
    for (const Case& c : folders)
        c.make(tempFolder / c.name);
    RemoveDeadRunFolders();
    for (const Case& c : folders) {
        EXPECT_EQ(fs::symlink_status(tempFolder / c.name).type() != fs::file_type::not_found, !c.removed) << c.name;
        std::error_code ec;
        fs::remove_all(tempFolder / c.name, ec);
    }
    EXPECT_TRUE(fs::is_regular_file(project / "elsewhere.txt"));
    EXPECT_TRUE(fs::is_regular_file(prd));
}

// A killed export's temporary goes at the next export into its folder, whatever that export's
// name, and at the next start for the folders exports lately wrote into.
TEST_F(LeftoversTest, KilledExportsTemporaryGoesAtTheNextExportThereOrTheNextStart)
{
    const fs::path other = base / "other";
    fs::create_directories(other);
    struct Case {
        const char* name;
        fs::path killed;              // the export that dies half done
        std::function<void()> next;   // what the next run does
    };
    const auto exportTo = [](const fs::path& target) {
        return [target] { ASSERT_EQ(ExportXMLFile(Utf8ToWide(target.string()), L""), ExportResult::Done); };
    };
    const Case cases[] = {
        {"an export of another name into the same folder", out / "first.XML", exportTo(out / "second.XML")},
        {"the next start", other / "dossier.XML",
         [] {
             Persistent_Reopen();   // a new run reads its settings afresh
             RemoveDeadRunFolders();
             SweepRecentWrittenFolders();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t dead = KilledAt("export", exportTo(c.killed));
        ASSERT_EQ(Tagged(c.killed.parent_path(), dead).size(), 1u);
        c.next();
        EXPECT_TRUE(Tagged(c.killed.parent_path(), dead).empty())
            << testing::PrintToString(Names(c.killed.parent_path()));
    }
    EXPECT_TRUE(Boxes().empty());
}

// The folder of an export is on record before the export writes anything there, even while
// another program holds the settings file: the next start still sweeps what the export left
// when it was killed.
TEST_F(LeftoversTest, KilledExportIsOnRecordWhileTheSettingsFileIsBusy)
{
    PrivateSettings settings;
    fs::create_directories(settings.File().parent_path());
    const fs::path other = base / "other";
    fs::create_directories(other);
    const fs::path target = other / "dossier.XML";
    QLockFile held(QString::fromStdString(settings.File().string() + ".lock"));
    ASSERT_TRUE(held.tryLock(0));
    // Given back when the export is dead, or after a while: an export that waits for the
    // record goes on then.
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool dead = false;
    std::thread giver([&] {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_one();
        changed.wait_for(lock, std::chrono::seconds(3), [&] { return dead; });
        held.unlock();
    });
    {
        // Forked only once that thread sleeps: a thread busy starting up at the fork may
        // leave the memory allocator's lock held in the child.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return waiting; });
    }
    const pid_t killed = KilledAt(
        "export", [target] { ASSERT_EQ(ExportXMLFile(Utf8ToWide(target.string()), L""), ExportResult::Done); });
    {
        std::lock_guard lock(mutex);
        dead = true;
    }
    changed.notify_one();
    giver.join();
    ASSERT_EQ(Tagged(other, killed).size(), 1u);

    RemoveDeadRunFolders();
    SweepRecentWrittenFolders();
    EXPECT_TRUE(Tagged(other, killed).empty()) << testing::PrintToString(Names(other));
}

namespace {

// A pid that names no process here, small enough to be reached in a fresh pid namespace.
pid_t DeadPidHere()
{
    for (pid_t pid = 2; pid < 30000; ++pid)
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return pid;
    return 0;
}

int g_halfDoneSignal = -1;   // written to when the export is half done
int g_goOn = -1;             // read from before it goes on

void WaitAtExport(const char* moment)
{
    if (std::strcmp(moment, "export") != 0)
        return;
    char c = 'h';
    (void)!::write(g_halfDoneSignal, &c, 1);
    (void)!::read(g_goOn, &c, 1);
}

int ExportAndWait(const fs::path& target)
{
    SetHalfDoneHookForTests(WaitAtExport);
    return ExportXMLFile(Utf8ToWide(target.string()), L"") == ExportResult::Done ? 0 : 3;
}

int WaitFor(pid_t child)
{
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return 90;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}   // namespace

// A run in another pid namespace (a container sharing the folder) whose pid names no process
// here: the next start and an export into the same folder leave its running export's temporary
// alone, and its export ends well.
TEST_F(LeftoversTest, RunningExportOfAnotherPidNamespaceKeepsItsTemporary)
{
    const pid_t foreign = DeadPidHere();
    ASSERT_GT(foreign, 1);
    const fs::path target = out / "dossier.XML";
    int halfDone[2], goOn[2], how[2];
    ASSERT_EQ(::pipe(halfDone), 0);
    ASSERT_EQ(::pipe(goOn), 0);
    ASSERT_EQ(::pipe(how), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_halfDoneSignal = halfDone[1];
        g_goOn = goOn[0];
        // A namespace of its own where the machine allows it; otherwise the run names its files
        // with that pid while it holds them, as such a run would.
        const bool own = ::unshare(CLONE_NEWPID) == 0;
        const char mode = own ? 'n' : 'f';
        (void)!::write(how[1], &mode, 1);
        if (!own) {
            SetRunTagPidForTests(foreign);
            ::_exit(ExportAndWait(target));
        }
        // Pids in the new namespace count up from 1: the exporter is made to get the foreign one.
        const pid_t init = ::fork();
        if (init != 0)
            ::_exit(init < 0 ? 80 : WaitFor(init));
        for (;;) {
            const pid_t p = ::fork();
            if (p < 0)
                ::_exit(81);
            if (p == 0) {
                if (::getpid() != foreign)
                    ::_exit(0);
                ::_exit(ExportAndWait(target));
            }
            const int code = WaitFor(p);
            if (p == foreign || p > foreign)
                ::_exit(p == foreign ? code : 82);
        }
    }
    char mode = 0;
    ASSERT_EQ(::read(how[0], &mode, 1), 1);
    std::printf("the other run: %s\n", mode == 'n' ? "in a pid namespace of its own" : "pid named as another's");
    char c = 0;
    ASSERT_EQ(::read(halfDone[0], &c, 1), 1);
    ASSERT_EQ(Tagged(out, foreign).size(), 1u) << testing::PrintToString(Names(out));
    const std::string temporary = Tagged(out, foreign)[0];

    // A fresh start, and exports of this run into the same folder, of another name and of the same.
    RemoveDeadRunFolders();
    SweepRecentWrittenFolders();
    ASSERT_EQ(ExportXMLFile(Utf8ToWide((out / "mine.XML").string()), L""), ExportResult::Done);
    ASSERT_EQ(ExportXMLFile(Utf8ToWide(target.string()), L""), ExportResult::Done);
    EXPECT_TRUE(fs::exists(out / temporary)) << "the running export's temporary was removed";

    ASSERT_EQ(::write(goOn[1], "g", 1), 1);
    EXPECT_EQ(WaitFor(child), 0) << "the other run's export failed";
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_FALSE(fs::exists(out / temporary));
    for (int fd : {halfDone[0], halfDone[1], goOn[0], goOn[1], how[0], how[1]})
        ::close(fd);
}

namespace {

// Runs body as the second process of a fresh pid namespace (the first only waits), so that every
// run of it gets the same pid, as in a sandbox; its exit code, 100 + the signal that ended it, or -1
// when the machine gives no pid namespace.
int RunAsPidTwo(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::unshare(CLONE_NEWPID) != 0)
            ::_exit(77);
        const pid_t init = ::fork();
        if (init != 0)
            ::_exit(init < 0 ? 78 : WaitFor(init));
        const pid_t worker = ::fork();
        if (worker == 0)
            ::_exit(body());
        ::_exit(worker < 0 ? 79 : WaitFor(worker));
    }
    const int code = WaitFor(child);
    return code == 77 ? -1 : code;
}

// Names in folder made by a run of the pid: "<prefix><pid>-…".
std::vector<std::string> OfPid(const fs::path& folder, pid_t pid)
{
    std::vector<std::string> found;
    const std::string tag = "-" + std::to_string(pid) + "-";
    for (const std::string& name : Names(folder))
        if (name.find(tag) != std::string::npos)
            found.push_back(name);
    return found;
}

}   // namespace

// Runs that always get the same pid (a pid namespace: a sandbox, a container) take a pid equal to
// their own for no proof of life: what a killed save and a killed ZIP export left goes at the next
// start, since the dead run's holds are gone.
TEST_F(LeftoversTest, KilledRunOfTheSamePidLeavesNothingAfterTheNextStart)
{
    const fs::path tempFolder = WideToUtf8(GetTempFolder());
    const fs::path zip = out / "dossier.ZIP";
    struct Case {
        const char* name;
        const char* moment;
        fs::path folder;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"save", "save", project, [] { ASSERT_TRUE(SaveProject()); }},
        {"ZIP export", "export", out,
         [zip] {
             std::string work = WideToUtf8(GetTempFolder()) + RunTaggedPrefix("TF-") + "XXXXXX";
             ASSERT_NE(::mkdtemp(work.data()), nullptr);
             ExportZIP(Utf8ToWide(zip.string()), Utf8ToWide(work + "/"), Utf8ToWide(work + "/index.xml"));
         }},
    };
    const auto nextStart = [] {
        RemoveDeadRunFolders();
        SweepRecentWrittenFolders();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _ProjectSaved = 0;
        pid_t same = 2;
        const int killed = RunAsPidTwo([&c] {
            g_killAt = c.moment;
            SetHalfDoneHookForTests(KillAtMoment);
            c.run();
            return 0;
        });
        if (killed < 0) {
            // No namespace here: the killed run names its files with this run's pid, as such a run would.
            std::printf("no pid namespace: the killed run carries this run's pid\n");
            same = ::getpid();
            KilledAt(c.moment, [&c] {
                SetRunTagPidForTests(::getppid());
                c.run();
            });
        } else {
            EXPECT_EQ(killed, 100 + SIGKILL);
        }
        EXPECT_FALSE(OfPid(c.folder, same).empty()) << testing::PrintToString(Names(c.folder));

        if (killed < 0)
            nextStart();
        else
            EXPECT_EQ(RunAsPidTwo([&] {
                          nextStart();
                          return 0;
                      }),
                      0);
        EXPECT_TRUE(OfPid(c.folder, same).empty()) << testing::PrintToString(Names(c.folder));
        EXPECT_TRUE(OfPid(tempFolder, same).empty()) << testing::PrintToString(Names(tempFolder));
    }
}

// A save under a new name killed halfway leaves its temporary and its lock beside a file that never
// came to be, so no later load or save of it sweeps there: the next start removes both, as it does
// in the folders exports wrote into.
TEST_F(LeftoversTest, KilledSaveAsLeavesNothingAfterTheNextStart)
{
    const fs::path elsewhere = base / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path renamed = elsewhere / "new.PRD";
    _ProjectSaved = 0;
    KilledAt("save", [renamed] {
        _ProjectPath = PathToWide(renamed);
        _ProjectFolder = PathToWide(renamed.parent_path()) + L"/";
        ASSERT_TRUE(SaveProject());
    });
    const std::vector<std::string> left = Names(elsewhere);
    EXPECT_EQ(left.size(), 2u) << testing::PrintToString(left);
    EXPECT_TRUE(std::find(left.begin(), left.end(), ProjectLockPath(renamed).filename().string()) != left.end());

    RemoveDeadRunFolders();
    SweepRecentWrittenFolders();
    EXPECT_TRUE(Names(elsewhere).empty()) << testing::PrintToString(Names(elsewhere));
}

}   // namespace
