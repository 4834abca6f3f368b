// The tree panes' notifications wired to their rules.
#include "shell/TreePaneWiring.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <optional>
#include <string>
#include <vector>

#include "dossier/DossierTree.h"
#include "dossier/ProjectState.h"
#include "dossierui/QtTreeView.h"
#include "dossierui/TreeCommands.h"
#include "exchange/Check.h"
#include "foundation/Log.h"
#include "shell/MainWindow.h"
#include "shell/TreePanes.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/Settings.h"

using tinyxml2::XMLNode;

namespace {

// The window is still the main window and has not been taken down. Only its address is
// compared until then: a widget going with a window being destroyed may still signal.
bool Alive(MainWindow* window) { return _hMainWnd == window && !window->IsDestroyed(); }

// While the view brings its widget up to date (updates are off meanwhile) items come and go
// by the program's doing, not the user's.
bool Applying(const QTreeWidget* tree) { return !tree->updatesEnabled(); }

// The item stores the address of its XML node as a quintptr under QtTreeView::DataRole. A null
// item, or an item without that data (an invalid QVariant yields 0), gives nullptr.
XMLNode* NodeOf(const QTreeWidgetItem* item)
{
    if (!item)
        return nullptr;
    return reinterpret_cast<XMLNode*>(item->data(0, QtTreeView::DataRole).value<quintptr>());
}

// Maps Qt's style state to the bit set getItemTextColor expects; other style flags are dropped.
// Example: a selected item with focus gives DRAW_SELECTED | DRAW_FOCUSED = 0x11.
unsigned DrawState(QStyle::State state)
{
    unsigned bits = 0;
    if (state & QStyle::State_Selected)
        bits |= DRAW_SELECTED;
    if (state & QStyle::State_HasFocus)
        bits |= DRAW_FOCUSED;
    if (state & QStyle::State_MouseOver)
        bits |= DRAW_HOT;
    return bits;
}

// Files dropped from a file manager arrive as URLs on the tree's viewport. They are handled
// once the drop is over, as a posted drop message would be: the handling may ask questions.
class DropOnDossierTree : public QObject {
public:
    // The filter is a child of the viewport and is freed with it. window_ is kept as a raw pointer
    // and is checked with Alive before each use.
    DropOnDossierTree(MainWindow* window, QWidget* viewport) : QObject(viewport), window_(window), viewport_(viewport)
    {
    }

protected:
    // Returning true consumes the event, so the tree's own drag-and-drop handling never sees drags
    // on the viewport.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != viewport_)
            return false;
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // Drag-enter and drag-move events derive from QDropEvent, so this cast holds for both
            // cases.
            auto* drag = static_cast<QDropEvent*>(event);
            if (drag->mimeData() && drag->mimeData()->hasUrls()) {
                drag->setDropAction(Qt::CopyAction);
                drag->accept();
            } else {
                drag->ignore();   // nothing else is dropped here, not even tree items
            }
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            if (!drop->mimeData() || !drop->mimeData()->hasUrls()) {
                drop->ignore();
                return true;
            }
            // A URL that is not a local file still adds an entry, an empty path. The count then
            // matches the URLs, and DropFilesOnDossierTree skips the empty ones.
            std::vector<std::wstring> paths;
            for (const QUrl& url : drop->mimeData()->urls())
                paths.push_back(url.isLocalFile() ? url.toLocalFile().toStdWString() : std::wstring());
            // The point is in viewport coordinates. Whether it lies inside is decided now, because
            // the handler runs only after the drop is over.
            const QPoint point = drop->position().toPoint();
            const bool inside = viewport_->rect().contains(point);
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            MainWindow* window = window_;
            // A zero-delay single shot with this as context runs on a later turn of the event
            // loop, and not at all if the filter is gone by then. Alive is checked again because
            // the window may have been taken down meanwhile. The paths are captured by value.
            QTimer::singleShot(0, this, [window, point, inside, paths] {
                if (Alive(window))
                    DropFilesOnDossierTree(window->DossierTree(), point, inside, paths);
            });
            return true;
        }
        default: return false;
        }
    }

