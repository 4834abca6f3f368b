// The preview pane as the user sees it while selecting documents: it shows the selected
// document's page or nothing, and the page appears once it is ready wherever the mouse is.
// Stand-in tasks hold the pool's workers where a case needs them busy.
#include "MainWindowTestSupport.h"
#include "dossierui/DialogTestSupport.h"

#include <QCheckBox>
#include <QComboBox>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "dossierui/DossierPropertiesDialog.h"
#include "dossierui/TreeCommands.h"
#include "exchange/ExportXML.h"
#include "preview/Commfc.h"
#include "preview/PreviewTestSupport.h"
#include "preview/Raster.h"
#include "previewui/PreviewPane.h"
#include "shell/MainCommands.h"
#include "shell/MainStatusBar.h"
#include "shell/PreviewMonitor.h"
#include "shell/TreePaneWiring.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;
using namespace std::chrono_literals;

namespace {

// What the pane shows: nothing, the portrait page of document A or the landscape one of B.
enum class Page { None, A, B };
const QSize kSizeA(595, 842);
const QSize kSizeB(842, 595);

const char* Name(Page p) { return p == Page::A ? "A" : p == Page::B ? "B" : "nothing"; }

class PreviewSelectionTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        OpenWired();
        window->resize(1500, 900);
        WriteProject();   // doc.pdf (A) in 01001
        std::ofstream(folder / "wide.pdf", std::ios::binary) << MakePdf(842, 595, "0 0 0 rg 100 100 200 200 re f");
        const HTREEITEM section = TreeView_FindCode(RightTreeView, nullptr, 1002);
        ASSERT_NE(section, nullptr);
        ASSERT_TRUE(AddDoc(RightTreeView, section, TreeView_GetNode(RightTreeView, section), 1002,
                           PathToWide(folder / "wide.pdf").c_str(), _curSubSequence.c_str(), L"new", 1, "id-2",
                           "2024-03-05"));
        ASSERT_TRUE(PoolIdle());
        docA = TreeView_FindFileName(Tree(), nullptr, "doc.pdf");
        docB = TreeView_FindFileName(Tree(), nullptr, "wide.pdf");
        sectionItem = TreeView_FindCode(Tree(), nullptr, 1003);
        ASSERT_TRUE(docA && docB && sectionItem);
        Tree()->widget()->expandAll();
        workers = n_threads;
    }
    void TearDown() override
    {
        gate->open = true;
        PoolIdle();
        MainWindowFixture::TearDown();
    }

    QtTreeView* Tree() { return window->DossierTree(); }
    bool PoolIdle()
    {
        return WaitWithEvents([] { return COMMFC_Pool_GetTasksQueued() == 0 && COMMFC_Pool_GetTasksRunning() == 0; },
                              60s);
    }
    void Settle(std::chrono::milliseconds time = 50ms)
    {
        WaitWithEvents([] { return false; }, time);
    }

    // A user's click on the item, with the mouse then left where the case wants it.
    void Click(HTREEITEM item)
    {
        QTreeWidget* tree = Tree()->widget();
        QTreeWidgetItem* q = Tree()->ToQt(item);
        tree->scrollToItem(q);
        Settle(10ms);
        const QRect rect = tree->visualItemRect(q);
        const QPoint p(std::clamp(rect.left() + 40, 0, tree->viewport()->width() - 1), rect.center().y());
        QCursor::setPos(tree->viewport()->mapToGlobal(p));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, p);
        Settle(10ms);
    }
    void MouseOverPane() { QCursor::setPos(window->Preview()->mapToGlobal(window->Preview()->rect().center())); }
    void ClickShowPreview()
    {
        QCheckBox* box = window->CheckBox(IDC_SHOW_PREVIEW);
        ASSERT_TRUE(box->isEnabled());
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        Settle();
    }

    Page Shown()
    {
        PreviewPane* pane = window->Preview();
        if (!pane || !pane->isVisible() || !pane->HasBitmap())
            return Page::None;
        return pane->BitmapSize() == kSizeA ? Page::A : pane->BitmapSize() == kSizeB ? Page::B : Page::None;
    }
    bool Shows(Page page, std::chrono::milliseconds limit = 60s)
    {
        return WaitWithEvents([&] { return Shown() == page; }, limit);
    }

    void Stale(const char* bmpName) { fs::remove(folder / ".cache" / bmpName); }

    // Every worker held by a task until the gate opens.
    void HoldWorkers()
    {
        for (int i = 0; i < workers; ++i)
            ASSERT_TRUE(COMMFC_QueueTask([g = gate] {
                while (!g->open)
                    std::this_thread::sleep_for(1ms);
            }));
        ASSERT_TRUE(WaitWithEvents([this] { return COMMFC_Pool_GetTasksRunning() == workers; }));
    }

    struct Gate {
        std::atomic<bool> open{false};
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    int workers = 0;
    HTREEITEM docA = nullptr, docB = nullptr, sectionItem = nullptr;
};

