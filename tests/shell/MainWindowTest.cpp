// The main window: its children and their layout, the splitters, the minimum size, the
// toolbar, menus and accelerators, the status bar, the control state, the window services
// from other threads, the conversion and new-version notifications, and its screenshots.
#include "MainWindowTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <QDialog>

#include "dossierui/DialogHelpers.h"
#include "previewui/PreviewPane.h"
#include "shell/AboutDialog.h"
#include "shell/MainCommands.h"
#include "shell/MainStatusBar.h"
#include "shell/MainWindowServices.h"
#include "shell/RecentProjectsMenu.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;

namespace {

// Adds two recorders to the shared fixture: the ids handed to the main command handler and the
// object names of dialogs run through the dialog hook. A test installs them with RecordCommands or
// RecordDialogs, usually before opening the window, and then compares whole sequences.
class MainWindowTest : public MainWindowFixture {
protected:
    // The commands the window hands on, in order.
    void RecordCommands()
    {
        // The handler reports every id as handled and appends it in arrival order, so expectations
        // check both which commands came and their order.
        SetMainCommandHandler([this](int id) {
            commands.push_back(id);
            return true;
        });
    }
    // The dialogs that were run (their object names), each closed at once.
    void RecordDialogs()
    {
        // Each dialog is rejected at once, so a modal run returns straight away instead of
        // blocking the test; only the dialog's object name is kept.
        SetDialogHook([this](QDialog* d) {
            dialogsRun.push_back(d->objectName());
            d->reject();
        });
    }
    void TearDown() override
    {
        // The installed hook captures this fixture, so it is cleared before the base teardown;
        // that way nothing run afterwards reaches members that are gone.
        SetDialogHook({});
        MainWindowFixture::TearDown();
    }
    // Ids in the order the handler received them; empty until RecordCommands is called and
    // something is dispatched.
    std::vector<int> commands;
    // Object names of dialogs the hook saw, in run order; compared against ControlName of the
    // expected dialog id.
    std::vector<QString> dialogsRun;
};

// ---- Minimum size ----

struct DpiCase {
    // Display DPI handed to MinimumWindowSize.
    int dpi;
    // Minimum window size expected for that DPI.
    QSize size;
};

class MinimumSizeTable : public ::testing::TestWithParam<DpiCase> {};

// Each row is checked on its own, so a wrong band edge shows up under the name of the DPI that
// fails.
TEST_P(MinimumSizeTable, FollowsTheDisplayDpi) { EXPECT_EQ(MinimumWindowSize(GetParam().dpi), GetParam().size); }

// The rows probe both ends of each band: 0, 96 and 119 share one size; 120 to 143, 144 to 215, and
// 216 upward each share another. 0 sits in the first band with 96.
INSTANTIATE_TEST_SUITE_P(Dpi, MinimumSizeTable,
                         ::testing::Values(DpiCase{0, {1280, 820}}, DpiCase{96, {1280, 820}}, DpiCase{119, {1280, 820}},
                                           // 120 DPI asks for less than 96 DPI does.
                                           DpiCase{120, {1260, 734}}, DpiCase{143, {1260, 734}},
                                           DpiCase{144, {1390, 883}}, DpiCase{215, {1390, 883}},
                                           DpiCase{216, {1500, 1000}}, DpiCase{300, {1500, 1000}}),
                         [](const ::testing::TestParamInfo<DpiCase>& info) {
                             // Names such as "dpi120" keep the generated test names unique and
                             // valid, since each DPI appears only once in the table.
                             return "dpi" + std::to_string(info.param.dpi);
                         });

TEST_F(MainWindowTest, WindowCannotBeMadeSmallerThanItsMinimum)
{
    // The window is shown so that its minimum size and resize limits apply as they would on
    // screen.
    OpenShown();
    const QSize minimum = MinimumWindowSize(window->Dpi());
    EXPECT_EQ(window->minimumSize(), minimum);
    // 400x300 is below every minimum in the table, so Qt clamps the request to minimumSize and the
    // size comes out equal to the minimum.
    window->resize(400, 300);
    EXPECT_EQ(window->size(), minimum);
}

// ---- Layout ----

TEST_F(MainWindowTest, PanesStatusChildrenAndToolbarControlsArePlaced)
{
    OpenShown();
    window->resize(1600, 1000);
    // The predicate is never true, so this only pumps events for 50 ms; the resize and the layout
    // it triggers are processed before geometry is read.
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
    const int w = window->ClientArea()->width();
    const int h = window->ClientArea()->height();
    EXPECT_EQ(w, 1600);
    // With w = 1600 the row reads: submissions 0..300, a 4-pixel gap, the dossier at 304 with
    // width 1600-708 = 892 (ending at 1196), another 4-pixel gap, and the preview at 1200 with
    // width 400.
    EXPECT_EQ(window->SubmissionsPane()->geometry(), QRect(0, 0, 300, h));
    EXPECT_EQ(window->DossierPane()->geometry(), QRect(304, 0, w - 708, h));
    ASSERT_NE(window->Preview(), nullptr);
    EXPECT_EQ(window->Preview()->geometry(), QRect(w - 400, 0, 400, h));
    // _previewX is the preview pane's left edge, which the preview splitter moves; it must match
    // the pane's x.
    EXPECT_EQ(_previewX, w - 400);
    // The trees fill their panes inside the panes' edges.
    EXPECT_EQ(window->DossierTree()->widget()->geometry(), window->DossierPane()->contentsRect());
    EXPECT_EQ(window->SubmissionsTree()->widget()->geometry(), window->SubmissionsPane()->contentsRect());

    // Status children sit 2 pixels below the top and are 4 shorter than the bar. At w = 1600 the
    // progress bar spans 650..1479 and the break button spans 1485..1585, leaving 6 pixels between
    // them and 15 at the right.
    const int sh = window->StatusHeight();
    EXPECT_EQ(window->Status()->height(), sh);
    EXPECT_EQ(window->ProgressBar()->geometry(), QRect(650, 2, w - 771, sh - 4));
    EXPECT_EQ(window->BreakButton()->geometry(), QRect(w - 115, 2, 100, sh - 4));
    // Both stay hidden until a job shows progress.
    EXPECT_TRUE(window->ProgressBar()->isHidden());
    EXPECT_TRUE(window->BreakButton()->isHidden());
    EXPECT_EQ(window->BreakButton()->text(), QStringLiteral("Прервать"));

    // The controls stand right of the last button, inside the toolbar.
    QWidget* settingsButton = window->Toolbar()->widgetForAction(window->ToolbarAction(IDM_SETTINGS));
    ASSERT_NE(settingsButton, nullptr);
    const int r = settingsButton->geometry().x() + settingsButton->geometry().width();
    EXPECT_EQ(window->CheckBox(IDC_SHOW_LINES)->geometry(), QRect(r + 24, 4, 185, 24));
    EXPECT_EQ(window->CheckBox(IDC_COLORED)->geometry(), QRect(r + 24, 30, 185, 24));
    EXPECT_EQ(window->FilterBox()->geometry(), QRect(r + 224, 24, 200, 32));
    EXPECT_EQ(window->CheckBox(IDC_SHOW_PREVIEW)->geometry(), QRect(r + 24, 56, 195, 24));
    // Containment in the toolbar's rect means the extra controls are not clipped by the toolbar's
    // height or width.
    EXPECT_TRUE(window->Toolbar()->rect().contains(window->CheckBox(IDC_SHOW_PREVIEW)->geometry()));
    EXPECT_TRUE(window->Toolbar()->rect().contains(window->FilterBox()->geometry()));
    // A button hidden here would mean the toolbar moved it into its overflow, so every action's
    // widget must be visible.
    for (QAction* a : window->Toolbar()->actions())
        EXPECT_TRUE(window->Toolbar()->widgetForAction(a)->isVisible()) << W(a->text());
}

TEST_F(MainWindowTest, WithPreviewsOffTheDossierReachesTheEdgeUntilTheyAreSwitchedOn)
{
    // The setting is saved before the window opens, because the window reads it while it is being
    // built.
    Persistent_SaveValue(L"ShowPreview", 0);
    OpenShown();
    window->resize(1500, 900);
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
    const int w = window->ClientArea()->width();
    const int h = window->ClientArea()->height();
    EXPECT_FALSE(_ShowPreview);
    EXPECT_FALSE(window->CheckBox(IDC_SHOW_PREVIEW)->isChecked());
    // With previews off no preview pane is created, and the dossier pane runs from 304 to the
    // right edge.
    EXPECT_EQ(window->Preview(), nullptr);
    EXPECT_EQ(window->DossierPane()->geometry(), QRect(304, 0, w - 304, h));

    // The next layout makes the pane where it belongs.
    _ShowPreview = true;
    // Relayout alone creates the missing preview pane and shrinks the dossier back to w-708, so no
    // restart or command is needed.
    window->Relayout();
    ASSERT_NE(window->Preview(), nullptr);
    EXPECT_TRUE(window->Preview()->isVisible());
    EXPECT_EQ(window->Preview()->geometry(), QRect(w - 400, 0, 400, h));
    EXPECT_EQ(window->DossierPane()->geometry(), QRect(304, 0, w - 708, h));
}

// ---- Splitters ----

class SplitterTest : public MainWindowTest {
protected:
    // Every splitter test starts from the same 1600x1000 window: the left gap covers 300..304 and
    // the preview gap 1196..1200.
    void SetUp() override
    {
        MainWindowTest::SetUp();
        OpenShown();
        window->resize(1600, 1000);
        WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
        area = window->ClientArea();
    }
    // A press carries LeftButton both as the changed button and among the held buttons; a drag
    // move has no changed button but still holds LeftButton.
    void Press(int x) { SendMouse(area, QEvent::MouseButtonPress, x, Qt::LeftButton, Qt::LeftButton); }
    void Drag(int x) { SendMouse(area, QEvent::MouseMove, x, Qt::NoButton, Qt::LeftButton); }
    void Release(int x)
    {
        SendMouse(area, QEvent::MouseButtonRelease, x, Qt::LeftButton, Qt::NoButton);
        // The release relays the panes out; pumping events lets the new geometry land before it is
        // checked.
        WaitWithEvents([] { return false; }, std::chrono::milliseconds(30));
    }
    QWidget* area = nullptr;
};

TEST_F(SplitterTest, LeftSplitterFollowsTheMouseWithinItsLimits)
{
    // 301 lies inside the left gap, so the press starts a drag.
    Press(301);
    ASSERT_TRUE(window->DraggingSplitter());
    Drag(420);
    // While dragging, a 16-pixel bar is drawn centred on the mouse: 420-8 = 412.
    EXPECT_EQ(window->SplitterBar(), QRect(412, 0, 16, area->height()));
    // A move that would make the submissions pane narrower than 150 is dropped, and the last
    // accepted width stays.
    Drag(149);   // left of 150: ignored
    EXPECT_EQ(window->LeftWidth(), 420);
    Drag(701);   // 1200 - 701 < 500 from the preview splitter: stops
    EXPECT_EQ(window->LeftWidth(), 420);
    // At 700 the distance to the preview splitter at 1200 is exactly 500, which is allowed.
    Drag(700);
    EXPECT_EQ(window->LeftWidth(), 700);
    Release(700);
    EXPECT_FALSE(window->DraggingSplitter());
    EXPECT_TRUE(window->SplitterBar().isNull());
    EXPECT_EQ(window->SubmissionsPane()->width(), 700);
    EXPECT_EQ(window->DossierPane()->x(), 704);
    // After the release: 1600 - 700 - 4 - 4 - 400 = 492 for the dossier.
    EXPECT_EQ(window->DossierPane()->width(), 1600 - 700 - 4 - 4 - 400);
}

TEST_F(SplitterTest, WithoutPreviewsTheLeftSplitterStopsAt500)
{
    // With previews off the left splitter has no preview splitter to keep away from, so a fixed
    // 500 limit applies instead.
    _ShowPreview = false;
    window->Relayout();
    Press(300);
    Drag(480);
    Drag(520);   // beyond 500 without previews: ignored, the last accepted place stays
    EXPECT_EQ(window->LeftWidth(), 480);
    // Releasing at a refused place keeps the last accepted width (480), not the release position.
    Release(520);
    EXPECT_EQ(window->SubmissionsPane()->width(), 480);
    // Without a preview pane the dossier reaches the last pixel column of the area.
    EXPECT_EQ(window->DossierPane()->geometry().right(), area->width() - 1);
}

TEST_F(SplitterTest, PreviewSplitterKeepsThePaneAtLeast100WideAnd500FromTheLeft)
{
    // 1202 lies just right of the gap that ends at 1200, yet the press still takes the preview
    // splitter.
    Press(1202);
    ASSERT_TRUE(window->DraggingSplitter());
    // 1600-1550 = 50 would leave the pane narrower than 100, so the move is dropped.
    Drag(1550);   // 50 left for the pane: stops
    EXPECT_EQ(_previewX, 1200);
    // 799-300 = 499 is under the 500 kept from the left splitter, so this move is dropped too.
    Drag(799);   // 499 from the left splitter: stops
    EXPECT_EQ(_previewX, 1200);
    Drag(1450);
    EXPECT_EQ(_previewX, 1450);
    // 1600-1450 = 150.
    EXPECT_EQ(window->PreviewWidth(), 150);
    Release(1450);
    EXPECT_EQ(window->Preview()->geometry(), QRect(1450, 0, 150, area->height()));
    // 1450 - 4 - 304 = 1142: the dossier is the span between the two gaps.
    EXPECT_EQ(window->DossierPane()->width(), 1450 - 4 - 304);
}

TEST_F(SplitterTest, PressAwayFromBothSplittersDragsNothingButTheReleaseLaysOut)
{
    // The pane is put somewhere wrong on purpose, to show that a release lays everything out again
    // even when no drag took place.
    window->SubmissionsPane()->setGeometry(5, 5, 10, 10);
    // 900 is inside the dossier pane, far from both gaps, so no drag starts and the following move
    // changes nothing.
    Press(900);
    EXPECT_FALSE(window->DraggingSplitter());
    Drag(600);
    EXPECT_EQ(window->LeftWidth(), 300);
    Release(600);
    EXPECT_EQ(window->SubmissionsPane()->geometry(), QRect(0, 0, 300, area->height()));
}

TEST_F(SplitterTest, SizingCursorShowsNearASplitterOnly)
{
    // 301 is in the left gap and 1198 in the preview gap; both show the horizontal sizing cursor,
    // while 900, away from both, shows the plain arrow.
    SendMouse(area, QEvent::MouseMove, 301, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(area->cursor().shape(), Qt::SplitHCursor);
    SendMouse(area, QEvent::MouseMove, 1198, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(area->cursor().shape(), Qt::SplitHCursor);
    SendMouse(area, QEvent::MouseMove, 900, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(area->cursor().shape(), Qt::ArrowCursor);
}

// A drag in a wide window, then a narrower one (or previews switched on): every pane keeps a
// width, none lies over another, and both splitters can still be grabbed in their gaps.
struct NarrowCase {
    // Names the row in test names and in the screenshot file name.
    const char* name;
    bool previews;
    int wideWidth;
    // leftTo is an absolute x in the wide window.
    int leftTo;      // where the left splitter is dragged (0: not dragged)
    int previewTo;   // where the preview splitter is dragged (0: not dragged)
    int narrowWidth;
    bool previewsOnAfter;   // previews switched on in the narrow window
    int left;               // expected widths afterwards
    int preview;
};
// Lets gtest print a row by its name instead of dumping the struct's bytes.
void PrintTo(const NarrowCase& c, std::ostream* os) { *os << c.name; }

class NarrowAfterDragTable : public MainWindowTest, public ::testing::WithParamInterface<NarrowCase> {};

// Each row drags in a wide window, narrows the window (optionally switching previews on
// afterwards), and then checks the widths, the lack of overlap, and that both gaps still take a
// press.
TEST_P(NarrowAfterDragTable, EveryPaneStaysAndBothSplittersCanBeGrabbed)
{
    const NarrowCase& c = GetParam();
    // The preview setting is written before OpenShown because the window reads it while opening.
    Persistent_SaveValue(L"ShowPreview", c.previews ? 1 : 0);
    OpenShown();
    // The program's own commands are installed so that clicking the preview check box really
    // switches previews and lays the window out again.
    InstallMainCommands(window);
    ASSERT_EQ(_ShowPreview, c.previews);
    QWidget* area = window->ClientArea();
    auto settle = [] { WaitWithEvents([] { return false; }, std::chrono::milliseconds(40)); };
    auto drag = [&](int from, int to) {
        // from is the left edge of a gap, so from+1 lands inside it and the press takes the
        // splitter.
        SendMouse(area, QEvent::MouseButtonPress, from + 1, Qt::LeftButton, Qt::LeftButton);
        ASSERT_TRUE(window->DraggingSplitter()) << from;
        SendMouse(area, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
        SendMouse(area, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
        settle();
    };
    window->resize(c.wideWidth, 1000);
    settle();
    ASSERT_EQ(area->width(), c.wideWidth);
    if (c.leftTo) {
        drag(window->LeftWidth(), c.leftTo);
        ASSERT_EQ(window->LeftWidth(), c.leftTo);
    }
    if (c.previewTo) {
        // _previewX is the preview pane's left edge, so the press lands one pixel into the pane, a
        // spot that still takes the splitter.
        drag(_previewX, c.previewTo);
        ASSERT_EQ(_previewX, c.previewTo);
    }
    window->resize(c.narrowWidth, 1000);
    settle();
    ASSERT_EQ(area->width(), c.narrowWidth);
    if (c.previewsOnAfter) {
        QTest::mouseClick(window->CheckBox(IDC_SHOW_PREVIEW), Qt::LeftButton);
        settle();
        ASSERT_TRUE(_ShowPreview);
    }

    // The rows fix the rule that the splitters stay at least 500 apart. LeftDragged narrows to
    // 1600 with the preview at 400, so left becomes 1600-400-500 = 700. PreviewDragged: left
    // reaches its 150 floor first, then the preview gives way: 1600-150-500 = 950.
    EXPECT_EQ(window->LeftWidth(), c.left);
    EXPECT_EQ(window->SubmissionsPane()->geometry(), QRect(0, 0, c.left, area->height()));
    const QRect dossier = window->DossierPane()->geometry();
    EXPECT_EQ(dossier.x(), c.left + 4);
    if (_ShowPreview) {
        EXPECT_EQ(window->PreviewWidth(), c.preview);
        ASSERT_NE(window->Preview(), nullptr);
        EXPECT_EQ(window->Preview()->geometry(), QRect(c.narrowWidth - c.preview, 0, c.preview, area->height()));
        // The dossier's last column plus one, plus the 4-pixel gap, must equal the preview's left
        // edge; the two panes never overlap.
        EXPECT_EQ(dossier.right() + 1 + 4, _previewX);
    } else {
        EXPECT_EQ(dossier.right(), c.narrowWidth - 1);
    }
    // The dossier's width is the splitter span less two 4-pixel gaps, so a span of at least
    // kMinDossierSpan yields at least kMinDossierSpan - 8.
    EXPECT_GE(dossier.width(), kMinDossierSpan - 8);

    // Nothing covers the gaps: a press there reaches the window's own area and takes the splitter.
    std::vector<int> gaps{window->LeftWidth()};
    if (_ShowPreview)
        gaps.push_back(_previewX - 4);
    for (int gap : gaps) {
        // No child widget may cover the gap; otherwise the press would go to that child and the
        // splitter could not be grabbed.
        EXPECT_EQ(area->childAt(gap + 1, 40), nullptr) << gap;
        SendMouse(area, QEvent::MouseButtonPress, gap + 1, Qt::LeftButton, Qt::LeftButton);
        EXPECT_TRUE(window->DraggingSplitter()) << gap;
        SendMouse(area, QEvent::MouseButtonRelease, gap + 1, Qt::LeftButton, Qt::NoButton);
        settle();
    }
    // One screenshot per row, named after it, for a visual check of the narrowed layout.
    SaveArtifact(window->grab().toImage(), QStringLiteral("main-window-narrow-after-drag-%1.png").arg(c.name));
}

INSTANTIATE_TEST_SUITE_P(Layouts, NarrowAfterDragTable,
                         ::testing::Values(
                             // The submissions pane gives way first...
                             NarrowCase{"LeftDragged", true, 2400, 1500, 0, 1600, false, 700, 400},
                             // ...then the preview pane.
                             NarrowCase{"PreviewDragged", true, 2400, 0, 900, 1600, false, 150, 950},
                             NarrowCase{"BothDragged", true, 2400, 1000, 1600, 1300, false, 150, 650},
                             // Room enough: the dragged widths stay.
                             NarrowCase{"RoomEnough", true, 2400, 600, 1800, 1700, false, 600, 600},
                             // Without previews the left splitter stays within 500 anyway.
                             NarrowCase{"NoPreviews", false, 2000, 480, 0, 1300, false, 480, 0},
                             // Previews switched on in a narrow window after a drag without them.
                             NarrowCase{"PreviewsOnLater", false, 1600, 480, 0, 1300, true, 400, 400}),
                         [](const ::testing::TestParamInfo<NarrowCase>& info) { return std::string(info.param.name); });

// ---- Toolbar, menus, accelerators ----

TEST_F(MainWindowTest, ToolbarButtonsInOrderWithImagesTextsAndTooltips)
{
    // Open builds the window without showing it; only actions and their properties are read here.
    Open();
    struct Button {
        int id;
        const char* text;
        const char* tooltip;
    };
    // An id of 0 marks a separator; the list starts with one, and its eleven entries must match
    // the toolbar's actions one for one, separators included.
    const std::vector<Button> expected = {
        {0, nullptr, nullptr},
        {IDM_NEW_PROJECT, "Новый Проект", "Новый проект регистрационного досье"},
        {IDM_LOAD_PROJECT, "Загрузить Проект", "Загрузить проект регистрационного досье"},
        {IDM_SAVE_PROJECT, "Сохранить Проект", "Сохранить проект регистрационного досье"},
        {0, nullptr, nullptr},
        {ID_DOC_CHECK, "Проверить Досье", "Проверить правильность структуры данных в досье"},
        {IDM_IMPORT_XML, "Импортировать XML", "Импортировать данные регистрационного досье из XML файла"},
        {0, nullptr, nullptr},
        {IDM_EXPORT_XML, "Экспортировать XML", "Экспортировать данные регистрационного досье в XML файл"},
        {0, nullptr, nullptr},
        {IDM_SETTINGS, "Настройки", "Дополнительные настройки "},
    };
    const QList<QAction*> actions = window->Toolbar()->actions();
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        QAction* a = actions[static_cast<qsizetype>(i)];
        if (expected[i].id == 0) {
            EXPECT_TRUE(a->isSeparator()) << i;
            continue;
        }
        EXPECT_EQ(a->data().toInt(), expected[i].id);
        EXPECT_EQ(W(a->text()), Utf8ToWide(expected[i].text));
        EXPECT_EQ(W(a->toolTip()), Utf8ToWide(expected[i].tooltip));
        // Asking for a 48x48 pixmap and getting that size back shows the icon has an image at the
        // toolbar's icon size.
        EXPECT_EQ(a->icon().pixmap(48, 48).size(), QSize(48, 48));
    }
    EXPECT_EQ(window->Toolbar()->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    EXPECT_EQ(window->Toolbar()->iconSize(), QSize(48, 48));
}

TEST_F(MainWindowTest, ToolbarControlsShowTheStoredSettingsAndPassTheirCommandsOn)
{
    // The four settings are stored before opening, since the controls take their initial state
    // from them while the window is built.
    Persistent_SaveValue(L"Show Lines", 0);
    Persistent_SaveValue(L"Colored", 1);
    Persistent_SaveValue(L"Filter Items", 2);
    Persistent_SaveValue(L"ShowPreview", 0);
    RecordCommands();
    OpenShown();
    QCheckBox* lines = window->CheckBox(IDC_SHOW_LINES);
    QCheckBox* colored = window->CheckBox(IDC_COLORED);
    QCheckBox* preview = window->CheckBox(IDC_SHOW_PREVIEW);
    QComboBox* filter = window->FilterBox();
    EXPECT_EQ(W(lines->text()), L"Показывать линии");
    EXPECT_EQ(W(colored->text()), L"Выделение цветом");
    EXPECT_EQ(W(preview->text()), L"Показывать превью");
    EXPECT_FALSE(lines->isChecked());
    EXPECT_TRUE(colored->isChecked());
    EXPECT_FALSE(preview->isChecked());
    EXPECT_EQ(_ShowLines, 0);
    EXPECT_EQ(_Colored, 1);
    EXPECT_EQ(_FilterItems, 2);
    EXPECT_TRUE(filter->isEditable());
    ASSERT_EQ(filter->count(), 3);
    EXPECT_EQ(W(filter->itemText(0)), L"Показывать всё");
    EXPECT_EQ(W(filter->itemText(1)), L"Только пустые");
    EXPECT_EQ(W(filter->itemText(2)), L"Только с документами");
    EXPECT_EQ(filter->currentIndex(), 2);
    // The tooltips are searched with find, so they may hold more text than the part given here.
    EXPECT_NE(W(lines->toolTip()).find(L"Показывать соединительные линии для узлов дерева"), std::wstring::npos);
    EXPECT_NE(W(colored->toolTip()).find(L"Выделять разными цветами важные пункты в дереве пректа"),
              std::wstring::npos);
    EXPECT_NE(W(filter->toolTip()).find(L"Показывать или не показывать узлы дерева с указаным условием"),
              std::wstring::npos);
    EXPECT_NE(W(preview->toolTip()).find(L"Показывать превью документов"), std::wstring::npos);

    // Real clicks toggle the boxes, and each toggle hands its control id to the command handler.
    QTest::mouseClick(lines, Qt::LeftButton);
    QTest::mouseClick(colored, Qt::LeftButton);
    QTest::mouseClick(preview, Qt::LeftButton);
    // Qt emits activated only for a user's choice, not for setCurrentIndex; this change must add
    // no command, which the four-entry expectation confirms.
    filter->setCurrentIndex(0);   // a change made by the program is not a user's choice
    // Emitting activated by hand stands for the user picking an item, and it produces
    // IDC_FILTER_ITEMS.
    emit filter->activated(1);
    EXPECT_EQ(commands, (std::vector<int>{IDC_SHOW_LINES, IDC_COLORED, IDC_SHOW_PREVIEW, IDC_FILTER_ITEMS}));
}

TEST_F(MainWindowTest, StoredFilterOutsideTheListLeavesTheBoxEmpty)
{
    // 7 lies outside the three items (indices 0..2).
    Persistent_SaveValue(L"Filter Items", 7);
    Open();
    // The out-of-range value leaves no item selected (-1), and the editable box shows no text.
    EXPECT_EQ(window->FilterBox()->currentIndex(), -1);
    EXPECT_TRUE(window->FilterBox()->currentText().isEmpty());
}

TEST_F(MainWindowTest, MenusCarryTheirTextsAndIds)
{
    RecordCommands();
    Open();
    struct Item {
        int id;
        const wchar_t* text;
    };
    // Each top menu is paired with its items in order; the item texts include their & accelerator
    // markers and are compared as they stand.
    const std::vector<std::pair<const wchar_t*, std::vector<Item>>> expected = {
        {L"&Файл",
         {{IDM_NEW_PROJECT, L"Новый проект"},
          {IDM_LOAD_PROJECT, L"&Загрузить проект"},
          {IDM_RECENTLY, L"Недавние проекты"},
          {IDM_SAVE_PROJECT, L"&Сохранить проект"},
          {IDM_SAVE_PROJECT_AS, L"Сохранить &как..."},
          {IDM_IMPORT_XML, L"Импорт из XML"},
          {IDM_EXPORT_XML, L"&Экспорт в XML"},
          {IDM_EXIT, L"Вы&ход"}}},
        {L"&Досье",
         {{IDM_DOSSIER_PROPERTIES, L"&Свойства регистрационного досье"},
          {IDM_SUBSTANCES, L"&Фармацевтические субстанции"},
          {IDM_SOLVENTS, L"&Растворители"},
          {ID_DOC_CHECK, L"&Проверить досье"}}},
        {L"По&следовательности",
         {{IDM_SUBMISSIONS, L"&Подачи"},
          {IDM_NEW_SUBMISSION, L"&Новая подача"},
          {IDM_CLOSE_SUBMISSION, L"&Закрыть подачу"}}},
        {L"&Программа", {{IDM_SETTINGS, L"&Настройки..."}, {IDM_ABOUT, L"&О программе..."}}},
    };
    const QList<QAction*> top = window->menuBar()->actions();
    ASSERT_EQ(top.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t m = 0; m < expected.size(); ++m) {
        EXPECT_EQ(W(top[static_cast<qsizetype>(m)]->text()), expected[m].first);
        const QList<QAction*> items = top[static_cast<qsizetype>(m)]->menu()->actions();
        ASSERT_EQ(items.size(), static_cast<qsizetype>(expected[m].second.size())) << m;
        for (qsizetype i = 0; i < items.size(); ++i) {
            const Item& want = expected[m].second[static_cast<std::size_t>(i)];
            EXPECT_EQ(W(items[i]->text()), want.text);
            // The recent-projects entry opens a submenu, so its id is not checked through data or
            // MenuAction.
            if (want.id == IDM_RECENTLY)
                continue;
            EXPECT_EQ(items[i]->data().toInt(), want.id);
            EXPECT_EQ(window->MenuAction(want.id), items[i]);
        }
    }
    // Every item hands its own id on; "Вы&ход" and "&О программе..." are the window's own.
    RecordDialogs();
    for (int id : {IDM_NEW_PROJECT, IDM_LOAD_PROJECT, ID_DOC_CHECK, IDM_SETTINGS, IDM_ABOUT}) {
        // Items may be grey with no project open (ID_DOC_CHECK is), and a disabled QAction ignores
        // trigger(), so each one is enabled first.
        window->MenuAction(id)->setEnabled(true);
        window->MenuAction(id)->trigger();
    }
    // IDM_ABOUT is missing from the handler's list because the window runs the About dialog
    // itself; Exit is left untriggered.
    EXPECT_EQ(commands, (std::vector<int>{IDM_NEW_PROJECT, IDM_LOAD_PROJECT, ID_DOC_CHECK, IDM_SETTINGS}));
    EXPECT_EQ(dialogsRun, std::vector<QString>{ControlName(IDD_ABOUT)});
}

// Alt+"/" and Alt+"?" open About whichever control of the window has the focus (a tree item,
// as a rule), and do nothing while a dialog is in front.
TEST_F(MainWindowTest, AcceleratorsActWhereverTheFocusIsInTheWindow)
{
    RecordDialogs();
    // The window opens with its real commands wired in, and a project is written so that the
    // dossier tree holds a document item to focus.
    OpenWired();
    WriteProject();
    QTreeWidget* tree = window->DossierTree()->widget();
    const HTREEITEM document = TreeView_FindFileName(window->DossierTree(), nullptr, "doc.pdf");
    ASSERT_NE(document, nullptr);
    tree->setCurrentItem(window->DossierTree()->ToQt(document));
    // Focus arrives through the window system, so the lambda activates the window, sets the focus,
    // and waits up to five seconds until the widget really has it.
    auto focus = [this](QWidget* target) {
        window->activateWindow();
        target->setFocus();
        return WaitWithEvents([target] { return target->hasFocus(); }, std::chrono::seconds(5));
    };
    const struct {
        const char* name;
        QWidget* widget;
    } targets[] = {
        {"a dossier item", tree},
        {"the submissions tree", window->SubmissionsTree()->widget()},
        {"the filter box", window->FilterBox()},
        {"the window's own area", window->ClientArea()},
    };
    // Every focus target and both keys must run About exactly once; dialogsRun is cleared before
    // each press.
    for (const auto& target : targets) {
        SCOPED_TRACE(target.name);
        for (Qt::Key key : {Qt::Key_Slash, Qt::Key_Question}) {
            dialogsRun.clear();
            ASSERT_TRUE(focus(target.widget));
            // The key goes where the window system sends it: to the control with the focus.
            QTest::keyClick(QApplication::focusWidget(), key, Qt::AltModifier);
            EXPECT_EQ(dialogsRun, std::vector<QString>{ControlName(IDD_ABOUT)})
                << QKeySequence(key).toString().toStdString();
        }
    }

    // With a modal dialog in front (About itself), the keys open nothing more: neither where the
    // dialog's focus is nor at the tree item behind it.
    dialogsRun.clear();
    bool pressed = false;
    // The hook sends the keys only on the first dialog it sees, and the pressed flag stops any
    // nested run from pressing again. Every run is recorded, so a key that opened another About
    // would add a second entry.
    SetDialogHook([&](QDialog* d) {
        dialogsRun.push_back(d->objectName());
        if (!pressed) {
            pressed = true;
            d->activateWindow();
            // The keys are sent only once the dialog is the active window; otherwise they might
            // reach the main window and prove nothing about the modal case.
            if (WaitWithEvents([d] { return QApplication::activeWindow() == d; }, std::chrono::seconds(5))) {
                for (Qt::Key key : {Qt::Key_Slash, Qt::Key_Question}) {
                    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d, key,
                                    Qt::AltModifier);
                    // The tree behind the modal dialog also gets the keys; it must not open a
                    // second About.
                    QTest::keyClick(tree, key, Qt::AltModifier);
                }
            } else {
                ADD_FAILURE() << "the dialog never came to the front";
            }
        }
        // Rejecting the dialog ends its modal run, which returns control to the keyClick that
        // opened it.
        d->reject();
    });
    ASSERT_TRUE(focus(tree));
    QTest::keyClick(tree, Qt::Key_Slash, Qt::AltModifier);
    EXPECT_TRUE(pressed);
    // Exactly one entry: the About opened from the tree, and nothing from the keys pressed while
    // it was in front.
    EXPECT_EQ(dialogsRun, std::vector<QString>{ControlName(IDD_ABOUT)});
}

// While a job runs the About item is grey, and so are its keys.
TEST_F(MainWindowTest, AcceleratorsFollowTheStateOfTheirMenuItem)
{
    RecordDialogs();
    OpenShown();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.data()));
    QWidget* area = window->ClientArea();
    // Each key with the window's own area holding the focus (a closed dialog gives it back elsewhere).
    auto pressBoth = [this, area] {
        for (Qt::Key key : {Qt::Key_Question, Qt::Key_Slash}) {
            window->activateWindow();
            area->setFocus();
            ASSERT_TRUE(WaitWithEvents([area] { return area->hasFocus(); }, std::chrono::seconds(5)));
            QTest::keyClick(area, key, Qt::AltModifier);
        }
    };

    std::atomic<bool> release{false};
    // The job turns the controls off and then spins, sleeping 5 ms at a time, until release is
    // set, so the window stays in its job state for as long as the checks need.
    ASSERT_TRUE(StartBackgroundJob("test job\n", [&] {
        EnableControls(false);
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EnableControls(true);
    }));
    // EnableControls from the job thread reaches the widgets only through the event loop, so the
    // code waits until the About item actually turns grey.
    ASSERT_TRUE(WaitWithEvents([this] { return !window->MenuAction(IDM_ABOUT)->isEnabled(); }));
    pressBoth();
    EXPECT_TRUE(dialogsRun.empty()) << "a key opened About while its item was grey";
    // Nor does the command itself run while the job has the window.
    window->Command(IDM_ABOUT);
    EXPECT_TRUE(dialogsRun.empty());

    // Setting release lets the job turn the controls back on and finish; _background_thread_active
    // drops once it is done.
    release = true;
    ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active; }));
    ASSERT_TRUE(window->MenuAction(IDM_ABOUT)->isEnabled());
    pressBoth();
    // Two entries, one for each key, now that the item is enabled again.
    EXPECT_EQ(dialogsRun, (std::vector<QString>{ControlName(IDD_ABOUT), ControlName(IDD_ABOUT)}));

