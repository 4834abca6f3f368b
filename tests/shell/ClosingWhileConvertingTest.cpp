// Closing while Word documents are being converted: once the last question is answered (or
// none is asked) the window goes at once, and the take-down ends the conversions still running
// rather than waiting for them, leaving no process and nothing of the offices behind. The
// stand-in office never converts by itself: a conversion is held until the test opens its gate,
// which the test does only to keep itself from hanging.
#include "GatedOffice.h"
#include "MainWindowTestSupport.h"

#include <qpa/qwindowsysteminterface.h>

#include <unistd.h>

#include <QPushButton>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "dossierui/TreeCommands.h"
#include "preview/Commfc.h"
#include "preview/PreviewTestSupport.h"
#include "support/ProcessGone.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;
using namespace std::chrono_literals;

namespace {

// How long the stand-in holds a conversion at most: only a window that waits for it (the fault)
// ever sees the gate open.
constexpr auto kFailSafe = 30s;

// What the window showed when it was hidden.
class HideWatch : public QObject {
public:
    HideWatch(QWidget* window, std::function<void()> onHide) : onHide_(std::move(onHide))
    {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide && !seen) {
            seen = true;
            onHide_();
        }
        return false;
    }
    bool seen = false;

private:
    std::function<void()> onHide_;
};

enum class Setup {
    AttachedThenSaved,   // a saved project while an attach's conversion runs: no question
    AttachedUnsaved,     // the save question, answered "Да"
    ImportMonitor,       // during an import's previews: the job question, then the save question
};

struct ClosingCase {
    const char* name;
    Setup setup;
    std::vector<const wchar_t*> questions;
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class ClosingWhileConverting : public MainWindowFixture, public ::testing::WithParamInterface<ClosingCase> {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        bin = folder.parent_path() / (folder.filename().string() + "-office");
        fs::create_directories(bin);
        std::ofstream(bin / "page.pdf", std::ios::binary) << MakePdf(842, 595, "0 0 0 rg 100 100 300 200 re f");
        // Each conversion notes its process group, then holds until the gate opens.
        WriteGatedOffice(bin, bin / "page.pdf", bin / "held");
        savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);

        MainWindowOptions options = TestOptions();
        options.startOffice = true;
        options.jobStopLimit = 5s;
        OpenWired(options);
        window->resize(1500, 900);
        ASSERT_TRUE(COMMFC_WaitInit());
        SetContextMenuResponder([this](const std::vector<int>& entries) {
            const bool offered = std::find(entries.begin(), entries.end(), choice) != entries.end();
            EXPECT_TRUE(offered) << choice;
            return offered ? choice : 0;
        });
    }
    void TearDown() override
    {
        OpenGate();
        SetContextMenuResponder({});
        WaitWithEvents([] { return !_background_thread_active; }, 30s);
        MainWindowFixture::TearDown();
        setenv("PATH", savedPath.c_str(), 1);
        fs::remove_all(bin);
    }

    void OpenGate() { std::ofstream(bin / "gate"); }
    bool GateOpen() const { return fs::exists(bin / "gate"); }

    // The process groups of the conversions the stand-in holds (or held).
    std::vector<pid_t> Held() const
    {
        std::vector<pid_t> groups;
        std::istringstream in(ReadFile(bin / "held"));
        for (pid_t pid; in >> pid;)
            groups.push_back(pid);
        return groups;
    }
    bool AnyHeldAlive() const
    {
        for (pid_t group : Held())
            if (!GroupMembers(group).empty())
                return true;
        return false;
    }

    // The user attaches the file to section 01001 from its context menu.
    void Attach(const fs::path& file)
    {
        NextFileName(file);
        HTREEITEM section = TreeView_FindCode(RightTreeView, nullptr, 1001);
        ASSERT_NE(section, nullptr);
        QTreeWidget* tree = window->DossierTree()->widget();
        QTreeWidgetItem* q = window->DossierTree()->ToQt(section);
        ASSERT_NE(q, nullptr);
        tree->scrollToItem(q);
        WaitWithEvents([] { return false; }, 20ms);
        const QPoint p = tree->visualItemRect(q).center();
        choice = ID_ADD_DOCUMENTS;
        QContextMenuEvent event(QContextMenuEvent::Mouse, p, tree->viewport()->mapToGlobal(p));
        QApplication::sendEvent(tree->viewport(), &event);
        ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active && _ProjectSaved == 0; }, 60s));
    }

    void StartImport(const fs::path& xml)
    {
        NextFileName(xml);
        QAction* import = window->MenuAction(IDM_IMPORT_XML);
        ASSERT_TRUE(import->isEnabled());
        import->trigger();
    }

    // The close button of the window's frame: the request joins the window system's queue.
    void CloseFromTheFrame()
    {
        QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(window->windowHandle());
    }

    // What this run keeps in the temporary folder for its offices and conversions.
    std::set<std::string> OfficeLeftovers() const
    {
        const std::string pid = std::to_string(::getpid());
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(WideToUtf8(GetTempFolder()))) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("office-" + pid + "-") || name.starts_with("TMP" + pid + "-"))
                found.insert(name);
        }
        return found;
    }

    // Files written under .cache while a page was being made.
    std::vector<std::string> StagedPictures() const
    {
        std::vector<std::string> found;
        if (!fs::exists(folder / ".cache"))
            return found;
        for (const auto& entry : fs::recursive_directory_iterator(folder / ".cache"))
            if (entry.path().filename().string().starts_with(".velmora-bmp-"))
                found.push_back(entry.path().string());
        return found;
    }

    std::size_t Listed(const fs::path& project, const std::string& fileName)
    {
        const std::string bytes = ReadFile(project);
        const std::string attribute = "FileName=\"" + fileName + "\"";
        std::size_t n = 0;
        for (std::size_t at = bytes.find(attribute); at != std::string::npos; at = bytes.find(attribute, at + 1))
            ++n;
        return n;
    }

    fs::path bin;
    std::string savedPath;
    int choice = 0;
};

