// The time after an import, while its previews are made: closing keeps what was imported, the
// window answers a close at once while it waits for the last conversions, and the pane shows the
// page of the document the selected row shows now; documents of one folder whose names are alike
// (a PDF beside the Word document it was made from) show each its own page. Word documents go
// to a stand-in office that converts only once the test opens its gate; the close comes as the
// window system sends it, through the window's event queue.
#include "GatedOffice.h"
#include "MainWindowTestSupport.h"

#include <qpa/qwindowsysteminterface.h>

#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "dossier/DocumentOperations.h"
#include "dossier/DossierModel.h"
#include "preview/Commfc.h"
#include "preview/PreviewTestSupport.h"
#include "previewui/PreviewPane.h"
#include "shell/MainStatusBar.h"
#include "shell/PreviewMonitor.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;
using namespace std::chrono_literals;

namespace {

enum class Page { None, Portrait, Landscape };
const char* Name(Page p) { return p == Page::Portrait ? "portrait" : p == Page::Landscape ? "landscape" : "nothing"; }

class ImportPreviewsTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        bin = folder.parent_path() / (folder.filename().string() + "-office");
        fs::create_directories(bin);
        // The Word document's page: landscape, where the PDFs of the cases are portrait.
        std::ofstream(bin / "page.pdf", std::ios::binary) << MakePdf(842, 595, "0 0 0 rg 100 100 300 200 re f");
        WriteGatedOffice(bin, bin / "page.pdf");
        savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);

        MainWindowOptions options = TestOptions();
        options.startOffice = true;
        // Closing does not wait long for a job that will not stop.
        options.jobStopLimit = 5s;
        OpenWired(options);
        window->resize(1500, 900);
        ASSERT_TRUE(COMMFC_WaitInit());
        exports = folder.parent_path() / ("Выгрузки " + folder.filename().string());
        fs::create_directories(exports);
    }
    void TearDown() override
    {
        OpenGate();
        WaitWithEvents([] { return COMMFC_Pool_GetTasksQueued() == 0 && COMMFC_Pool_GetTasksRunning() == 0; }, 120s);
        WaitWithEvents([] { return !_background_thread_active; }, 30s);
        MainWindowFixture::TearDown();
        setenv("PATH", savedPath.c_str(), 1);
        fs::remove_all(bin);
        fs::remove_all(exports);
    }

    void OpenGate() { std::ofstream(bin / "gate"); }
    bool GateOpen() const { return fs::exists(bin / "gate"); }

    // The user picks the file in the Import dialog.
    void StartImport(const fs::path& xml)
    {
        NextFileName(xml);
        QAction* import = window->MenuAction(IDM_IMPORT_XML);
        ASSERT_TRUE(import->isEnabled());
        import->trigger();
    }
    // An import whose previews are all made, to its very end.
    void Import(const fs::path& xml)
    {
        const std::size_t mark = NewLog().size();
        StartImport(xml);
        ASSERT_TRUE(WaitWithEvents(
            [this, mark] {
                return NewLog().find("IDC_IMPORT_HAS_FINISHED", mark) != std::string::npos &&
                       !_background_thread_active && window->DossierTree()->PendingChanges() == 0 &&
                       COMMFC_Pool_GetTasksQueued() == 0 && COMMFC_Pool_GetTasksRunning() == 0 &&
                       window->MenuAction(IDM_NEW_PROJECT)->isEnabled();
            },
            120s));
        WaitWithEvents([] { return false; }, 100ms);
    }

    // The close button of the window's frame: the request joins the window system's queue.
    void CloseFromTheFrame()
    {
        QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(window->windowHandle());
    }

    QtTreeView* Tree() { return window->DossierTree(); }
    void Click(HTREEITEM item)
    {
        QTreeWidget* tree = Tree()->widget();
        QTreeWidgetItem* q = Tree()->ToQt(item);
        tree->scrollToItem(q);
        const QRect rect = tree->visualItemRect(q);
        const QPoint p(rect.left() + 40, rect.center().y());
        QCursor::setPos(tree->viewport()->mapToGlobal(p));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, p);
        WaitWithEvents([] { return false; }, 600ms);   // no double click with the next one
    }
    Page Shown()
    {
        const PreviewPane* pane = window->Preview();
        if (!pane || !pane->isVisible() || !pane->HasBitmap())
            return Page::None;
        return pane->BitmapSize().width() > pane->BitmapSize().height() ? Page::Landscape : Page::Portrait;
    }
    bool Shows(Page page, std::chrono::milliseconds limit)
    {
        return WaitWithEvents([&] { return Shown() == page; }, limit);
    }

    // How often the project file on disk names the document.
    std::size_t Listed(const fs::path& project, const std::string& fileName)
    {
        const std::string bytes = ReadFile(project);
        const std::string attribute = "FileName=\"" + fileName + "\"";
        std::size_t n = 0;
        for (std::size_t at = bytes.find(attribute); at != std::string::npos; at = bytes.find(attribute, at + 1))
            ++n;
        return n;
    }

    fs::path bin, exports;
    std::string savedPath;
};