    // Grey without a job (as while a new project is set up): the keys follow the item all the same.
    dialogsRun.clear();
    // Turning controls off without any job shows that the keys follow the menu item itself, not
    // whether a job is running.
    window->EnableControlsNow(false);
    pressBoth();
    EXPECT_TRUE(dialogsRun.empty());
}

// ---- Status bar ----

TEST_F(MainWindowTest, StatusBarHasSixPartsWithTheirFirstTexts)
{
    OpenShown();
    MainStatusBar* status = window->Status();
    // The last part runs to the bar's full width, so its right edge is taken from the widget.
    const int right = status->width();
    const std::vector<std::pair<int, int>> edges = {{0, 100},   {100, 170}, {170, 230},
                                                    {230, 300}, {300, 450}, {450, right}};
    for (int i = 0; i < kStatusPartCount; ++i) {
        EXPECT_EQ(status->PartRect(i).left(), edges[static_cast<std::size_t>(i)].first) << i;
        // QRect::right() is left + width - 1, hence the +1 to compare with the exclusive edge.
        EXPECT_EQ(status->PartRect(i).right() + 1, edges[static_cast<std::size_t>(i)].second) << i;
    }
    EXPECT_EQ(W(status->PartText(SB_PART_FILES_LABEL)), L"\tФайлов:");
    EXPECT_EQ(W(status->PartText(SB_PART_FILES)), L"0");
    EXPECT_EQ(W(status->PartText(SB_PART_CODE_LABEL)), L"\tКод:");
    EXPECT_EQ(W(status->PartText(SB_PART_CODE)), L"");
    EXPECT_EQ(W(status->PartText(SB_PART_STATE)), L"Нет проекта");
    EXPECT_EQ(W(status->PartText(SB_PART_OPERATION)), L"");
    // -1 is the value held while no project is open.
    EXPECT_EQ(_ProjectSaved, -1);

    // ShowFilesCount reads _NFiles, so setting it first and calling the function updates the files
    // part.
    _NFiles = 1234;
    ShowFilesCount();
    EXPECT_EQ(W(status->PartText(SB_PART_FILES)), L"1234");
}

