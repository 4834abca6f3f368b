// The trees' notifications in the real window reach the pane rules: clicks and double clicks
// on the root, sections and documents, folder images, item colours as drawn, the context
// menu, and what is dragged onto the dossier tree. (The rules themselves are tabled in
// TreePanesTest and TreeCommandsTest.)
#include "MainWindowTestSupport.h"
#include "dossierui/DialogTestSupport.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "dossier/Submissions.h"
#include "dossierui/DossierPropertiesDialog.h"
#include "dossierui/SubmissionIcons.h"
#include "dossierui/TreeCommands.h"
#include "exchange/Check.h"
#include "shell/MainCommands.h"
#include "shell/MainStatusBar.h"
#include "shell/TreePaneWiring.h"
#include "windowservices/ShellActions.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;

namespace {

// The installed delegate's choice of text colour for an item.
class DelegateProbe : public DossierItemDelegate {
public:
    using DossierItemDelegate::DossierItemDelegate;
    QColor TextColor(QTreeWidget* tree, QTreeWidgetItem* item, QStyle::State state = QStyle::State_Enabled)
    {
        QStyleOptionViewItem option;
        option.initFrom(tree);
        option.state = state;
        option.palette.setColor(QPalette::Text, Qt::black);
        const QModelIndex index = tree->indexFromItem(item);
        initStyleOption(&option, index);
        return option.palette.color(QPalette::Text);
    }
};

class TreePaneWiringTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        OpenWired();
        window->resize(1600, 1000);
        WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
        SetShellActionResponder([this](ShellAction action, const fs::path& file) { shell.push_back({action, file}); });
        SetContextMenuResponder([this](const std::vector<int>& entries) {
            menus.push_back(entries);
            return 0;
        });
    }
    void TearDown() override
    {
        WaitWithEvents([] { return !_background_thread_active; });
        SetShellActionResponder({});
        SetContextMenuResponder({});
        _Colored = 0;
        MainWindowFixture::TearDown();
    }

    QtTreeView* Tree() { return window->DossierTree(); }
    QWidget* Viewport() { return Tree()->widget()->viewport(); }
    QPoint PointOf(QtTreeView* view, HTREEITEM item)
    {
        QTreeWidgetItem* q = view->ToQt(item);
        EXPECT_NE(q, nullptr);
        if (!q)
            return {};
        view->widget()->scrollToItem(q);
        WaitWithEvents([] { return false; }, std::chrono::milliseconds(10));
        const QRect rect = view->widget()->visualItemRect(q);
        return {std::clamp(rect.left() + 40, 0, view->widget()->viewport()->width() - 1), rect.center().y()};
    }
    // Press and release, then the double click and its release, as the window system sends them.
    void DoubleClick(QtTreeView* view, HTREEITEM item)
    {
        const QPoint p = PointOf(view, item);
        QWidget* viewport = view->widget()->viewport();
        QCursor::setPos(viewport->mapToGlobal(p));
        QTest::mouseClick(viewport, Qt::LeftButton, {}, p);
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, p);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, p);
    }
    void Click(QtTreeView* view, HTREEITEM item)
    {
        const QPoint p = PointOf(view, item);
        QCursor::setPos(view->widget()->viewport()->mapToGlobal(p));
        QTest::mouseClick(view->widget()->viewport(), Qt::LeftButton, {}, p);
    }
    bool Expanded(HTREEITEM item)
    {
        TreeViewOps::ItemInfo info;
        return Tree()->GetItem(item, info) && info.expanded;
    }
    int Image(QtTreeView* view, HTREEITEM item)
    {
        view->Flush();
        TreeViewOps::ItemInfo info;
        return view->GetItem(item, info) ? info.image : -1;
    }

    std::vector<std::pair<ShellAction, fs::path>> shell;
    std::vector<std::vector<int>> menus;
};

// ---- Clicks ----