TEST_P(ClosingWhileConverting, WindowGoesAtOnceAndNothingOfTheOfficesIsLeft)
{
    const ClosingCase& c = GetParam();
    const fs::path project = WriteProject();
    const std::set<std::string> before = OfficeLeftovers();
    std::vector<std::string> documents;
    if (c.setup == Setup::ImportMonitor) {
        // More documents than workers by eleven: the import's end starts the monitor.
        const int count = static_cast<int>(std::thread::hardware_concurrency()) + 11;
        std::vector<XmlDoc> docs;
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(100 + i);
            docs.push_back({"id-" + n, "w" + n + ".docx", "01002", "0000", "new", "", previewtest::HelloDocx()});
            documents.push_back(docs.back().name);
        }
        const fs::path xml = folder.parent_path() / (folder.filename().string() + "-0000.xml");
        std::ofstream(xml) << R022(docs);
        StartImport(xml);
        ASSERT_TRUE(WaitWithEvents([this] { return !window->BreakButton()->isHidden(); }, 120s)) << NewLog();
        fs::remove(xml);
    } else {
        std::ofstream(folder / "otzyv.docx", std::ios::binary) << previewtest::HelloDocx();
        Attach(folder / "otzyv.docx");
        documents.push_back("otzyv.docx");
    }
    ASSERT_TRUE(WaitWithEvents([this] { return !Held().empty(); }, 120s)) << NewLog();
    if (c.setup == Setup::AttachedThenSaved) {
        QAction* save = window->MenuAction(IDM_SAVE_PROJECT);
        ASSERT_TRUE(save->isEnabled());
        save->trigger();
        ASSERT_TRUE(WaitWithEvents([] { return _ProjectSaved == 1; }, 30s));
    }

    using Clock = std::chrono::steady_clock;
    Clock::time_point lastAnswer = Clock::now();
    std::optional<Clock::time_point> hiddenAt;
    bool gateOpenWhenHidden = true, heldWhenHidden = false;
    HideWatch hide(window.data(), [&] {
        hiddenAt = Clock::now();
        gateOpenWhenHidden = GateOpen();
        heldWhenHidden = AnyHeldAlive();
    });
    BoxAnswerer boxes;
    for (std::size_t i = 0; i < c.questions.size(); ++i)
        boxes.Answer(QMessageBox::Yes);
    boxes.onBox = [&](QMessageBox*) { lastAnswer = Clock::now(); };
    FailSafe failSafe([this] { OpenGate(); }, kFailSafe);
    CloseFromTheFrame();
    ASSERT_TRUE(WaitWithEvents([this] { return window.isNull() || window->IsDestroyed(); }, 3 * kFailSafe));
    ASSERT_TRUE(WindowGone());
    const Clock::time_point takenDown = Clock::now();

    ASSERT_EQ(boxes.seen.size(), c.questions.size());
    for (std::size_t i = 0; i < c.questions.size(); ++i)
        EXPECT_EQ(W(boxes.seen[i].text), c.questions[i]);
    ASSERT_TRUE(hiddenAt);
    std::cout << "[ measure  ] from the last answer: hidden after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*hiddenAt - lastAnswer).count()
              << " ms, taken down after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(takenDown - lastAnswer).count() << " ms\n";
    // The window went while the conversion was still held, and the take-down ended without it.
    EXPECT_FALSE(gateOpenWhenHidden);
    EXPECT_TRUE(heldWhenHidden);
    EXPECT_FALSE(GateOpen());
    for (pid_t group : Held())
        EXPECT_TRUE(GroupMembers(group).empty()) << "stand-in office " << group;
    EXPECT_TRUE(ChildrenOf(::getpid()).empty());
    std::set<std::string> left = OfficeLeftovers();
    for (const std::string& name : before)
        left.erase(name);
    EXPECT_TRUE(left.empty()) << *left.begin();
    EXPECT_TRUE(StagedPictures().empty()) << StagedPictures().front();
    EXPECT_FALSE(_poolInited);
    // What was attached or imported is in the project on disk.
    for (const std::string& name : documents)
        EXPECT_EQ(Listed(project, name), 1u) << name;
}

INSTANTIATE_TEST_SUITE_P(Closing, ClosingWhileConverting,
                         ::testing::Values(ClosingCase{"SavedProjectNoQuestion", Setup::AttachedThenSaved, {}},
                                           ClosingCase{"SaveQuestion", Setup::AttachedUnsaved, {kSaveQuestion}},
                                           ClosingCase{"ImportPreviewsJobAndSaveQuestions",
                                                       Setup::ImportMonitor,
                                                       {kJobQuestion, kSaveQuestion}}),
                         [](const ::testing::TestParamInfo<ClosingCase>& info) {
                             return std::string(info.param.name);
                         });

}   // namespace