std::string Portrait() { return MakePdf(595, 842, "0 0 0 rg 100 100 200 300 re f"); }
std::string Landscape() { return MakePdf(842, 595, "0 0 0 rg 100 100 300 200 re f"); }

// ---- Closing while the preview monitor runs ----

TEST_F(ImportPreviewsTest, ClosingWhileTheMonitorRunsKeepsTheImport)
{
    const fs::path project = WriteProject();
    // More documents than workers by eleven: the import's end starts the monitor.
    const int count = static_cast<int>(std::thread::hardware_concurrency()) + 11;
    std::vector<XmlDoc> docs;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(100 + i);
        docs.push_back({"id-" + n, "w" + n + ".docx", "01002", "0000", "new", "", previewtest::HelloDocx()});
    }
    std::ofstream(exports / "0000.xml") << R022(docs);
    StartImport(exports / "0000.xml");
    ASSERT_TRUE(WaitWithEvents([this] { return !window->BreakButton()->isHidden(); }, 120s)) << NewLog();
    ASSERT_EQ(_ProjectSaved, 0);   // the import changed the project

    BoxAnswerer boxes;
    boxes.Answer(QMessageBox::Yes);   // stop the operation
    boxes.Answer(QMessageBox::Yes);   // save the changes
    bool gateOpenAtSaveQuestion = true;
    boxes.onBox = [&](QMessageBox* box) {
        if (box->text() == QString::fromWCharArray(kSaveQuestion)) {
            gateOpenAtSaveQuestion = GateOpen();
            OpenGate();   // the running conversions may end now
        }
    };
    FailSafe failSafe([this] { OpenGate(); }, 60s);
    CloseFromTheFrame();
    ASSERT_TRUE(WaitWithEvents([this] { return window.isNull() || window->IsDestroyed(); }, 180s));
    ASSERT_TRUE(WindowGone());

    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(W(boxes.seen[0].text), kJobQuestion);
    EXPECT_EQ(W(boxes.seen[1].text), kSaveQuestion);
    // The question came while the conversions still ran: nothing waited for the monitor.
    EXPECT_FALSE(gateOpenAtSaveQuestion);
    // The project on disk lists every imported document.
    for (const XmlDoc& d : docs)
        EXPECT_EQ(Listed(project, d.name), 1u) << d.name;
    EXPECT_EQ(NewLog().find("The preview monitor did not end"), std::string::npos);
    EXPECT_FALSE(_poolInited);
}

// ---- Closing during the wait for the last few conversions ----