// ---- The selection table ----

enum class Step { SelectA, SelectB, SelectSection, PreviewsOff, PreviewsOn };

struct SelectionRow {
    const char* name;
    bool freshB;   // B's page is ready before the workers are held, and shown first
    std::vector<Step> steps;
    bool mouseOverPane;   // where the mouse rests while the pages are made
    Page whileBusy;       // the pane right after the steps, the workers still held
    Page atEnd;           // once the workers are free and the pages made
    const char* code;     // part 3 of the status bar after the steps
};
void PrintTo(const SelectionRow& r, std::ostream* os) { *os << r.name; }

class SelectionTable : public PreviewSelectionTest, public ::testing::WithParamInterface<SelectionRow> {};

TEST_P(SelectionTable, PaneShowsTheSelectedDocumentsPageOrNothing)
{
    const SelectionRow& r = GetParam();
    Stale("doc.pdf.1.bmp");
    if (r.freshB) {
        Click(docB);
        ASSERT_TRUE(Shows(Page::B));
    } else {
        Stale("wide.pdf.1.bmp");
    }
    HoldWorkers();
    for (Step step : r.steps) {
        switch (step) {
        case Step::SelectA: Click(docA); break;
        case Step::SelectB: Click(docB); break;
        case Step::SelectSection: Click(sectionItem); break;
        case Step::PreviewsOff: ClickShowPreview(); break;
        case Step::PreviewsOn: ClickShowPreview(); break;
        }
    }
    if (r.mouseOverPane)
        MouseOverPane();
    Settle();
    EXPECT_EQ(Shown(), r.whileBusy) << "shows " << Name(Shown());
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_CODE)), Utf8ToWide(r.code));
    SaveArtifact(window->grab().toImage(), QString("preview-selection-%1-busy.png").arg(r.name));

    gate->open = true;
    ASSERT_TRUE(PoolIdle());
    EXPECT_TRUE(Shows(r.atEnd, 10s)) << "shows " << Name(Shown());
    // Nothing else comes later.
    Settle(200ms);
    EXPECT_EQ(Shown(), r.atEnd) << "shows " << Name(Shown());
    SaveArtifact(window->grab().toImage(), QString("preview-selection-%1-ready.png").arg(r.name));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectionTable,
    ::testing::Values(
        // The workers busy: the pane leaves B's page at once and shows A's when it is made.
        SelectionRow{"BusyWorkers", true, {Step::SelectA}, false, Page::None, Page::A, "01001"},
        SelectionRow{"ReadyWithTheMouseOverThePane", false, {Step::SelectA}, true, Page::None, Page::A, "01001"},
        // Previews off and on: no old page comes back for a section, nor for another document.
        SelectionRow{"PreviewsOffAndOnOverASection",
                     true,
                     {Step::PreviewsOff, Step::SelectSection, Step::PreviewsOn},
                     false,
                     Page::None,
                     Page::None,
                     "01003"},
        SelectionRow{"PreviewsOffAndOnOverAnotherDocument",
                     true,
                     {Step::PreviewsOff, Step::SelectA, Step::PreviewsOn},
                     true,
                     Page::None,
                     Page::A,
                     "01001"},
        // Quick changes: only the last selection's page shows in the end.
        SelectionRow{"QuickChanges",
                     false,
                     {Step::SelectA, Step::SelectB, Step::SelectA, Step::SelectB},
                     true,
                     Page::None,
                     Page::B,
                     "01002"},
        SelectionRow{"QuickChangesEndingOnASection",
                     true,
                     {Step::SelectA, Step::SelectB, Step::SelectSection},
                     true,
                     Page::None,
                     Page::None,
                     "01003"}),
    [](const ::testing::TestParamInfo<SelectionRow>& info) { return std::string(info.param.name); });

