// LibreOffice conversions: the kept office and its connection, stuck and dead offices, the
// workers' offices as the pool grows and shrinks, and the workers' private folders.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>

#include <fstream>
#include <map>
#include <sstream>

#include "support/ProcessGone.h"
#include "support/RecordingServices.h"
#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "platform/ChildProcess.h"
#include "preview/Commfc.h"
#include "preview/OfficeConverter.h"
#include "preview/Raster.h"
#include "windowservices/BackgroundJobs.h"
#include "PreviewTestSupport.h"

using namespace previewtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string RealSoffice()
{
    static const std::string path = FindInPath("soffice");
    return path;
}

class OfficeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _break_background_thread = false;
        project = FreshFolder("project");
        folder = PathToWide(project) + L"/";
        savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        // LibreOffice is installed by scripts/deps.sh; without it these tests cannot show anything.
        ASSERT_FALSE(RealSoffice().empty()) << "soffice not found: run scripts/deps.sh";
        // An office may take minutes to start on a loaded machine: the tests wait for it.
        COMMFC_SetOfficeStartLimit(std::chrono::minutes(5));
    }
    void TearDown() override
    {
        COMMFC_DeInit();
        COMMFC_SetOfficeStartLimit(std::chrono::seconds(60));
        COMMFC_SetConversionTimeLimit(std::chrono::seconds(120));
        setenv("PATH", savedPath.c_str(), 1);
    }

    // Puts a stand-in soffice first on the path; script is its body after "#!/bin/sh".
    fs::path StandIn(const std::string& script)
    {
        const fs::path bin = FreshFolder("bin");
        WriteFile(bin / "soffice", "#!/bin/sh\n" + script);
        fs::permissions(bin / "soffice", fs::perms::owner_all);
        setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
        return bin;
    }

    std::wstring Doc(const std::string& rel, const std::string& bytes)
    {
        WriteFile(project / rel, bytes);
        return folder + Utf8ToWide(rel);
    }
    fs::path CacheBmp(const std::string& rel) { return project / ".cache" / rel; }

    RecordingServices services;
    fs::path project;
    std::wstring folder;
    std::string savedPath;
};

// No living process is left in the group (what the office started and left to the system
// may stay a zombie a while).
bool GroupGone(pid_t group) { return GroupMembers(group).empty(); }

// The group's member running program comm.
pid_t GroupMember(pid_t group, const std::string& comm)
{
    for (pid_t pid : GroupMembers(group)) {
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
        if (name == comm)
            return pid;
    }
    return -1;
}

}   // namespace