TEST_F(TreePaneWiringTest, DoubleClicksOpenTheRootsPropertiesOrTheDocument)
{
    WriteProject();
    HTREEITEM root = Tree()->GetRoot();
    ASSERT_TRUE(Expanded(root));
    {
        DialogScript script;
        script.Then(IDD_DOSSIER, [](QDialog* dlg) { dlg->reject(); });
        DoubleClick(Tree(), root);   // the root is selected already: only the double click opens them
        WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_TRUE(script.Done());
    }
    EXPECT_TRUE(Expanded(root));   // the root did not fold
    EXPECT_TRUE(Tree()->widget()->expandsOnDoubleClick());
    EXPECT_NE(NewLog().find("DblClick Root Node\n"), std::string::npos);

    HTREEITEM doc = TreeView_FindFileName(Tree(), nullptr, "doc.pdf");
    DoubleClick(Tree(), doc);
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].first, ShellAction::Open);
    EXPECT_EQ(shell[0].second, folder / "doc.pdf");

    // A section: its code in the status bar, nothing opened.
    HTREEITEM section = TreeView_FindCode(Tree(), nullptr, 1002);
    DoubleClick(Tree(), section);
    EXPECT_EQ(shell.size(), 1u);
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_CODE)), L"01002");
    EXPECT_TRUE(InOrder(NewLog(), {"Double click\n", "ITEM CODE=1002\n", "doc code!=0\n", "it is not _Document!\n"}));
}

TEST_F(TreePaneWiringTest, SelectingTheCurrentSubmissionAgainChangesNothing)
{
    WriteProject();
    QtTreeView* left = window->SubmissionsTree();
    HTREEITEM sub0 = left->GetChild(left->GetRoot());
    ASSERT_NE(sub0, nullptr);
    Click(left, left->GetRoot());
    Click(left, sub0);
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(_background_thread_active);
    const std::string log = NewLog();
    EXPECT_NE(log.find("TVN_SELCHANGED\n"), std::string::npos);
    EXPECT_NE(log.find("SINGLE CLICK\n"), std::string::npos);
    EXPECT_EQ(log.find("rebuild_Tree"), std::string::npos);
    EXPECT_EQ(_curSubSequenceInt, 0);
}

// ---- Folder images ----

TEST_F(TreePaneWiringTest, FolderImagesFollowTheUsersExpandAndCollapse)
{
    WriteProject();
    HTREEITEM branch = Tree()->GetChild(Tree()->GetRoot());   // "1 административная информация"
    ASSERT_NE(branch, nullptr);
    QTreeWidgetItem* q = Tree()->ToQt(branch);
    ASSERT_TRUE(q->isExpanded());
    q->setExpanded(false);
    EXPECT_EQ(Image(Tree(), branch), IMG_FOLDER);
    q->setExpanded(true);
    EXPECT_EQ(Image(Tree(), branch), IMG_FOLDER_OPEN);

    // The submissions root keeps its open image when it folds.
    QtTreeView* left = window->SubmissionsTree();
    QTreeWidgetItem* root = left->ToQt(left->GetRoot());
    ASSERT_TRUE(root->isExpanded());
    root->setExpanded(false);
    EXPECT_EQ(Image(left, left->GetRoot()), SUB_IMG_FOLDER_OPEN);
}

// ---- Colours as drawn ----