// ---- One raster per click ----

TEST_F(PreviewSelectionTest, OneClickAsksForOneRasterAndAFreshPageForNone)
{
    Stale("doc.pdf.1.bmp");
    HoldWorkers();
    const std::size_t mark = NewLog().size();
    // The click changes the selection and the item's state, and is a click: one raster all the same.
    Click(docA);
    EXPECT_EQ(COMMFC_Pool_GetTasksQueued(), 1);
    gate->open = true;
    ASSERT_TRUE(PoolIdle());
    ASSERT_TRUE(Shows(Page::A));
    std::string log = NewLog().substr(mark);
    auto count = [&log](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("COMMFC_Raster_Doc_or_Pdf>>>>\n"), 1u) << log;
    EXPECT_EQ(count("COMMFC_Raster_Doc_or_Pdf_async before PostMessage\n"), 1u);

    // Clicked again with its page fresh: no raster at all.
    Click(docB);
    const std::size_t again = NewLog().size();
    Click(docA);
    ASSERT_TRUE(PoolIdle());
    log = NewLog().substr(again);
    EXPECT_EQ(count("COMMFC_Raster_Doc_or_Pdf_async>>>>\n"), 0u) << log;
    EXPECT_EQ(Shown(), Page::A);
}

// ---- An import of PDFs only ----

TEST_F(PreviewSelectionTest, ImportOfPdfsStartsNoOfficeAndDoesNotWaitToGrowThePool)
{
    // The window of a real run: soffice is looked for (off the window thread).
    CloseWindow();
    MainWindowOptions options = TestOptions();
    options.startOffice = true;
    OpenWired(options);
    ASSERT_TRUE(COMMFC_WaitInit()) << "soffice not found: run scripts/deps.sh";
    WriteProject();
    for (int i = 0; i < 3; ++i) {
        const fs::path pdf = folder / ("scan-" + std::to_string(i) + ".pdf");
        std::ofstream(pdf, std::ios::binary) << MakePdf(595, 842, "0 0 0 rg 50 50 100 100 re f");
        const HTREEITEM section = TreeView_FindCode(RightTreeView, nullptr, 1002);
        ASSERT_TRUE(AddDoc(RightTreeView, section, TreeView_GetNode(RightTreeView, section), 1002,
                           PathToWide(pdf).c_str(), _curSubSequence.c_str(), L"new", 1,
                           ("id-s" + std::to_string(i)).c_str(), "2024-03-05"));
    }
    ASSERT_TRUE(SaveProject());
    const fs::path xml = folder.parent_path() / (folder.filename().string() + "-export.xml");
    ASSERT_EQ(ExportXMLFile(PathToWide(xml), L""), ExportResult::Done);

    // A new project to import into.
    const fs::path target = folder / "imported";
    fs::create_directories(target);
    ASSERT_TRUE(InitNewProject());
    _ProjectFolder = PathToWide(target) + L"/";
    _ProjectPath = _ProjectFolder + L"Импорт.PRD";
    ASSERT_TRUE(SaveProject());
    ASSERT_TRUE(PoolIdle());

    // A conversion is under way when the import starts: the pool grows without waiting for it.
    HoldWorkers();
    const std::size_t mark = NewLog().size();
    NextFileName(xml);
    QAction* import = window->MenuAction(IDM_IMPORT_XML);
    ASSERT_TRUE(import->isEnabled());
    import->trigger();
    std::string log = NewLog().substr(mark);
    // Back from the command while the conversions are still held: nothing waited for them.
    EXPECT_NE(log.find("After Pool Init"), std::string::npos) << log;
    gate->open = true;
    ASSERT_TRUE(WaitWithEvents(
        [&] {
            const std::string since = NewLog().substr(mark);
            const std::size_t end = since.find("IDC_IMPORT_HAS_FINISHED");
            return !_background_thread_active && end != std::string::npos &&
                   since.find("After Pool Init\n", end) != std::string::npos;
        },
        60s));
    ASSERT_TRUE(PoolIdle());
    log = NewLog().substr(mark);
    std::set<std::string> previews;
    for (const auto& e : fs::recursive_directory_iterator(target / ".cache"))
        previews.insert(e.path().filename().string());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(previews.count("scan-" + std::to_string(i) + ".pdf.1.bmp")) << log;
    // No office: not for the pool, not for its growth, not for a PDF.
    EXPECT_EQ(log.find("before _pWordApps[ind].CreateInstance"), std::string::npos);
    EXPECT_EQ(log.find("COMMFC_Pool_DeInit>>>>"), std::string::npos);
    for (const auto& slot : _pWordApps)
        EXPECT_FALSE(slot);
    for (const auto& e : fs::directory_iterator(WidePath(GetTempFolder())))
        EXPECT_NE(e.path().filename().string().rfind("office-", 0), 0u) << e.path();
    fs::remove(xml);
}

