#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/RecordingServices.h"
#include "foundation/Helpers.h"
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

// A process that is gone (or only a zombie waiting for someone else to reap it).
bool ProcessGoneNow(pid_t pid)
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
bool ProcessGone(pid_t pid)
{
    return WaitUntil([pid] { return ProcessGoneNow(pid); }, 5s);
}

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
    }
    void TearDown() override
    {
        COMMFC_DeInit();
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

}  // namespace

TEST_F(OfficeTest, DocxBecomesABmpOfItsFirstPageThroughTheKeptOffice)
{
    LogMark log;
    COMMFC_Init();
    ASSERT_TRUE(_isInitted) << log.Since();
    EXPECT_EQ(_pMainWordApp, RealSoffice());
    COMMFC::COMMFC_Pool_Init(1);
    _pool->wait();
    ASSERT_TRUE(_pWordApps[0]);
    ASSERT_TRUE(_pWordApps[0]->IsWarm()) << log.Since();
    const pid_t office = _pWordApps[0]->WarmPid();

    const std::wstring docx = Doc("m1/1.2/Letter.docx", HelloDocx());
    const std::wstring signedDocx = Doc("m1/1.2/Form.DOCX.sig", HelloDocx("SIGNED FORM"));
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(docx, folder, NotifyWindow::MainWindow);
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(signedDocx, folder, NotifyWindow::MainWindow);
    _pool->wait();

    for (const char* name : {"m1/1.2/Letter_1.bmp", "m1/1.2/Form.sig_1.bmp"}) {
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
    // Both went through the same kept office.
    EXPECT_EQ(_pWordApps[0]->WarmPid(), office);
    EXPECT_EQ(services.posted.size(), 2u);
    // Nothing of the conversions stays in the temporary folder.
    for (const auto& e : fs::directory_iterator(WidePath(GetTempFolder())))
        EXPECT_NE(e.path().filename().string().rfind("TMP", 0), 0u) << e.path();

    // Taking the pool down quits the office and removes the worker's folder.
    const fs::path workerFolder = WidePath(GetTempFolder()) / ("office-" + std::to_string(::getpid()) + "-0");
    EXPECT_TRUE(fs::exists(workerFolder));
    COMMFC::COMMFC_Pool_DeInit();
    EXPECT_TRUE(ProcessGone(office));
    EXPECT_FALSE(_pWordApps[0]);
    EXPECT_FALSE(fs::exists(workerFolder));
}

TEST_F(OfficeTest, HangingOrCrashingConverterIsEndedAndTheNextDocumentConverts)
{
    const fs::path marks = FreshFolder("marks");
    const std::string sleeper = (marks / "sleeper.pid").string();
    // Documents that begin with HANG make the call sleep (in a child, as a helper of
    // the office would); CRASH makes it die by a signal; the rest go to the real office.
    StandIn("last=\"\"\nfor a in \"$@\"; do last=\"$a\"; done\n"
            "case \"$(head -c 5 \"$last\" 2>/dev/null)\" in\n"
            "  HANG*) sleep 1000 & echo $! > '" + sleeper + "'; wait; exit 0;;\n"
            "  CRASH) kill -SEGV $$;;\n"
            "esac\n"
            "exec '" + RealSoffice() + "' \"$@\"\n");
    COMMFC_SetConversionTimeLimit(3s);
    LogMark log;
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    COMMFC::COMMFC_Pool_Init(1);
    _pool->wait();
    ASSERT_TRUE(_pWordApps[0] && _pWordApps[0]->IsWarm()) << log.Since();

    const std::wstring hang = Doc("m1/hang.docx", "HANG this document never converts");
    const std::wstring crash = Doc("m1/crash.doc", "CRASH");
    const std::wstring good = Doc("m1/good.docx", HelloDocx());
    for (const std::wstring& doc : {hang, crash, good})
        COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::MainWindow);
    _pool->wait();

    const std::string text = log.Since();
    EXPECT_NE(text.find("time limit reached, soffice killed FileName:" + WideToUtf8(hang)), std::string::npos)
        << text;
    EXPECT_NE(text.find("soffice ended by a signal FileName:" + WideToUtf8(crash)), std::string::npos) << text;
    EXPECT_EQ(log.Count("COMMFC_Doc2Pdf return fail!"), 2u);
    // The helper that the hanging call started went with its process group.
    std::ifstream pidFile(sleeper);
    pid_t sleeping = 0;
    ASSERT_TRUE(pidFile >> sleeping);
    EXPECT_TRUE(ProcessGone(sleeping));
    EXPECT_FALSE(fs::exists(CacheBmp("m1/hang_1.bmp")));
    EXPECT_FALSE(fs::exists(CacheBmp("m1/crash_1.bmp")));
    const Bmp bmp = ReadBmp(CacheBmp("m1/good_1.bmp"));
    ASSERT_TRUE(bmp.ok) << text;
    EXPECT_GT(bmp.DarkIn(72, 60, 540, 150), 1500);
    // The office was started again after the time-out, for the next document.
    EXPECT_TRUE(_pWordApps[0]->IsWarm());
    EXPECT_EQ(services.posted.size(), 3u);
}