TEST_F(ImportPreviewsTest, CloseDuringTheWaitForTheLastConversionsIsAnsweredAtOnce)
{
    const fs::path project = WriteProject();
    std::ofstream(exports / "0000.xml") << R022(
        {{"id-w", "otzyv.docx", "01002", "0000", "new", "", previewtest::HelloDocx()},
         {"id-p", "pismo.pdf", "01003", "0000", "new", "", Portrait()}});
    BoxAnswerer boxes;
    boxes.Answer(QMessageBox::Yes);   // save the changes
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> closeSent, answered;
    bool gateOpenAtQuestion = true;
    bool controlsOffInTheWait = false;
    std::optional<FailSafe> failSafe;
    boxes.onBox = [&](QMessageBox*) {
        answered = Clock::now();
        gateOpenAtQuestion = GateOpen();
        OpenGate();
    };
    // Once the window waits for the conversion (its status says so), the user closes it.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (closeSent || !window || !W(window->Status()->PartText(SB_PART_OPERATION)).starts_with(L"Ending ["))
            return;
        controlsOffInTheWait = !window->MenuAction(IDM_NEW_PROJECT)->isEnabled() && !Tree()->widget()->isEnabled() &&
                               !window->MenuAction(IDM_IMPORT_XML)->isEnabled() &&
                               !window->CheckBox(IDC_SHOW_PREVIEW)->isEnabled();
        SaveArtifact(window->grab().toImage(), "import-previews-waiting.png");
        failSafe.emplace([this] { OpenGate(); }, 20s);
        closeSent = Clock::now();
        CloseFromTheFrame();
    });
    watcher.start(20);
    StartImport(exports / "0000.xml");
    ASSERT_TRUE(WaitWithEvents([this] { return window.isNull() || window->IsDestroyed(); }, 180s));
    ASSERT_TRUE(WindowGone());
    watcher.stop();

    ASSERT_TRUE(closeSent) << "the window never waited for the conversion";
    ASSERT_TRUE(answered);
    const auto reaction = std::chrono::duration_cast<std::chrono::milliseconds>(*answered - *closeSent).count();
    RecordProperty("close_answered_after_ms", static_cast<int>(reaction));
    std::cout << "[ measure  ] the close was answered after " << reaction << " ms\n";
    EXPECT_TRUE(controlsOffInTheWait);
    // The save question alone, asked while the conversion still ran.
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(W(boxes.seen[0].text), kSaveQuestion);
    EXPECT_FALSE(gateOpenAtQuestion);
    EXPECT_EQ(Listed(project, "otzyv.docx"), 1u);
    EXPECT_EQ(Listed(project, "pismo.pdf"), 1u);
    EXPECT_FALSE(_poolInited);
}

// ---- The pane after a follow-up import ----

TEST_F(ImportPreviewsTest, PaneShowsThePageOfTheDocumentTheSelectedRowShowsNow)
{
    WriteProject();
    std::ofstream(exports / "0000.xml") << R022({{"id-p1", "p1.pdf", "01001", "0000", "new", "", Portrait()}});
    std::ofstream(exports / "0001.xml") << R022(
        {{"id-r", "repl.pdf", "01001", "0001", "replace", "id-p1", Landscape()}});
    BoxAnswerer boxes;
    Import(exports / "0000.xml");
    Tree()->widget()->expandAll();
    const HTREEITEM p1 = TreeView_FindFileName(Tree(), nullptr, "p1.pdf");
    ASSERT_NE(p1, nullptr);
    Click(p1);
    ASSERT_TRUE(Shows(Page::Portrait, 30s));

    Import(exports / "0001.xml");
    ASSERT_TRUE(boxes.seen.empty()) << W(boxes.seen.front().text);
    // The row stays selected and names the replacement now.
    const QList<QTreeWidgetItem*> selected = Tree()->widget()->selectedItems();
    ASSERT_EQ(selected.size(), 1);
    const char* shown = ShownDocumentPath(TreeView_BoundElement(Tree(), QtTreeView::FromQt(selected.front())));
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(std::string(shown).ends_with("repl.pdf")) << shown;
    // No longer the replaced document's page: the replacement's, once made.
    EXPECT_NE(Shown(), Page::Portrait);
    EXPECT_TRUE(Shows(Page::Landscape, 10s)) << "shows " << Name(Shown());
    SaveArtifact(window->grab().toImage(), "import-previews-replacement.png");
}

// ---- Documents of one folder whose names are alike ----