// ---- Closing during the wait after an import ----

TEST_F(PreviewSelectionTest, ClosingDuringTheWaitAfterAnImportEndsItAndShutsDownOnce)
{
    ASSERT_TRUE(SaveProject());
    HoldWorkers();
    const std::size_t mark = NewLog().size();
    // The user closes the window while it waits for the import's conversions: the close is
    // queued now and taken by the wait's own event slices.
    QPointer<MainWindow> w = window;
    QMetaObject::invokeMethod(
        w,
        [w] {
            if (w)
                w->close();
        },
        Qt::QueuedConnection);
    window->Command(IDC_IMPORT_HAS_FINISHED);
    // The wait ended for the close, while the conversions were still held.
    EXPECT_EQ(COMMFC_Pool_GetTasksRunning(), workers);
    gate->open = true;
    ASSERT_TRUE(WindowGone());
    const std::string log = NewLog().substr(mark);
    EXPECT_NE(log.find("The window closes: the pool goes with it\n"), std::string::npos) << log;
    std::size_t shutdowns = 0;
    for (std::size_t at = log.find("COMMFC_DeInit>>>>>\n"); at != std::string::npos;
         at = log.find("COMMFC_DeInit>>>>>\n", at + 1))
        ++shutdowns;
    EXPECT_EQ(shutdowns, 1u) << log;
    // Nothing made the pool again after the shutdown.
    EXPECT_EQ(log.find("COMMFC_Pool_Init>>>>\n", log.find("COMMFC_DeInit>>>>>\n")), std::string::npos) << log;
    EXPECT_EQ(_pool, nullptr);
    EXPECT_FALSE(_poolInited);
}

}   // namespace

// ---- Nothing with a page selected ----