// ---- Control state ----

struct ControlCase {
    const char* name;
    // Run after Open to put the program's globals into the case's state.
    std::function<void()> state;   // the program's state before the call
    bool enable;
    // The sets list only ids expected to be off; every id in kAllMenu or kAllTools that is not
    // listed must be enabled.
    std::set<int> menuOff;   // every other item is enabled
    std::set<int> toolOff;
    // Expected state of the recent-projects entry in the File menu.
    bool recentOn;
};
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

const std::set<int> kAllMenu = {IDM_NEW_PROJECT,    IDM_LOAD_PROJECT,     IDM_SAVE_PROJECT, IDM_SAVE_PROJECT_AS,
                                IDM_IMPORT_XML,     IDM_EXPORT_XML,       IDM_EXIT,         IDM_DOSSIER_PROPERTIES,
                                IDM_SUBSTANCES,     IDM_SOLVENTS,         ID_DOC_CHECK,     IDM_SUBMISSIONS,
                                IDM_NEW_SUBMISSION, IDM_CLOSE_SUBMISSION, IDM_SETTINGS,     IDM_ABOUT};
const std::set<int> kAllTools = {IDM_NEW_PROJECT, IDM_LOAD_PROJECT, IDM_SAVE_PROJECT, ID_DOC_CHECK,
                                 IDM_IMPORT_XML,  IDM_EXPORT_XML,   IDM_SETTINGS};