// A 24-bit picture of w x h pixels, all grey, as an earlier build would have left one.
std::string GreyBmp(int w, int h)
{
    const std::uint32_t row = (static_cast<std::uint32_t>(w) * 3 + 3) & ~3u;
    std::string b(54 + row * static_cast<std::uint32_t>(h), '\x80');
    const auto put = [&b](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    b[0] = 'B';
    b[1] = 'M';
    put(2, static_cast<std::uint32_t>(b.size()), 4);
    put(6, 0, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<std::uint32_t>(w), 4);
    put(22, static_cast<std::uint32_t>(h), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    for (std::size_t at = 30; at < 54; ++at)
        b[at] = 0;
    return b;
}

// Documents of one folder whose names differ only in an extension, in ".sig" or in letter case
// show each its own page; pictures that earlier builds left under names of theirs are not shown.
TEST_F(ImportPreviewsTest, DocumentsOfOneFolderShowEachItsOwnPage)
{
    WriteProject();
    OpenGate();
    const fs::path docs = folder / "docs";
    fs::create_directories(docs);
    const QSize word(842, 595);   // the stand-in office's page
    const struct {
        const char* name;
        int code;     // a section may not hold two names that differ only in case
        QSize page;   // a PDF's own size: each tells its document apart
    } attached[] = {
        {"d2.docx", 1002, word},           {"d2.pdf", 1003, {595, 842}},
        {"rep.docx", 1002, word},          {"rep.docx.pdf", 1003, {600, 800}},
        {"Scan.pdf", 1002, {610, 790}},    {"scan.pdf", 1003, {620, 780}},
        {"act.pdf", 1002, {630, 770}},     {"act.pdf.sig", 1003, {640, 760}},
        {"ACT.PDF.SIG", 1002, {650, 750}}, {"ACT.pdf.sig", 1001, {660, 740}},
    };
    for (const auto& a : attached)
        if (a.page != word)
            std::ofstream(docs / a.name, std::ios::binary)
                << MakePdf(a.page.width(), a.page.height(), "0 0 0 rg 100 100 200 200 re f");
    std::ofstream(docs / "d2.docx", std::ios::binary) << previewtest::HelloDocx();
    std::ofstream(docs / "rep.docx", std::ios::binary) << previewtest::HelloDocx();
    for (const auto& a : attached) {
        const HTREEITEM section = TreeView_FindCode(RightTreeView, nullptr, a.code);
        ASSERT_TRUE(AddDoc(RightTreeView, section, TreeView_GetNode(RightTreeView, section), a.code,
                           PathToWide(docs / a.name).c_str(), _curSubSequence.c_str(), L"new", 1, a.name, "2024-03-05"))
            << a.name;
    }
    Tree()->widget()->expandAll();
    ASSERT_TRUE(
        WaitWithEvents([] { return COMMFC_Pool_GetTasksQueued() == 0 && COMMFC_Pool_GetTasksRunning() == 0; }, 120s));

    // Each row in turn: its own page.
    const auto eachRowShowsItsOwnPage = [&](const char* shot) {
        for (const auto& a : attached) {
            SCOPED_TRACE(a.name);
            // The search ignores letter case: within its section the name is the only one of its kind.
            const HTREEITEM item = TreeView_FindFileName(Tree(), TreeView_FindCode(Tree(), nullptr, a.code), a.name);
            ASSERT_NE(item, nullptr);
            ASSERT_STREQ(getAttributeValue(TreeView_BoundElement(Tree(), item), "FileName"), a.name);
            Click(item);
            const PreviewPane* pane = window->Preview();
            EXPECT_TRUE(WaitWithEvents([&] { return pane->HasBitmap() && pane->BitmapSize() == a.page; }, 60s))
                << "shows " << (pane->HasBitmap() ? pane->BitmapSize().width() : 0) << "x"
                << (pane->HasBitmap() ? pane->BitmapSize().height() : 0);
            if (std::string(a.name) == "rep.docx.pdf")
                SaveArtifact(window->grab().toImage(), shot);
        }
    };
    eachRowShowsItsOwnPage("import-previews-alike-names.png");

    // What earlier builds named these documents' pictures, newer than the documents: whichever
    // document such a name would stand for would show a grey square.
    for (const char* old : {"d2_1.bmp", "d2.docx_1.bmp", "rep_1.bmp", "rep.docx_1.bmp", "Scan_1.bmp", "scan_1.bmp",
                            "act_1.bmp", "act.sig_1.bmp", "ACT.sig_1.bmp"})
        std::ofstream(folder / ".cache" / "docs" / old, std::ios::binary) << GreyBmp(300, 300);
    eachRowShowsItsOwnPage("import-previews-alike-names-after-an-earlier-build.png");
}

}   // namespace