TEST_F(OfficeTest, KeptOfficeThatDiedIsStartedAgain)
{
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    COMMFC::COMMFC_Pool_Init(1);
    _pool->wait();
    ASSERT_TRUE(_pWordApps[0] && _pWordApps[0]->IsWarm());
    const pid_t first = _pWordApps[0]->WarmPid();
    ::kill(-first, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !_pWordApps[0]->IsWarm(); }, 10s));

    const std::wstring doc = Doc("after-crash.docx", HelloDocx());
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::None);
    _pool->wait();
    EXPECT_TRUE(ReadBmp(CacheBmp("after-crash_1.bmp")).ok);
    EXPECT_TRUE(_pWordApps[0]->IsWarm());
    EXPECT_NE(_pWordApps[0]->WarmPid(), first);
}

TEST_F(OfficeTest, EveryWorkerQuitsItsOfficeExactlyOnce)
{
    const fs::path marks = FreshFolder("marks");
    const std::string journal = (marks / "journal").string();
    // A stand-in office: answers its version, and as a kept office marks itself
    // ready, notes its start and, when asked to end, its quit.
    StandIn("last=\"\"\nfor a in \"$@\"; do last=\"$a\"; done\n"
            "if [ \"$1\" = --version ]; then echo 'LibreOffice stand-in'; exit 0; fi\n"
            "case \"$last\" in\n"
            "  */keep.txt)\n"
            "    trap 'echo quit $$ >> " + journal + "; exit 0' TERM\n"
            "    echo start $$ >> " + journal + "\n"
            "    touch \"$(dirname \"$last\")/.~lock.keep.txt#\"\n"
            "    while :; do sleep 0.05; done;;\n"
            "esac\nexit 1\n");
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    const int wanted = std::min(4, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    COMMFC::COMMFC_Pool_Init(wanted);
    _pool->wait();
    ASSERT_EQ(n_threads, wanted);
    for (int i = 0; i < wanted; ++i)
        ASSERT_TRUE(_pWordApps[static_cast<std::size_t>(i)] && _pWordApps[static_cast<std::size_t>(i)]->IsWarm());

    COMMFC::COMMFC_Pool_DeInit();
    COMMFC::COMMFC_Pool_DeInit();  // a second take-down finds nothing more to quit

    std::map<std::string, std::pair<int, int>> seen;  // pid: starts, quits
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

TEST_F(OfficeTest, ProgramThatDoesNotAnswerIsNoOffice)
{
    StandIn("exit 3\n");
    LogMark log;
    COMMFC_Init();
    EXPECT_FALSE(_isInitted);
    EXPECT_NE(log.Since().find("COMMFC_Init>>>> FALSE\n"), std::string::npos);
    EXPECT_EQ(_pMainWordApp, "");
}

TEST_F(OfficeTest, KeptOfficeEndsWhenTheProgramDiesWithoutTakingItDown)
{
    const fs::path marks = FreshFolder("marks");
    const std::string journal = (marks / "journal").string();
    const fs::path bin = StandIn("last=\"\"\nfor a in \"$@\"; do last=\"$a\"; done\n"
                                 "echo $$ >> " + journal + "\n"
                                 "touch \"$(dirname \"$last\")/.~lock.keep.txt#\"\n"
                                 "while :; do sleep 0.05; done\n");
    const fs::path workerFolder = FreshFolder("orphan-worker");
    // A program that starts its office and then dies at once, as in a crash.
    const pid_t program = ::fork();
    if (program == 0) {
        OfficeConverter converter((bin / "soffice").string(), workerFolder);
        converter.StartWarm(10s);
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    ASSERT_GT(program, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::ifstream in(journal);
    pid_t office = 0;
    ASSERT_TRUE(in >> office);
    EXPECT_TRUE(ProcessGone(office));
}