TEST_F(TreePaneWiringTest, ItemColoursFollowTheSettingAndWaitForTheModel)
{
    WriteProject();
    QTreeWidget* widget = Tree()->widget();
    DelegateProbe probe(window, widget);
    QTreeWidgetItem* empty = Tree()->ToQt(TreeView_FindCode(Tree(), nullptr, 1002));
    QTreeWidgetItem* filled = Tree()->ToQt(TreeView_FindCode(Tree(), nullptr, 1001));
    ASSERT_TRUE(empty && filled);
    EXPECT_EQ(probe.TextColor(widget, empty), QColor(Qt::black));

    QTest::mouseClick(window->CheckBox(IDC_COLORED), Qt::LeftButton);
    ASSERT_EQ(_Colored, 1);
    EXPECT_EQ(probe.TextColor(widget, empty), QColor(255, 0, 0));
    EXPECT_EQ(probe.TextColor(widget, filled), QColor(0, 55, 255));
    EXPECT_EQ(probe.TextColor(widget, empty, QStyle::State_Selected | QStyle::State_HasFocus), QColor(255, 255, 0));

    // While a job has the model, or while the tree still shows items the model may have
    // dropped, the tree's own colour is used.
    _background_thread_active = true;
    EXPECT_EQ(probe.TextColor(widget, empty), QColor(Qt::black));
    _background_thread_active = false;
    Tree()->SetItemText(TreeView_FindCode(Tree(), nullptr, 1003), L"\u202Aпереименован");
    ASSERT_GT(Tree()->PendingChanges(), 0u);
    EXPECT_EQ(probe.TextColor(widget, empty), QColor(Qt::black));
    Tree()->Flush();
    EXPECT_EQ(probe.TextColor(widget, empty), QColor(255, 0, 0));
}

// ---- Context menu ----

TEST_F(TreePaneWiringTest, RightClickOnAnItemSelectsItAndOffersItsMenu)
{
    WriteProject();
    HTREEITEM doc = TreeView_FindFileName(Tree(), nullptr, "doc.pdf");
    const QPoint p = PointOf(Tree(), doc);
    QContextMenuEvent event(QContextMenuEvent::Mouse, p, Viewport()->mapToGlobal(p));
    QApplication::sendEvent(Viewport(), &event);
    ASSERT_EQ(menus.size(), 1u);
    // A document of the open initial submission (the tree-command table's row).
    EXPECT_EQ(menus[0],
              (std::vector<int>{ID_DELETE_DOCUMENT, ID_SEPARATOR, ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER, ID_SEPARATOR}));
    EXPECT_EQ(Tree()->SelectedItems(), std::vector<HTREEITEM>{doc});
    EXPECT_NE(NewLog().find("case WM_CONTEXTMENU:\n"), std::string::npos);

    // Below the last item there is nothing to offer.
    const QPoint below(10, Viewport()->height() - 2);
    Tree()->widget()->scrollToBottom();
    if (!Tree()->widget()->itemAt(below)) {
        QContextMenuEvent empty(QContextMenuEvent::Mouse, below, Viewport()->mapToGlobal(below));
        QApplication::sendEvent(Viewport(), &empty);
        EXPECT_EQ(menus.size(), 1u);
    }
}

// ---- Dragged onto the dossier tree ----

TEST_F(TreePaneWiringTest, OnlyFilesAreTakenAndAProjectNeverStoredIsStoredFirst)
{
    WriteProject();
    HTREEITEM section = TreeView_FindCode(Tree(), nullptr, 1002);
    const QPoint p = PointOf(Tree(), section);

    // Text, or tree items of another view, are not taken.
    QMimeData text;
    text.setText("x.pdf");
    QDragEnterEvent enterText(p, Qt::CopyAction | Qt::MoveAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Viewport(), &enterText);
    EXPECT_FALSE(enterText.isAccepted());

    // A project never stored: the drop asks to store it; cancelled, nothing is attached.
    ASSERT_TRUE(InitNewProject());
    section = TreeView_FindCode(Tree(), nullptr, 1002);
    const QPoint q = PointOf(Tree(), section);
    std::ofstream(folder / "late.pdf") << SamplePdf();
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString((folder / "late.pdf").string()))});
    BoxAnswerer boxes;
    boxes.Answer(QMessageBox::Cancel);
    QDragEnterEvent enter(q, Qt::CopyAction | Qt::MoveAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(QPointF(q), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_TRUE(boxes.seen.empty());   // asked once the drop is over, not inside it
    ASSERT_TRUE(WaitWithEvents([&] { return !boxes.seen.empty(); }, std::chrono::seconds(5)));
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(TreeView_FindFileName(Tree(), nullptr, "late.pdf"), nullptr);
    EXPECT_TRUE(InOrder(NewLog(), {" WM_DROPFILES\n", "Project is not saved yet\n", " WM_DROPFILES Finished\n"}));
}

}   // namespace