// Menu items that need an open project; with no project they are all grey.
const std::set<int> kProjectMenu = {IDM_SAVE_PROJECT,       IDM_SAVE_PROJECT_AS, IDM_IMPORT_XML,      IDM_EXPORT_XML,
                                    IDM_DOSSIER_PROPERTIES, IDM_SUBSTANCES,      IDM_SOLVENTS,        ID_DOC_CHECK,
                                    IDM_SUBMISSIONS,        IDM_NEW_SUBMISSION,  IDM_CLOSE_SUBMISSION};
const std::set<int> kProjectTools = {IDM_SAVE_PROJECT, ID_DOC_CHECK, IDM_IMPORT_XML, IDM_EXPORT_XML};

// Marks a project as created with the given number of submissions, numbered 0..n-1. The current
// one is marked closed only when its index lies in range; an out-of-range index is passed on to
// SetCurrentSubmission as it is.
void OpenProjectState(int submissions, int current, bool currentClosed)
{
    _ProjectCreated = true;
    _Submissions.assign(static_cast<std::size_t>(submissions), TSubmission{});
    for (int i = 0; i < submissions; ++i)
        _Submissions[static_cast<std::size_t>(i)].Number = i;
    if (current >= 0 && current < submissions)
        _Submissions[static_cast<std::size_t>(current)].Closed = currentClosed ? 1 : 0;
    SetCurrentSubmission(current);
}