namespace nopage {

enum class Away { Root, RootByKeyboard, Section, ProjectLoaded, Filter, CtrlClickOff };
struct AwayRow {
    const char* name;
    Away away;
};
void PrintTo(const AwayRow& r, std::ostream* os) { *os << r.name; }

class NothingWithAPage : public PreviewSelectionTest, public ::testing::WithParamInterface<AwayRow> {};

TEST_P(NothingWithAPage, EmptiesThePane)
{
    const AwayRow& r = GetParam();
    Click(docA);
    ASSERT_TRUE(Shows(Page::A));
    QTreeWidget* tree = Tree()->widget();
    DialogScript script;   // the root opens the dossier's properties: the user closes them
    script.Then(IDD_DOSSIER, [](QDialog* dlg) { dlg->reject(); });
    switch (r.away) {
    case Away::Root: Click(Tree()->GetRoot()); break;
    case Away::RootByKeyboard:
        tree->setFocus();
        QTest::keyClick(tree, Qt::Key_Home);
        break;
    case Away::Section: Click(sectionItem); break;
    case Away::CtrlClickOff: {
        // The only selected document unselected by a Ctrl+click: nothing is selected.
        QTreeWidgetItem* q = Tree()->ToQt(docA);
        const QRect rect = tree->visualItemRect(q);
        const QPoint p(rect.left() + 40, rect.center().y());
        Settle(600ms);   // not a double click with the click before
        QTest::mousePress(tree->viewport(), Qt::LeftButton, Qt::ControlModifier, p);
        QTest::mouseRelease(tree->viewport(), Qt::LeftButton, Qt::ControlModifier, p);
        ASSERT_TRUE(tree->selectedItems().isEmpty());
        break;
    }
    case Away::ProjectLoaded: {
        // The project opened again from the menu: the new tree has its root selected.
        ASSERT_TRUE(SaveProject());
        NextFileName(WidePath(_ProjectPath));
        QAction* load = window->MenuAction(IDM_LOAD_PROJECT);
        ASSERT_TRUE(load->isEnabled());
        load->trigger();
        ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active; }));
        break;
    }
    case Away::Filter: {
        // Another filter rebuilds the tree, whose root is then selected.
        QComboBox* filter = window->FilterBox();
        ASSERT_TRUE(filter->isEnabled());
        filter->setCurrentIndex(1);
        QMetaObject::invokeMethod(filter, "activated", Q_ARG(int, 1));
        ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active; }));
        break;
    }
    }
    Settle(200ms);
    EXPECT_EQ(Shown(), Page::None) << "shows " << Name(Shown());
    SaveArtifact(window->grab().toImage(), QString("preview-nothing-with-a-page-%1.png").arg(r.name));
}

INSTANTIATE_TEST_SUITE_P(Rows, NothingWithAPage,
                         ::testing::Values(AwayRow{"Root", Away::Root}, AwayRow{"RootByKeyboard", Away::RootByKeyboard},
                                           AwayRow{"Section", Away::Section},
                                           AwayRow{"ProjectLoaded", Away::ProjectLoaded},
                                           AwayRow{"Filter", Away::Filter},
                                           AwayRow{"CtrlClickOff", Away::CtrlClickOff}),
                         [](const ::testing::TestParamInfo<AwayRow>& info) { return std::string(info.param.name); });

}   // namespace nopage

// ---- A page that cannot be written, while its document stays selected ----