private:
    MainWindow* window_;
    QWidget* viewport_;
};

// The context menu from the keyboard opens at the selected item: the Menu key (which the window
// system may also send as a context-menu request of its own) and Shift+F10. While the menu
// shows it has the keyboard, so one press never opens two menus.
class KeyboardContextMenu : public QObject {
public:
    // The filter is parented to the tree, so it lives as long as the tree does.
    KeyboardContextMenu(MainWindow* window, QTreeWidget* tree) : QObject(tree), window_(window), tree_(tree) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != tree_ || !Alive(window_))
            return false;
        bool open = false;
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // The Menu key counts only without modifiers, and F10 only with Shift alone;
            // Ctrl+Shift+F10, for example, does not open the menu.
            open = (key->key() == Qt::Key_Menu && key->modifiers() == Qt::NoModifier) ||
                   (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier);
        } else if (event->type() == QEvent::ContextMenu) {
            // A context-menu request of keyboard origin opens the same menu. Mouse requests fall
            // through to customContextMenuRequested.
            open = static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard;
        }
        if (!open)
            return false;
        // The event is accepted and consumed, so the tree does not handle the key or request a
        // second time.
        event->accept();
        TraceText("case WM_CONTEXTMENU:\n");
        ShowTreeContextMenuAtSelection(window_->DossierTree());
        return true;
    }

private:
    MainWindow* window_;
    QTreeWidget* tree_;
};

// In the submissions tree, selection changes the view makes itself are ignored. Clicks, double
// clicks and context-menu requests are only traced.
void WireSubmissionsTree(MainWindow* window, QTreeWidget* tree)
{
    // currentItemChanged also passes the previous item; the lambda takes only the current one.
    QObject::connect(tree, &QTreeWidget::currentItemChanged, tree, [window, tree](QTreeWidgetItem* current) {
        if (!Alive(window))
            return;
        if (Applying(tree)) {
            TraceText("TVN_SELCHANGED\n");
            TraceText("Wrong selection\n");
            return;
        }
        OnSubmissionSelected(window->SubmissionsTree(), window->DossierTree(), QtTreeView::FromQt(current));
    });
    QObject::connect(tree, &QTreeWidget::itemExpanded, tree, [window](QTreeWidgetItem* item) {
        if (Alive(window))
            OnFolderExpanded(window->SubmissionsTree(), QtTreeView::FromQt(item), true, true);
    });
    QObject::connect(tree, &QTreeWidget::itemCollapsed, tree, [window](QTreeWidgetItem* item) {
        if (Alive(window))
            OnFolderExpanded(window->SubmissionsTree(), QtTreeView::FromQt(item), false, true);
    });
    QObject::connect(tree, &QTreeWidget::itemClicked, tree, [window] {
        if (Alive(window))
            TraceText("SINGLE CLICK\n");
    });
    QObject::connect(tree, &QTreeWidget::itemDoubleClicked, tree, [window] {
        if (Alive(window))
            TraceText("DOUBLE CLICK\n");
    });
    // With CustomContextMenu the widget shows no menu of its own, and this tree's handler shows
    // none either.
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(tree, &QWidget::customContextMenuRequested, tree, [window] {
        if (Alive(window))
            TraceText("case WM_CONTEXTMENU:\n");
    });
}