class ControlStateTable : public MainWindowTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlStateTable, MenusToolbarControlsAndTrees)
{
    const ControlCase& c = GetParam();
    Open();
    c.state();
    UpdateRecentlyMenu();
    // Switching from the opposite state first means every control has to change, so a control the
    // call forgot to touch would keep the wrong state and fail.
    window->EnableControlsNow(!c.enable);   // from the opposite state, so every change shows
    window->EnableControlsNow(c.enable);

    for (int id : kAllMenu)
        EXPECT_EQ(window->MenuAction(id)->isEnabled(), !c.menuOff.count(id)) << "menu " << id;
    for (int id : kAllTools)
        EXPECT_EQ(window->ToolbarAction(id)->isEnabled(), !c.toolOff.count(id)) << "toolbar " << id;
    // The recent-projects entry is located by its position in the File menu, because its id is not
    // looked up through MenuAction.
    EXPECT_EQ(window->FileMenu()->actions()[kRecentlyMenuPosition]->isEnabled(), c.recentOn);
    for (int id : {IDC_SHOW_LINES, IDC_COLORED, IDC_SHOW_PREVIEW})
        EXPECT_EQ(window->CheckBox(id)->isEnabled(), c.enable) << id;
    EXPECT_EQ(window->FilterBox()->isEnabled(), c.enable);
    // Both trees follow the enable flag like the toolbar controls.
    EXPECT_EQ(window->DossierTree()->widget()->isEnabled(), c.enable);
    EXPECT_EQ(window->SubmissionsTree()->widget()->isEnabled(), c.enable);
    // The preview pane and "Прервать" are left alone.
    ASSERT_NE(window->Preview(), nullptr);
    EXPECT_TRUE(window->Preview()->isEnabled());
    EXPECT_TRUE(window->BreakButton()->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    States, ControlStateTable,
    ::testing::Values(
        ControlCase{"NoProject", [] {}, true, kProjectMenu, kProjectTools, false},
        ControlCase{"NoProjectWithRecentProjects", [] { _recently_paths = {L"/tmp"}; }, true, kProjectMenu,
                    kProjectTools, true},
        ControlCase{"ProjectOpen", [] { OpenProjectState(2, 1, false); }, true, {}, {}, false},
        ControlCase{
            "ClosedCurrentSubmission", [] { OpenProjectState(2, 1, true); }, true, {IDM_CLOSE_SUBMISSION}, {}, false},
        ControlCase{"SubmissionIndexOutsideTheList",
                    [] { OpenProjectState(2, 5, false); },
                    true,
                    {IDM_CLOSE_SUBMISSION},
                    {},
                    false},
        ControlCase{"JobRunning",
                    [] {
                        OpenProjectState(2, 1, false);
                        _recently_paths = {L"/tmp"};
                    },
                    false,
                    [] {
                        std::set<int> off = kAllMenu;
                        off.erase(IDM_EXIT);
                        return off;
                    }(),
                    kAllTools, false}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, WrongSubmissionIndexIsTraced)
{
    Open();
    // Current index 3 with only one submission is out of range.
    OpenProjectState(1, 3, false);
    window->EnableControlsNow(true);
    // Enabling controls with that index writes this line to the log.
    EXPECT_NE(NewLog().find("_curSubSequenceInt wrong!\n"), std::string::npos);
}

// ---- Window services from other threads ----

TEST_F(MainWindowTest, ServicesFromAJobThreadActOnTheWidgets)
{
    OpenShown();
    // The box answerer replies No to the next message box and records its title and text.
    BoxAnswerer boxes;
    boxes.Answer(QMessageBox::No);
    std::atomic<bool> done{false};
    bool visibleSeen = false;
    int answer = 0;
    // A plain std::thread, not the program's job runner, calls the window services directly. The
    // widgets are checked only after it finishes, so each call must already have reached them.
    std::thread job([&] {
        EnableControls(false);
        ProgressStart(200, L"Перестройка каталога...");
        ProgressStep(50, 200);
        // Read on the job thread right after ProgressStart, this shows the services report the bar
        // as visible from there as well.
        visibleSeen = GetWindowServices()->IsProgressVisible();
        SetStatusText(SB_PART_CODE, L"01001");
        SetMainWindowTitle(L"Velmora  /tmp/p.PRD");
        answer = AppMessageBox(L"Продолжить?", MB_YESNO | MB_ICONQUESTION);
        done = true;
    });
    // Events are pumped while waiting, so whatever the thread needs the GUI thread to do,
    // including the message box, can run; join follows once done is set.
    ASSERT_TRUE(WaitWithEvents([&] { return done.load(); }));
    job.join();
    EXPECT_FALSE(window->MenuAction(IDM_NEW_PROJECT)->isEnabled());
    EXPECT_FALSE(window->DossierTree()->widget()->isEnabled());
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_OPERATION)), L"Перестройка каталога...");
    EXPECT_EQ(window->ProgressBar()->maximum(), 200);
    EXPECT_EQ(window->ProgressBar()->value(), 50);
    EXPECT_TRUE(visibleSeen);
    EXPECT_FALSE(window->ProgressBar()->isHidden());
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_CODE)), L"01001");
    EXPECT_EQ(W(window->windowTitle()), L"Velmora  /tmp/p.PRD");
    // The answer set on the answerer comes back to the thread as IDNO.
    EXPECT_EQ(answer, IDNO);
    ASSERT_EQ(boxes.seen.size(), 1u);
    // The box carries the program's title, not one passed by the caller.
    EXPECT_EQ(W(boxes.seen[0].title), _AppTitle);
    EXPECT_EQ(W(boxes.seen[0].text), L"Продолжить?");

    // Called from the GUI thread, ProgressEnd hides the bar and clears the operation text at once.
    ProgressEnd();
    EXPECT_TRUE(window->ProgressBar()->isHidden());
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_OPERATION)), L"");
}