TEST_F(OfficeTest, DocxBecomesABmpOfItsFirstPageThroughTheKeptOffice)
{
    const fs::path marks = FreshFolder("marks");
    const fs::path journal = marks / "journal";
    // The real office, each start of soffice noted: conversions start none of their own.
    StandIn("[ \"$1\" = --version ] || echo started >> '" + journal.string() + "'\nexec '" + RealSoffice() +
            "' \"$@\"\n");
    LogMark log;
    COMMFC_Init();
    ASSERT_TRUE(_isInitted) << log.Since();
    EXPECT_NE(_pMainWordApp.find("soffice"), std::string::npos);
    COMMFC::COMMFC_Pool_Init(1);
    _pool->wait();
    // The office starts with the first Word document, not with the pool.
    EXPECT_FALSE(_pWordApps[0]);

    const std::wstring docx = Doc("m1/1.2/Letter.docx", HelloDocx());
    const std::wstring signedDocx = Doc("m1/1.2/Form.DOCX.sig", HelloDocx("SIGNED FORM"));
    // Not a Word document, whatever its name says: it fails like a damaged one.
    const std::wstring fake = Doc("m1/1.2/Notes.docx", "Plain text that only calls itself a Word document.\n");
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(docx, folder, NotifyWindow::MainWindow);
    _pool->wait();
    ASSERT_TRUE(_pWordApps[0] && _pWordApps[0]->IsWarm()) << log.Since();
    const pid_t office = _pWordApps[0]->WarmPid();
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(signedDocx, folder, NotifyWindow::MainWindow);
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(fake, folder, NotifyWindow::MainWindow);
    _pool->wait();
    EXPECT_FALSE(fs::exists(CacheBmp("m1/1.2/Notes.docx.1.bmp")));
    EXPECT_NE(log.Since().find("no PDF written: the office could not open the document FileName:" + WideToUtf8(fake)),
              std::string::npos)
        << log.Since();

    for (const char* name : {"m1/1.2/Letter.docx.1.bmp", "m1/1.2/Form.DOCX.sig.1.bmp"}) {
        const Bmp bmp = ReadBmp(CacheBmp(name));
        ASSERT_TRUE(bmp.ok) << name << "\n" << log.Since();
        // A4 (595.3 x 841.9 points) at 72 pixels per inch, partly covered pixels included.
        EXPECT_NEAR(bmp.width, 595, 1);
        EXPECT_NEAR(bmp.height, 842, 1);
        // One line of large text inside the one-inch margins at the top; the rest is white.
        EXPECT_GT(bmp.DarkIn(72, 60, 540, 150), 1500) << name;
        EXPECT_EQ(bmp.DarkIn(0, 0, 66, 842), 0) << name;
        EXPECT_EQ(bmp.DarkIn(0, 200, 595, 842), 0) << name;
    }
    // All went through the same kept office, over its kept connection: soffice started once.
    EXPECT_EQ(_pWordApps[0]->WarmPid(), office);
    EXPECT_EQ(ReadFile(journal), "started\n");
    EXPECT_EQ(services.posted.size(), 3u);
    // Nothing of the conversions stays in the temporary folder.
    for (const auto& e : fs::directory_iterator(WidePath(GetTempFolder())))
        EXPECT_NE(e.path().filename().string().rfind("TMP", 0), 0u) << e.path();

    // The worker's folder is private, and the office keeps its temporary files in it.
    const fs::path workerFolder = WidePath(GetTempFolder()) / ("office-" + std::to_string(::getpid()) + "-0");
    struct stat st {};
    ASSERT_EQ(::lstat(workerFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Taking the pool down quits the office and removes the worker's folder; no office
    // temporary folder (lu*.tmp) stays in the shared one.
    COMMFC::COMMFC_Pool_DeInit();
    EXPECT_TRUE(ProcessGone(office));
    EXPECT_FALSE(_pWordApps[0]);
    EXPECT_FALSE(fs::exists(workerFolder));
    for (const fs::path& shared :
         {fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"), WidePath(GetTempFolder())})
        for (const auto& e : fs::directory_iterator(shared))
            EXPECT_NE(e.path().filename().string().rfind("lu", 0), 0u) << e.path();
}

TEST_F(OfficeTest, PdfIsPreviewedWhileNoOfficeHasStarted)
{
    LogMark log;
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    COMMFC::COMMFC_Pool_Init(2);
    const std::wstring pdf = Doc("m1/Scan.pdf", HelloPdf());
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(pdf, folder, NotifyWindow::MainWindow);
    _pool->wait();
    EXPECT_TRUE(ReadBmp(CacheBmp("m1/Scan.pdf.1.bmp")).ok) << log.Since();
    for (const auto& slot : _pWordApps)
        EXPECT_FALSE(slot);
    EXPECT_EQ(log.Count("before _pWordApps[ind].CreateInstance\n"), 0u);
    const fs::path workerFolder = WidePath(GetTempFolder()) / ("office-" + std::to_string(::getpid()) + "-0");
    EXPECT_FALSE(fs::exists(workerFolder));
}

TEST_F(OfficeTest, StuckOfficeIsKilledWithItsGroupAndTheNextDocumentConverts)
{
    COMMFC_SetConversionTimeLimit(20s);   // long enough for a real conversion on a loaded machine
    LogMark log;
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    COMMFC::COMMFC_Pool_Init(1);
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(Doc("m1/first.docx", HelloDocx()), folder, NotifyWindow::MainWindow);
    _pool->wait();
    ASSERT_TRUE(_pWordApps[0] && _pWordApps[0]->IsWarm()) << log.Since();

    // The office and its helper stop answering, as a hung office does.
    const pid_t group = _pWordApps[0]->WarmPid();
    const std::vector<pid_t> stuck = GroupMembers(group);
    ASSERT_GE(stuck.size(), 3u);   // the shell, the office, the helper
    ASSERT_EQ(::kill(-group, SIGSTOP), 0);
    const std::wstring hang = Doc("m1/hang.docx", HelloDocx("NEVER SHOWN"));
    const std::wstring good = Doc("m1/good.docx", HelloDocx());
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(hang, folder, NotifyWindow::MainWindow);
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(good, folder, NotifyWindow::MainWindow);
    _pool->wait();

    const std::string text = log.Since();
    EXPECT_NE(text.find("time limit reached, soffice killed FileName:" + WideToUtf8(hang)), std::string::npos) << text;
    EXPECT_EQ(log.Count("COMMFC_Doc2Pdf return fail!"), 1u);
    // Every process of the stuck group went with it.
    for (pid_t pid : stuck)
        EXPECT_TRUE(ProcessGone(pid)) << pid;
    EXPECT_FALSE(fs::exists(CacheBmp("m1/hang.docx.1.bmp")));
    const Bmp bmp = ReadBmp(CacheBmp("m1/good.docx.1.bmp"));
    ASSERT_TRUE(bmp.ok) << text;
    EXPECT_GT(bmp.DarkIn(72, 60, 540, 150), 1500);
    // The office was started again after the time-out, for the next document.
    EXPECT_TRUE(_pWordApps[0]->IsWarm());
    EXPECT_NE(_pWordApps[0]->WarmPid(), group);
    EXPECT_EQ(services.posted.size(), 3u);
    // The killed office's pipe did not stay behind in the shared folder; the new one's goes
    // when it quits.
    const std::string pipePrefix =
        "OSL_PIPE_" + std::to_string(::geteuid()) + "_velmora-" + std::to_string(::getpid()) + "-";
    auto pipes = [&] {
        int count = 0;
        for (const auto& e : fs::directory_iterator("/tmp"))
            count += e.path().filename().string().rfind(pipePrefix, 0) == 0;
        return count;
    };
    EXPECT_EQ(pipes(), 1);
    COMMFC_DeInit();
    EXPECT_EQ(pipes(), 0);
}

struct OfficeDeathCase {
    const char* name;
    const char* victim;   // the program killed; empty: the whole group
};

void PrintTo(const OfficeDeathCase& c, std::ostream* os) { *os << c.name; }

class KeptOfficeTest : public OfficeTest, public ::testing::WithParamInterface<OfficeDeathCase> {};

// Whatever part of the kept office ends (the office, its helper, all of it), the next
// document starts it again, whole.
TEST_P(KeptOfficeTest, NextDocumentStartsTheOfficeAgain)
{
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    COMMFC::COMMFC_Pool_Init(1);
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(Doc("first.docx", HelloDocx()), folder, NotifyWindow::None);
    _pool->wait();
    ASSERT_TRUE(_pWordApps[0] && _pWordApps[0]->IsWarm());
    const pid_t first = _pWordApps[0]->WarmPid();
    if (*GetParam().victim) {
        const pid_t victim = GroupMember(first, GetParam().victim);
        ASSERT_GT(victim, 0) << GetParam().victim;
        ::kill(victim, SIGKILL);
    } else {
        ::kill(-first, SIGKILL);
    }
    ASSERT_TRUE(WaitUntil([&] { return !_pWordApps[0]->IsWarm(); }, 60s));
    EXPECT_TRUE(WaitUntil([&] { return GroupGone(first); }, 60s));

    const std::wstring doc = Doc("after-crash.docx", HelloDocx());
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::None);
    _pool->wait();
    EXPECT_TRUE(ReadBmp(CacheBmp("after-crash.docx.1.bmp")).ok);
    EXPECT_TRUE(_pWordApps[0]->IsWarm());
    EXPECT_NE(_pWordApps[0]->WarmPid(), first);
}

INSTANTIATE_TEST_SUITE_P(Parts, KeptOfficeTest,
                         ::testing::Values(OfficeDeathCase{"WholeGroup", ""}, OfficeDeathCase{"Office", "soffice.bin"},
                                           OfficeDeathCase{"Helper", "python3"}),
                         [](const ::testing::TestParamInfo<OfficeDeathCase>& info) {
                             return std::string(info.param.name);
                         });

// The first page made through the kept connection is the one a soffice --convert-to pdf
// call makes of the same document.
TEST_F(OfficeTest, KeptConnectionMakesTheSamePageAsASofficeCall)
{
    const fs::path work = FreshFolder("same-page");
    const fs::path docx = work / "Report.docx";
    WriteFile(docx, HelloDocx("Quarterly report: the same page"));
    OfficeConverter call(RealSoffice(), work / "call");   // never started warm: a soffice call per document
    OfficeConverter kept(RealSoffice(), work / "kept");
    std::string why;
    ASSERT_TRUE(kept.StartWarm(5min, &why)) << why;
    ASSERT_TRUE(call.Convert(docx, work / "call.pdf", 5min, &why)) << why;
    ASSERT_TRUE(kept.Convert(docx, work / "kept.pdf", 5min, &why)) << why;
    const std::wstring folderW = PathToWide(work) + L"/";
    COMMFC_Raster_Doc_or_Pdf(PathToWide(work / "call.pdf"), folderW, 1, 0, PathToWide(work / "call.bmp"));
    COMMFC_Raster_Doc_or_Pdf(PathToWide(work / "kept.pdf"), folderW, 1, 0, PathToWide(work / "kept.bmp"));
    const std::string callBmp = ReadFile(work / "call.bmp");
    ASSERT_GT(callBmp.size(), 54u);
    EXPECT_TRUE(callBmp == ReadFile(work / "kept.bmp"));
    EXPECT_GT(ReadBmp(work / "kept.bmp").DarkIn(72, 60, 540, 150), 1500);
}

TEST_F(OfficeTest, EveryWorkerQuitsItsOfficeExactlyOnce)
{
    const fs::path marks = FreshFolder("marks");
    const std::string journal = (marks / "journal").string();
    // The real office under a stand-in that notes its start and, when asked to end, its quit.
    StandIn("if [ \"$1\" = --version ]; then exec '" + RealSoffice() +
            "' \"$@\"; fi\n"
            "echo start $$ >> " +
            journal +
            "\n"
            "'" +
            RealSoffice() +
            "' \"$@\" &\n"
            "office=$!\n"
            "trap 'echo quit $$ >> " +
            journal +
            "; kill -TERM $office; wait $office; exit 0' TERM\n"
            "wait $office\n");
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    const int wanted = std::min(4, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    COMMFC::COMMFC_Pool_Init(wanted);
    ASSERT_EQ(n_threads, wanted);
    // A Word document on every worker at once: each starts its office.
    const std::wstring doc = Doc("w.docx", HelloDocx());
    auto all = std::make_shared<std::latch>(wanted);
    for (int i = 0; i < wanted; ++i)
        COMMFC_QueueTask([all, doc, this] {
            all->arrive_and_wait();
            const int index = static_cast<int>(*BS::this_thread::get_index());
            COMMFC_Doc2Pdf(doc, folder + L"w" + std::to_wstring(index) + L".pdf", index);
        });
    _pool->wait();
    for (int i = 0; i < wanted; ++i)
        ASSERT_TRUE(_pWordApps[static_cast<std::size_t>(i)] && _pWordApps[static_cast<std::size_t>(i)]->IsWarm());

    COMMFC::COMMFC_Pool_DeInit();
    COMMFC::COMMFC_Pool_DeInit();   // a second take-down finds nothing more to quit

    std::map<std::string, std::pair<int, int>> seen;   // pid: starts, quits
    std::ifstream in(journal);
    std::string word, pid;
    while (in >> word >> pid)
        (word == "start" ? seen[pid].first : seen[pid].second)++;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(wanted));
    for (const auto& [p, counts] : seen) {
        EXPECT_EQ(counts.first, 1) << p;
        EXPECT_EQ(counts.second, 1) << p;
    }
    for (const auto& slot : _pWordApps)
        EXPECT_FALSE(slot);
}

// The offices of this run: office processes whose profile lies in one of this process's
// worker folders.
std::vector<pid_t> OfficesOfThisRun()
{
    const std::string mark = "office-" + std::to_string(::getpid()) + "-";
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm != "soffice.bin")
            continue;
        const std::string cmdline = ReadFile(entry.path() / "cmdline");
        if (cmdline.find("UserInstallation=") != std::string::npos && cmdline.find(mark) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

// A Word document converted on every worker of the pool at once: each worker then keeps an office.
void ConvertOnEveryWorker(const std::wstring& doc, const std::wstring& folder, int workers)
{
    auto all = std::make_shared<std::latch>(workers);
    for (int i = 0; i < workers; ++i)
        COMMFC_QueueTask([all, doc, folder] {
            all->arrive_and_wait();
            const int index = static_cast<int>(*BS::this_thread::get_index());
            COMMFC_Doc2Pdf(doc, folder + L"w" + std::to_wstring(index) + L".pdf", index);
        });
    _pool->wait();
}

TEST_F(OfficeTest, ResizedPoolNeverKeepsMoreOfficesThanWorkers)
{
    const int h = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (h < 2)
        GTEST_SKIP() << "a pool of one worker cannot shrink";
    LogMark log;
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    const std::wstring doc = Doc("m1/Letter.docx", HelloDocx());
    // The normal pool's one worker has converted a document and keeps its office.
    COMMFC::COMMFC_Pool_Init(1);
    ConvertOnEveryWorker(doc, folder, 1);
    ASSERT_TRUE(_pWordApps[0] && _pWordApps[0]->IsWarm()) << log.Since();
    const pid_t kept = _pWordApps[0]->WarmPid();
    ASSERT_EQ(OfficesOfThisRun().size(), 1u);

    // An import enlarges the pool and its documents start an office on every worker.
    const int big = std::min(h, 3);
    for (int round = 0; round < 2; ++round) {
        COMMFC::COMMFC_Pool_Init(big);
        ConvertOnEveryWorker(doc, folder, big);
        EXPECT_EQ(OfficesOfThisRun().size(), static_cast<std::size_t>(big)) << log.Since();
        std::vector<pid_t> leaving;
        for (std::size_t i = 1; i < static_cast<std::size_t>(big); ++i) {
            ASSERT_TRUE(_pWordApps[i] && _pWordApps[i]->IsWarm()) << i;
            leaving.push_back(_pWordApps[i]->WarmPid());
        }
        // Back to the normal pool: the offices of the workers that went have quit by then,
        // with everything of their process groups.
        COMMFC::COMMFC_Pool_Init(1);
        for (pid_t group : leaving)
            EXPECT_TRUE(GroupGone(group)) << "round " << round << " office " << group;
        EXPECT_EQ(OfficesOfThisRun().size(), 1u) << "round " << round;
        for (std::size_t i = 1; i < _pWordApps.size(); ++i)
            EXPECT_FALSE(_pWordApps[i]) << i;
        // The remaining worker kept its office all along.
        ASSERT_TRUE(_pWordApps[0] && _pWordApps[0]->IsWarm());
        EXPECT_EQ(_pWordApps[0]->WarmPid(), kept);
    }
    COMMFC_DeInit();
    EXPECT_TRUE(OfficesOfThisRun().empty());
}

// Closing: a conversion hung in the kept office ends at once with its office, the queue goes,
// every worker quits its office, and nothing of them is left; no conversion starts an office
// afterwards. The long limit only keeps a stop that is missed from hanging the test.
TEST_F(OfficeTest, AbandonedConversionsEndAtOnceWithTheirOffices)
{
    COMMFC_SetConversionTimeLimit(10min);
    LogMark log;
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    COMMFC::COMMFC_Pool_Init(2);
    const int workers = n_threads;
    ConvertOnEveryWorker(Doc("m1/first.docx", HelloDocx()), folder, workers);
    for (int i = 0; i < workers; ++i)
        ASSERT_TRUE(_pWordApps[i] && _pWordApps[i]->IsWarm()) << log.Since();
    std::vector<pid_t> groups;
    for (int i = 0; i < workers; ++i)
        groups.push_back(_pWordApps[i]->WarmPid());

    // The offices hang in the middle of a document; more wait in the queue.
    for (pid_t group : groups)
        ASSERT_EQ(::kill(-group, SIGSTOP), 0);
    const std::wstring hang = Doc("m1/hang.docx", HelloDocx("NEVER SHOWN"));
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(hang, folder, NotifyWindow::MainWindow);
    ASSERT_TRUE(WaitUntil([] { return COMMFC_Pool_GetTasksRunning() == 1; }, 60s));
    for (int i = 0; i < 4; ++i)
        COMMFC::COMMFC_Raster_Doc_or_Pdf_async(Doc("m1/queued" + std::to_string(i) + ".docx", HelloDocx()), folder,
                                               NotifyWindow::MainWindow);

    COMMFC_AbandonConversions();
    EXPECT_TRUE(COMMFC_WaitOfficesQuit(10min));
    EXPECT_EQ(COMMFC_Pool_GetTasksQueued(), 0);
    EXPECT_EQ(COMMFC_Pool_GetTasksRunning(), 0);
    // Caught in the office or just before it (the stop may come first on a loaded machine).
    const std::string text = log.Since();
    bool hangEnded = false;
    for (std::size_t at = text.find("COMMFC_Doc2Pdf Error: the program closes"); at != std::string::npos;
         at = text.find("COMMFC_Doc2Pdf Error: the program closes", at + 1))
        hangEnded = hangEnded || text.substr(at, text.find('\n', at) - at).ends_with("FileName:" + WideToUtf8(hang));
    EXPECT_TRUE(hangEnded) << text;
    for (pid_t group : groups)
        EXPECT_TRUE(GroupGone(group)) << group;
    for (int i = 0; i < workers; ++i) {
        EXPECT_FALSE(_pWordApps[i]);
        EXPECT_FALSE(
            fs::exists(WidePath(GetTempFolder()) / ("office-" + std::to_string(::getpid()) + "-" + std::to_string(i))));
    }
    EXPECT_TRUE(OfficesOfThisRun().empty());
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(fs::exists(CacheBmp("m1/queued" + std::to_string(i) + ".docx.1.bmp")));
    // Nothing is queued any more, and a conversion asked for directly starts no office.
    EXPECT_FALSE(COMMFC_QueueTask([] {}));
    EXPECT_FALSE(COMMFC_Doc2Pdf(hang, PathToWide(project / "direct.pdf"), 0));
    EXPECT_FALSE(_pWordApps[0]);

    // The take-down ends at once; a new pool converts again.
    COMMFC_DeInit();
    EXPECT_FALSE(COMMFC_ConversionsAbandoned());
    COMMFC_Init();
    COMMFC::COMMFC_Pool_Init(1);
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(Doc("m1/later.docx", HelloDocx()), folder, NotifyWindow::MainWindow);
    _pool->wait();
    EXPECT_TRUE(ReadBmp(CacheBmp("m1/later.docx.1.bmp")).ok) << log.Since();
}

TEST_F(OfficeTest, ProgramThatDoesNotAnswerIsNoOffice)
{
    StandIn("exit 3\n");
    LogMark log;
    COMMFC_Init();
    EXPECT_FALSE(_isInitted);
    EXPECT_NE(log.Since().find("COMMFC_Init>>>> FALSE\n"), std::string::npos);
    EXPECT_EQ(_pMainWordApp, "");
}

// The check asked for at start runs soffice only once the start is over or a Word document wants
// the answer, and never when the program closes first; without soffice the answer is still "no".
TEST_F(OfficeTest, DeferredCheckRunsSofficeOnlyWhenReleasedOrAwaited)
{
    const fs::path journal = FreshFolder("marks") / "journal";
    const fs::path bin = StandIn("echo checked >> '" + journal.string() + "'\necho LibreOffice 0.0\n");
    const std::string withOffice = std::getenv("PATH");
    const fs::path nowhere = FreshFolder("no-office");
    enum class Then { Release, Await, Close };
    const struct {
        const char* name;
        bool office;
        Then then;
        bool answer;
        const char* trace;
    } cases[] = {
        {"released after the start", true, Then::Release, true, "COMMFC_Init>>>> TRUE\n"},
        {"awaited by a document first", true, Then::Await, true, "COMMFC_Init>>>> TRUE\n"},
        {"awaited, no soffice", false, Then::Await, false, "soffice not found\n"},
        {"closed before it began", true, Then::Close, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("PATH", c.office ? withOffice.c_str() : nowhere.c_str(), 1);
        fs::remove(journal);
        LogMark log;
        COMMFC_DeferInit();
        ASSERT_TRUE(COMMFC_InitDeferred());
        EXPECT_NE(log.Since().find("COMMFC_Init>>>>\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(journal));
        switch (c.then) {
        case Then::Release: COMMFC_ReleaseInit(); break;
        case Then::Await: break;
        case Then::Close:
            COMMFC_DeInit();
            COMMFC_ReleaseInit();
            break;
        }
        EXPECT_EQ(COMMFC_WaitInit(), c.answer);
        EXPECT_FALSE(COMMFC_InitDeferred());
        EXPECT_EQ(_pMainWordApp, c.answer ? (bin / "soffice").string() : "");
        if (c.office && c.then != Then::Close)
            EXPECT_EQ(ReadFile(journal), "checked\n");
        else
            EXPECT_FALSE(fs::exists(journal));
        if (c.trace)
            EXPECT_NE(log.Since().find(c.trace), std::string::npos) << log.Since();
        else
            EXPECT_EQ(log.Since().find("COMMFC_Init>>>> "), std::string::npos) << log.Since();
        COMMFC_DeInit();
    }
}

TEST_F(OfficeTest, KeptOfficeEndsWhenTheProgramDiesWithoutTakingItDown)
{
    const fs::path marks = FreshFolder("marks");
    const std::string journal = (marks / "journal").string();
    // A stand-in office that notes itself and its group, then kills the program that
    // started it (the parent of the shell it runs under) while that waits for it, as in a crash.
    const fs::path bin = StandIn("echo $$ $(cut -d' ' -f5 /proc/$$/stat) >> " + journal +
                                 "\n"
                                 "kill -KILL $(cut -d' ' -f4 /proc/$PPID/stat)\n"
                                 "while :; do sleep 0.05; done\n");
    const fs::path workerFolder = FreshFolder("orphan-worker");
    const pid_t program = ::fork();
    if (program == 0) {
        OfficeConverter converter((bin / "soffice").string(), workerFolder);
        converter.StartWarm(5min);
        ::_exit(1);
    }
    ASSERT_GT(program, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::ifstream in(journal);
    pid_t office = 0, group = 0;
    ASSERT_TRUE(in >> office >> group);
    EXPECT_TRUE(ProcessGone(office, 60s));
    // The helper beside it went too: nothing of the group is left.
    EXPECT_TRUE(WaitUntil([&] { return GroupGone(group); }, 60s));
}

// An office leaves the sockets of its pipes in the system's folder, even when it ends well: the one
// it accepts on and the one of its single instance, named after its profile, new in every run.
// Ours go when the office quits, and those of a run that was killed go at the next start; the
// sockets of other programs' offices stay.
TEST_F(OfficeTest, OfficesLeaveNoSocketBehind)
{
    const fs::path temp = WidePath(GetTempFolder());
    const auto socketsOf = [](pid_t run, const fs::path& worker) {
        std::vector<std::string> found;
        const std::string accepted = OfficeSocketName("velmora-" + std::to_string(run) + "-");
        const std::string instance = OfficeInstanceSocket(OfficeProfileUrl(worker));
        for (const auto& e : fs::directory_iterator("/tmp")) {
            const std::string name = e.path().filename().string();
            if (name.rfind(accepted, 0) == 0 || name == instance)
                found.push_back(name);
        }
        return found;
    };
    // Another program's office socket, which nobody listens on either.
    const std::string foreign = OfficeSocketName("SingleOfficeIPC_0123456789abcdef");
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/%s", foreign.c_str());
        ::unlink(address.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }

    // Quitting well.
    const fs::path mine = temp / ("office-" + std::to_string(::getpid()) + "-7");
    {
        OfficeConverter converter(RealSoffice(), mine);
        ASSERT_TRUE(converter.StartWarm(5min));
        EXPECT_EQ(socketsOf(::getpid(), mine).size(), 2u);
    }
    EXPECT_TRUE(socketsOf(::getpid(), mine).empty());

    // Killed: the office goes with the run; its sockets stay until the next start.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        OfficeConverter converter(RealSoffice(), temp / ("office-" + std::to_string(::getpid()) + "-0"));
        const pid_t office = converter.StartWarm(5min) ? converter.WarmPid() : 0;
        (void)!::write(report[1], &office, sizeof office);
        ::kill(::getpid(), SIGKILL);
    }
    pid_t office = 0;
    ASSERT_EQ(::read(report[0], &office, sizeof office), static_cast<ssize_t>(sizeof office));
    ::close(report[0]);
    ::close(report[1]);
    ASSERT_EQ(::waitpid(run, nullptr, 0), run);
    ASSERT_GT(office, 0) << "the killed run's office did not start";
    ASSERT_TRUE(WaitUntil([&] { return GroupGone(office); }, 60s));
    const fs::path dead = temp / ("office-" + std::to_string(run) + "-0");
    EXPECT_EQ(socketsOf(run, dead).size(), 2u);
    RemoveDeadRunFolders();
    EXPECT_TRUE(socketsOf(run, dead).empty());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists("/tmp/" + foreign));
    ::unlink(("/tmp/" + foreign).c_str());
}

TEST_F(OfficeTest, DocumentReplacedWhileItsPageIsMadeGetsTheNewPage)
{
    LogMark log;
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    COMMFC::COMMFC_Pool_Init(1);
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(Doc("m1/first.docx", HelloDocx()), folder, NotifyWindow::None);
    _pool->wait();
    ASSERT_TRUE(_pWordApps[0] && _pWordApps[0]->IsWarm()) << log.Since();
    // The office holds the next conversion until the test lets it go.
    const pid_t group = _pWordApps[0]->WarmPid();
    ASSERT_EQ(::kill(-group, SIGSTOP), 0);
    const std::wstring doc = Doc("m1/Report.docx", HelloDocx("I"));
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::MainWindow);
    // The conversion has its copy of the document once the temporary copy is there.
    const fs::path temp = WidePath(GetTempFolder());
    const bool copied = WaitUntil([&] {
        for (const auto& e : fs::directory_iterator(temp)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("TMP", 0) == 0 && e.path().extension() == ".docx")
                return true;
        }
        return false;
    });
    // Replaced as the replace command does: a new file under the old name.
    WriteFile(project / "m1" / "Report.new", HelloDocx("WWWWWWWWWWWW"));
    fs::rename(project / "m1" / "Report.new", project / "m1" / "Report.docx");
    ::kill(-group, SIGCONT);
    ASSERT_TRUE(copied);
    _pool->wait();

    const Bmp bmp = ReadBmp(CacheBmp("m1/Report.docx.1.bmp"));
    ASSERT_TRUE(bmp.ok) << log.Since();
    // The long line of the new document, not the one letter of the old.
    EXPECT_GT(bmp.DarkIn(200, 60, 540, 150), 1500);
    EXPECT_EQ(log.Count(WideToUtf8(doc) + " changed while its page was made\n"), 1u) << log.Since();
    EXPECT_EQ(services.posted.size(), 1u);
    // The stale page never reached the cache under another name either.
    EXPECT_EQ(std::distance(fs::directory_iterator(project / ".cache" / "m1"), fs::directory_iterator()), 2);
}

// A fresh folder that a process dropped to another user can reach (the test's own
// temporary folder is private to its user).
fs::path ReachableFolder(const std::string& name)
{
    // Made once per process under /tmp, removed when the process ends.
    struct Base {
        fs::path path;
        Base()
        {
            std::string pattern = "/tmp/velmora-test-XXXXXX";
            if (::mkdtemp(pattern.data())) {
                path = pattern;
                ::chmod(path.c_str(), 0755);
            }
        }
        ~Base()
        {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static Base base;
    const fs::path folder = base.path / name;
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    return folder;
}

struct WorkerFolderCase {
    const char* name;
    bool othersMadeIt;   // made by another user (root makes it for the dropped child)
    unsigned mode;
    bool symlink;
    bool stickyParent;   // the parent keeps others from removing what is not theirs
    bool usable;         // the folder may be used afterwards
};

void PrintTo(const WorkerFolderCase& c, std::ostream* os) { *os << c.name; }

class WorkerFolderTable : public ::testing::TestWithParam<WorkerFolderCase> {};

// A worker folder someone else made, or one open to others, is never used as it is:
// it is made anew (0700, ours, nothing planted left) or refused.
TEST_P(WorkerFolderTable, IsMadePrivateOrRefused)
{
    const WorkerFolderCase c = GetParam();
    const bool root = ::geteuid() == 0;
    if (c.othersMadeIt && !root)
        GTEST_SKIP() << "another user's folder can only be made as root";
    const fs::path parent = ReachableFolder("workers");
    ::chmod(parent.c_str(), c.stickyParent ? 01777 : 0777);
    const fs::path elsewhere = FreshFolder("elsewhere");
    WriteFile(elsewhere / "keep", "not ours to remove");
    const fs::path folder = parent / ("office-" + std::to_string(::getpid()) + "-0");
    if (c.symlink) {
        fs::create_directory_symlink(elsewhere, folder);
    } else {
        fs::create_directories(folder / "profile" / "user");
        WriteFile(folder / "profile" / "user" / "registrymodifications.xcu", "planted");
        for (const fs::path& made : {folder / "profile" / "user", folder / "profile", folder})
            ::chmod(made.c_str(), c.mode);
    }
    // The worker runs as an ordinary user; as root the folder "of others" is root's.
    const uid_t user = root ? 65534 : ::geteuid();
    if (!c.othersMadeIt && root) {
        ::lchown(folder.c_str(), user, user);
        if (!c.symlink)
            for (const auto& e : fs::recursive_directory_iterator(folder))
                ::lchown(e.path().c_str(), user, user);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        ::_exit(MakePrivateFolder(folder) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3);
    EXPECT_EQ(WEXITSTATUS(status) == 0, c.usable);
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    struct stat st {};
    if (c.usable) {
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(fs::exists(folder / "profile" / "user" / "registrymodifications.xcu"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerFolderTable,
    ::testing::Values(WorkerFolderCase{"OthersOpenFolderIsMadeAnew", true, 0777, false, false, true},
                      WorkerFolderCase{"OthersPrivateFolderThatCannotBeEmptiedIsRefused", true, 0700, false, false,
                                       false},
                      WorkerFolderCase{"OthersFolderThatCannotBeRemovedIsRefused", true, 0777, false, true, false},
                      WorkerFolderCase{"OwnFolderOpenToOthersIsMadeAnew", false, 0777, false, true, true},
                      WorkerFolderCase{"SymbolicLinkIsReplacedAndItsTargetKept", false, 0777, true, false, true}),
    [](const ::testing::TestParamInfo<WorkerFolderCase>& info) { return std::string(info.param.name); });

TEST_F(OfficeTest, RefusedWorkerFolderMeansNoOfficeAndAFailedConversion)
{
    // The folder that the worker would use belongs to someone else and cannot be removed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folder can only be made as root";
    const fs::path parent = ReachableFolder("shared");
    ::chmod(parent.c_str(), 01777);
    const fs::path folder = parent / "office-1-0";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        OfficeConverter converter(RealSoffice(), folder);
        if (converter.StartWarm(10s))
            ::_exit(4);
        std::string why;
        const bool converted = converter.Convert(folder / "x.docx", folder / "x.pdf", 10s, &why);
        ::_exit(!converted && why.find("not private") != std::string::npos ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Nothing was put into it.
    EXPECT_TRUE(fs::is_empty(folder));
}