void WireDossierTree(MainWindow* window, QTreeWidget* tree)
{
    QObject::connect(tree, &QTreeWidget::currentItemChanged, tree, [window, tree](QTreeWidgetItem* current) {
        if (!Alive(window))
            return;
        TraceText("TVN_SELCHANGING\n");
        if (Applying(tree)) {
            TraceText("Wrong selection\n");
            return;
        }
        // A change of the current item selects its node without opening properties. A selection
        // change goes through DossierSelectionCheck with openProperties true, and a click with
        // false.
        OnDossierSelect(window->DossierPane(), NodeOf(current), false);
    });
    QObject::connect(tree, &QTreeWidget::itemSelectionChanged, tree, [window, tree] {
        if (Alive(window) && !Applying(tree))
            window->DossierSelectionCheck(true);
    });
    QObject::connect(tree, &QTreeWidget::itemClicked, tree, [window] {
        if (Alive(window))
            window->DossierSelectionCheck(false);
    });
    QObject::connect(tree, &QTreeWidget::itemDoubleClicked, tree, [window, tree] {
        // DossierDoubleClick returns true only for the root node.
        if (!Alive(window) || !DossierDoubleClick(window->DossierPane(), window->DossierTree()))
            return;
        // The root stays as it is: the view's own toggling, which follows this signal, is off
        // for this one double click.
        tree->setExpandsOnDoubleClick(false);
        // The flag is restored on the next turn of the event loop, after Qt has finished handling
        // this double click.
        QTimer::singleShot(0, tree, [tree] { tree->setExpandsOnDoubleClick(true); });
    });
    QObject::connect(tree, &QTreeWidget::itemExpanded, tree, [window](QTreeWidgetItem* item) {
        if (Alive(window))
            OnFolderExpanded(window->DossierTree(), QtTreeView::FromQt(item), true, false);
    });
    QObject::connect(tree, &QTreeWidget::itemCollapsed, tree, [window](QTreeWidgetItem* item) {
        if (Alive(window))
            OnFolderExpanded(window->DossierTree(), QtTreeView::FromQt(item), false, false);
    });
    // Keyboard requests are handled by the KeyboardContextMenu filter; mouse requests reach this
    // handler with a point in viewport coordinates.
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(tree, &QWidget::customContextMenuRequested, tree, [window](const QPoint& point) {
        if (!Alive(window))
            return;
        TraceText("case WM_CONTEXTMENU:\n");
        ShowTreeContextMenu(window->DossierTree(), point);
    });
    tree->installEventFilter(new KeyboardContextMenu(window, tree));
    tree->setItemDelegate(new DossierItemDelegate(window, tree));
    // Both the tree and its viewport accept drops, because drag and drop events are delivered to
    // the viewport, where DropOnDossierTree filters them.
    tree->setAcceptDrops(true);
    tree->viewport()->setAcceptDrops(true);
    tree->viewport()->installEventFilter(new DropOnDossierTree(window, tree->viewport()));
}

}   // namespace

void DossierItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    // The base call fills in the tree's own colours first, so each early return keeps them.
    QStyledItemDelegate::initStyleOption(option, index);
    if (_background_thread_active || !Alive(window_))
        return;
    const QtTreeView* view = window_->DossierTree();
    if (!view || view->PendingChanges() > 0)
        return;
    // The node is read from the model index under the same data role that NodeOf uses.
    const XMLNode* node = reinterpret_cast<const XMLNode*>(index.data(QtTreeView::DataRole).value<quintptr>());
    if (!node)
        return;
    // The solvent count comes from _Solvent and colouring is on when _Colored is nonzero; these
    // feed the product-branch and mandatory-code rules.
    const std::optional<TextColor> color = getItemTextColor(
        node, DrawState(option->state), static_cast<int>(_Solvent.size()), _Colored != 0, _MandatoryCodes);
    if (!color)
        return;
    const QColor c(color->r, color->g, color->b);
    // HighlightedText is set as well, so a selected item keeps the computed colour instead of the
    // style's highlight text colour.
    option->palette.setColor(QPalette::Text, c);
    option->palette.setColor(QPalette::HighlightedText, c);
}

// A null window wires nothing, and each tree is wired only if the window has it.
void InstallTreePaneWiring(MainWindow* window)
{
    if (!window)
        return;
    if (QtTreeView* left = window->SubmissionsTree())
        WireSubmissionsTree(window, left->widget());
    if (QtTreeView* right = window->DossierTree())
        WireDossierTree(window, right->widget());
}