TEST_F(MainWindowTest, BreakButtonIsPostedToTheWindowAsItsCommand)
{
    RecordCommands();
    OpenShown();
    // The button is hidden until a job runs, and a hidden widget does not take the click, so it is
    // shown first.
    window->BreakButton()->show();
    QTest::mouseClick(window->BreakButton(), Qt::LeftButton);
    // Right after the click nothing has arrived: the command is queued, and it reaches the handler
    // only once events are processed.
    EXPECT_TRUE(commands.empty());   // posted, not called
    ASSERT_TRUE(WaitWithEvents([this] { return !commands.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(commands, std::vector<int>{IDC_BREAK});
}

TEST_F(MainWindowTest, UnknownPostedCommandsGoToTheHandler)
{
    RecordCommands();
    Open();
    // The window has no handling of its own for these ids, so both go to the handler in the order
    // they were posted.
    PostMainWindowCommand(IDC_IMPORT_HAS_FINISHED);
    PostMainWindowCommand(IDC_RENDERING_HAS_FINISHED);
    ASSERT_TRUE(WaitWithEvents([this] { return commands.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(commands, (std::vector<int>{IDC_IMPORT_HAS_FINISHED, IDC_RENDERING_HAS_FINISHED}));
}

// ---- Newer version reported ----

TEST_F(MainWindowTest, NewVersionMarksOnlyWhileTheCheckReportedOne)
{
    OpenShown();
    QAction* program = window->ProgramMenu()->menuAction();
    QAction* about = window->MenuAction(IDM_ABOUT);
    const int plainWidth = window->menuBar()->actionGeometry(program).width();

    // With _NewVersionOnServer still 0, the report marks nothing: no icons and no image.
    PostMainWindowCommand(IDC_NEWVERSION);
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(program->icon().isNull());
    EXPECT_TRUE(about->icon().isNull());
    EXPECT_TRUE(window->NewVersionImage().isNull());

    _NewVersionOnServer = 1;
    // Posting twice must give the same result as once, with the same two items marked.
    for (int i = 0; i < 2; ++i) {   // a second report marks the same two items again
        PostMainWindowCommand(IDC_NEWVERSION);
        WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_FALSE(program->icon().isNull());
        EXPECT_FALSE(about->icon().isNull());
    }
    EXPECT_EQ(window->NewVersionImage().size(), QSize(24, 24));
    // The menu's mark image is 25x12, separate from the 24x24 new-version image.
    EXPECT_EQ(program->icon().availableSizes().value(0), QSize(25, 12));
    // The mark stands beside the menu's text, which stays.
    EXPECT_EQ(W(program->text()), L"&Программа");
    // The bar entry grows by more than 20 pixels because the mark stands beside the unchanged
    // text.
    EXPECT_GT(window->menuBar()->actionGeometry(program).width(), plainWidth + 20);
    // Handling the report writes this line to the log.
    EXPECT_NE(NewLog().find("IDC_NEWVERSION:\n"), std::string::npos);
    QMenuBar* bar = window->menuBar();
    SaveArtifact(bar->grab().toImage(), "main_window_new_version_mark.png");
}

// ---- Screenshots ----

TEST_F(MainWindowTest, ScreenshotEmptyWindow)
{
    OpenShown();
    window->resize(1400, 900);
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(100));
    const QImage shot = window->grab().toImage();
    SaveArtifact(shot, "main_window_empty.png");
    // grab() renders at the device pixel ratio, so the image is the window's size times that
    // ratio.
    EXPECT_EQ(shot.size(), window->size() * shot.devicePixelRatio());
    // The gaps between the panes show the window's own light-grey ground.
    const QPoint gap = window->ClientArea()->mapTo(window.data(), QPoint(301, 100));
    EXPECT_EQ(QColor(shot.pixel(gap)), QColor(192, 192, 192));
}

TEST_F(MainWindowTest, ScreenshotAtTheMinimumSize)
{
    OpenShown();
    // Asking for exactly the minimum checks that the layout still fits at the smallest size the
    // window allows.
    window->resize(window->minimumSize());
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(window->size(), MinimumWindowSize(window->Dpi()));
    SaveArtifact(window->grab().toImage(), "main_window_minimum.png");
    // Everything still fits: the controls inside the toolbar, the dossier pane has room.
    EXPECT_LE(window->FilterBox()->geometry().right(), window->Toolbar()->width());
    EXPECT_GT(window->DossierPane()->width(), 200);
    // The progress bar's width is w-771, so the minimum width must exceed 771 for it to be
    // positive.
    EXPECT_GT(window->ProgressBar()->width(), 0);
}

TEST_F(MainWindowTest, ScreenshotProgressWithBreakButton)
{
    OpenShown();
    window->resize(1400, 900);
    // Progress at 4 of 11 gives a bar partly filled in the screenshot.
    ProgressStart(11, L"Создание превью...");
    ProgressStep(4, 11);
    // No job is running, so the break button is shown and enabled by hand to appear in the
    // picture.
    window->BreakButton()->show();
    window->BreakButton()->setEnabled(true);
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(window->ProgressBar()->isHidden());
    EXPECT_EQ(window->ProgressBar()->value(), 4);
    // The status bar alone and the whole window are saved as separate images.
    const QImage status = window->Status()->grab().toImage();
    SaveArtifact(status, "main_window_progress.png");
    SaveArtifact(window->grab().toImage(), "main_window_progress_full.png");
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_OPERATION)), L"Создание превью...");
}

}   // namespace