namespace failonce {

using PreviewFailureTest = PreviewSelectionTest;

TEST_F(PreviewFailureTest, FailsOnceWhileSelectedAndAgainOnlyWhenSelectedAnew)
{
    // A folder stands where A's picture goes: its page is rendered, but cannot be written.
    Stale("doc.pdf.1.bmp");
    fs::create_directories(folder / ".cache" / "doc.pdf.1.bmp");
    const std::size_t mark = NewLog().size();
    auto count = [&](const std::string& line) {
        const std::string log = NewLog().substr(mark);
        std::size_t n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    Click(docA);
    ASSERT_TRUE(PoolIdle());
    // The end of the raster re-evaluates the selection, which asks for nothing more.
    Settle(1500ms);
    ASSERT_TRUE(PoolIdle());
    EXPECT_EQ(count("COMMFC_Raster_Doc_or_Pdf>>>>\n"), 1u);
    EXPECT_EQ(count("Can't open file for writing\n"), 1u);
    EXPECT_EQ(Shown(), Page::None);
    SaveArtifact(window->grab().toImage(), "preview-failed-once.png");

    // Clicked again while selected: nothing new. Selected anew: one more attempt.
    Click(docA);
    Settle(300ms);
    ASSERT_TRUE(PoolIdle());
    EXPECT_EQ(count("COMMFC_Raster_Doc_or_Pdf>>>>\n"), 1u);
    Click(sectionItem);
    Click(docA);
    ASSERT_TRUE(PoolIdle());
    Settle(500ms);
    ASSERT_TRUE(PoolIdle());
    EXPECT_EQ(count("COMMFC_Raster_Doc_or_Pdf>>>>\n"), 2u);

    // The way cleared: selected anew, the page shows.
    fs::remove(folder / ".cache" / "doc.pdf.1.bmp");
    Click(sectionItem);
    Click(docA);
    EXPECT_TRUE(Shows(Page::A));
}

}   // namespace failonce

// ---- A Word document selected while its office converts it ----

namespace office {

class OfficePreviewTest : public PreviewSelectionTest {
protected:
    void SetUp() override
    {
        PreviewSelectionTest::SetUp();
        // The window of a real run, with its office.
        CloseWindow();
        MainWindowOptions options = TestOptions();
        options.startOffice = true;
        OpenWired(options);
        window->resize(1500, 900);
        ASSERT_TRUE(COMMFC_WaitInit()) << "soffice not found: run scripts/deps.sh";
        WriteProject();
        Tree()->widget()->expandAll();
    }
    // Attached as the attach command does: its conversion queued, no window to tell.
    HTREEITEM Attach(const std::string& name, int code)
    {
        const fs::path file = folder / name;
        std::ofstream(file, std::ios::binary) << previewtest::HelloDocx();
        const HTREEITEM section = TreeView_FindCode(RightTreeView, nullptr, code);
        EXPECT_TRUE(AddDoc(RightTreeView, section, TreeView_GetNode(RightTreeView, section), code,
                           PathToWide(file).c_str(), _curSubSequence.c_str(), L"new", 1, name.c_str(), "2024-03-05"));
        Tree()->widget()->expandAll();
        return TreeView_FindFileName(Tree(), nullptr, name.c_str());
    }
    // An A4 page as the office lays it out (595.3 points wide).
    bool ShowsWordPage()
    {
        PreviewPane* pane = window->Preview();
        return pane && pane->HasBitmap() && std::abs(pane->BitmapSize().width() - 595) <= 1 &&
               pane->BitmapSize().height() == 842;
    }
};

// Generous limits: the first conversion starts an office, slowly on a loaded machine.
constexpr auto kOfficeTime = 600s;

TEST_F(OfficePreviewTest, PageAppearsWhenReadyWhoeverQueuedTheConversion)
{
    // Queued by the attach: selected while it converts.
    const HTREEITEM docx = Attach("Характеристика.docx", 1002);
    ASSERT_NE(docx, nullptr);
    const std::wstring docPath = PathToWide(folder / "Характеристика.docx");
    ASSERT_TRUE(COMMFC_RasterPending(docPath)) << "converted before it could be selected";
    Click(docx);
    // While it converts, the pane is empty.
    if (COMMFC_RasterPending(docPath))
        EXPECT_FALSE(window->Preview()->HasBitmap());
    SaveArtifact(window->grab().toImage(), "preview-word-converting.png");
    ASSERT_TRUE(WaitWithEvents([this] { return ShowsWordPage(); }, kOfficeTime)) << NewLog();
    SaveArtifact(window->grab().toImage(), "preview-word-ready.png");

    // Queued by an earlier click: the user went to a section and came back while it converts.
    const HTREEITEM doc = Attach("Письмо.docx", 1003);
    ASSERT_TRUE(PoolIdle());
    fs::remove_all(folder / ".cache");
    Click(docA);
    ASSERT_TRUE(Shows(Page::A, kOfficeTime));
    // A warm office may be done before the user is back: the page shows either way.
    Click(doc);
    Click(sectionItem);
    Click(doc);
    ASSERT_TRUE(WaitWithEvents([this] { return ShowsWordPage(); }, kOfficeTime)) << NewLog();
}

}   // namespace office
