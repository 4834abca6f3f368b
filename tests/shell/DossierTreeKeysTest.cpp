// The dossier tree from the keyboard and with Ctrl+click: the context menu opens at the selected
// item for the Menu key and Shift+F10, wherever the mouse is; the last item unselected leaves no
// code in the status bar.
#include "MainWindowTestSupport.h"

#include <QMenu>
#include <QScreen>

#include "previewui/PreviewPane.h"
#include "shell/MainStatusBar.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;
using namespace std::chrono_literals;

namespace {

class DossierTreeKeysTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        OpenWired();
        window->resize(1500, 900);
        WriteProject();   // doc.pdf in 01001
        Tree()->widget()->expandAll();
        doc = TreeView_FindFileName(Tree(), nullptr, "doc.pdf");
        ASSERT_NE(doc, nullptr);
    }

    QtTreeView* Tree() { return window->DossierTree(); }
    QRect Row(HTREEITEM item)
    {
        QTreeWidget* tree = Tree()->widget();
        return tree->visualItemRect(Tree()->ToQt(item));
    }
    void Click(HTREEITEM item, Qt::KeyboardModifiers modifiers = {})
    {
        QTreeWidget* tree = Tree()->widget();
        tree->scrollToItem(Tree()->ToQt(item));
        const QRect rect = Row(item);
        const QPoint p(rect.left() + 40, rect.center().y());
        QCursor::setPos(tree->viewport()->mapToGlobal(p));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, modifiers, p);
        WaitWithEvents([] { return false; }, 600ms);   // no double click with the next one
    }
    std::wstring Code() { return W(window->Status()->PartText(SB_PART_CODE)); }

    HTREEITEM doc = nullptr;
};

// ---- The context menu from the keyboard ----

struct KeyCase {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ContextMenuKeys : public DossierTreeKeysTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ContextMenuKeys, OpenTheMenuAtTheSelectedItem)
{
    const KeyCase& c = GetParam();
    Click(doc);
    ASSERT_EQ(Tree()->SelectedItems(), std::vector<HTREEITEM>{doc});
    // The mouse rests over the preview pane, far from the item.
    QCursor::setPos(window->Preview()->mapToGlobal(window->Preview()->rect().center()));
    QTreeWidget* tree = Tree()->widget();
    tree->setFocus();
    const QRect row(tree->viewport()->mapToGlobal(Row(doc).topLeft()), Row(doc).size());

    QPoint menuAt;
    QStringList entries;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible())
            return;
        menuAt = menu->geometry().topLeft();
        for (QAction* a : menu->actions())
            if (!a->isSeparator())
                entries << a->text();
        // The screen, with the menu over the window.
        SaveArtifact(QGuiApplication::primaryScreen()->grabWindow(0).copy(window->frameGeometry()).toImage(),
                     QString("tree-keys-menu-%1.png").arg(c.name));
        menu->close();
    });
    watcher.start(10);
    QTest::keyClick(tree, c.key, c.modifiers);
    WaitWithEvents([&] { return !entries.isEmpty(); }, 5s);
    watcher.stop();

    ASSERT_FALSE(entries.isEmpty()) << "no menu opened";
    EXPECT_TRUE(entries.contains(QString::fromStdWString(ContextMenuText(ID_OPEN_DOCUMENT))));
    // At the item's row: below its start, not where the mouse is.
    EXPECT_TRUE(row.adjusted(0, 0, 0, 1).contains(menuAt))
        << menuAt.x() << "," << menuAt.y() << " outside the row " << row.x() << "," << row.y() << " " << row.width()
        << "x" << row.height();
    // The selection is as it was.
    EXPECT_EQ(Tree()->SelectedItems(), std::vector<HTREEITEM>{doc});
}

INSTANTIATE_TEST_SUITE_P(Keys, ContextMenuKeys,
                         ::testing::Values(KeyCase{"MenuKey", Qt::Key_Menu, Qt::NoModifier},
                                           KeyCase{"ShiftF10", Qt::Key_F10, Qt::ShiftModifier}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(DossierTreeKeysTest, MenuKeyWithNothingSelectedOpensNothing)
{
    Click(doc);
    Click(doc, Qt::ControlModifier);
    ASSERT_TRUE(Tree()->SelectedItems().empty());
    bool opened = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            opened = true;
            popup->close();
        }
    });
    watcher.start(10);
    QTest::keyClick(Tree()->widget(), Qt::Key_Menu);
    WaitWithEvents([] { return false; }, 300ms);
    EXPECT_FALSE(opened);
}

// ---- The status bar when the last item is unselected ----

TEST_F(DossierTreeKeysTest, CtrlClickOnTheLastSelectedItemClearsTheCode)
{
    Click(doc);
    ASSERT_EQ(Code(), L"01001");
    Click(doc, Qt::ControlModifier);
    ASSERT_TRUE(Tree()->SelectedItems().empty());
    EXPECT_EQ(Code(), L"");
    SaveArtifact(window->grab().toImage(), "tree-keys-nothing-selected.png");
    // Selected again, the code comes back.
    Click(doc, Qt::ControlModifier);
    EXPECT_EQ(Code(), L"01001");
}

}   // namespace
