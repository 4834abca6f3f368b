// The main window: its menu, toolbar, panes and splitters, and its shutdown.
#include "shell/MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QFrame>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRubberBand>
#include <QSettings>
#include <QShortcut>
#include <QStyleOptionMenuItem>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "dossier/DialogHelpers.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "dossier/QtTreeView.h"
#include "dossier/SubmissionIcons.h"
#include "dossier/Submissions.h"
#include "dossier/TreeCommands.h"
#include "foundation/Format.h"
#include "foundation/Log.h"
#include "foundation/ProjectPaths.h"
#include "preview/Commfc.h"
#include "preview/PreviewPane.h"
#include "shell/AboutDialog.h"
#include "shell/MainCommands.h"
#include "shell/MainStatusBar.h"
#include "shell/MainWindowImages.h"
#include "shell/MainWindowServices.h"
#include "shell/RecentProjectsMenu.h"
#include "shell/TreePanes.h"
#include "shell/UpdateCheck.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/PostedCommands.h"
#include "windowservices/QtText.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

bool _MSWord_available = false;
std::wstring Arguments;
MainWindow* _hMainWnd = nullptr;

namespace {

MainCommandHandler g_commandHandler;

// ---- Styles ----

// The dossier tree's connecting lines, drawn dotted under the branch arrows while the
// widget's property says so.
constexpr const char* kLinesProperty = "velmoraTreeLines";

class TreeLinesStyle : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_IndicatorBranch && widget && widget->property(kLinesProperty).toBool()) {
            const QRect r = option->rect;
            const QPoint c = r.center();
            painter->save();
            QPen pen(QColor(150, 150, 150));
            pen.setStyle(Qt::DotLine);
            painter->setPen(pen);
            if (option->state & State_Item)
                painter->drawLine(c.x(), c.y(), r.right(), c.y());
            if (option->state & State_Sibling)
                painter->drawLine(c.x(), r.top(), c.x(), r.bottom());
            else if (option->state & State_Item)
                painter->drawLine(c.x(), r.top(), c.x(), c.y());
            painter->restore();
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// A menu-bar item with an image shows it beside its text, not in place of it.
class MenuBarMarkStyle : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (element != CE_MenuBarItem || !item || item->icon.isNull()) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        QStyleOptionMenuItem ground = *item;
        ground.icon = QIcon();
        ground.text.clear();
        QProxyStyle::drawControl(element, &ground, painter, widget);
        const QSize mark = MarkSize(*item);
        const QRect r = item->rect;
        painter->drawPixmap(r.left() + kGap, r.top() + (r.height() - mark.height()) / 2,
                            item->icon.pixmap(mark));
        int flags = Qt::AlignCenter | Qt::TextShowMnemonic | Qt::TextSingleLine | Qt::TextDontClip;
        if (!styleHint(SH_UnderlineShortcut, item, widget))
            flags |= Qt::TextHideMnemonic;
        drawItemText(painter, r.adjusted(mark.width() + kGap, 0, 0, 0), flags, item->palette,
                     item->state & State_Enabled, item->text, QPalette::ButtonText);
    }

    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override
    {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (type != CT_MenuBarItem || !item || item->icon.isNull())
            return QProxyStyle::sizeFromContents(type, option, size, widget);
        // The bar measured the image alone; the item holds the image and the text.
        const QSize text = item->fontMetrics.size(Qt::TextShowMnemonic, item->text);
        const QSize mark = MarkSize(*item);
        const QSize both(mark.width() + kGap + text.width(), std::max(mark.height(), text.height()));
        return QProxyStyle::sizeFromContents(type, option, both, widget);
    }

private:
    static constexpr int kGap = 4;
    static QSize MarkSize(const QStyleOptionMenuItem& item)
    {
        const QList<QSize> sizes = item.icon.availableSizes();
        return sizes.isEmpty() ? QSize(16, 16) : sizes.front();
    }
};

// Styles live as long as the process: widgets that use them may outlive any one window.
TreeLinesStyle* LinesStyle()
{
    static TreeLinesStyle* style = new TreeLinesStyle;
    return style;
}
MenuBarMarkStyle* MarkStyle()
{
    static MenuBarMarkStyle* style = new MenuBarMarkStyle;
    return style;
}

// ---- The main window's own area: background and splitters ----

class MainClientArea : public QWidget {
public:
    explicit MainClientArea(MainWindow* window) : QWidget(window), window_(window)
    {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, QColor(192, 192, 192));
        setPalette(pal);
        setAutoFillBackground(true);
        setMouseTracking(true);
        // The window's accelerators act while this area has the focus.
        setFocusPolicy(Qt::ClickFocus);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        window_->Relayout();
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton)
            window_->OnLeftButtonDown(event->position().toPoint().x());
        QWidget::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        window_->OnMouseMove(event->position().toPoint().x(), event->buttons());
        QWidget::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton)
            window_->OnLeftButtonUp();
        QWidget::mouseReleaseEvent(event);
    }

private:
    MainWindow* window_;
};

QFrame* MakePane(QWidget* parent, const char* name)
{
    auto* pane = new QFrame(parent);
    pane->setObjectName(QString::fromLatin1(name));
    // A sunken client edge around a white ground.
    pane->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    pane->setLineWidth(2);
    QPalette pal = pane->palette();
    pal.setColor(QPalette::Window, Qt::white);
    pane->setPalette(pal);
    pane->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return pane;
}

QSettings PlacementStore()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Korvanta"),
                     QString::fromLatin1(kPlacementFile));
}

// Waits, with events flowing, until done() or the limit; true when done.
template <typename Done>
bool WaitWithEvents(Done done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

}  // namespace

// ---- Free functions ----

std::wstring ArgumentsFromCommandLine(const std::wstring& tail)
{
    std::wstring result;
    result.reserve(tail.size());
    for (wchar_t c : tail)
        if (c != L'"')
            result.push_back(c);
    return result;
}

QSize MinimumWindowSize(int dpi)
{
    if (dpi >= 216)
        return {1500, 1000};
    if (dpi >= 144)
        return {1390, 883};
    if (dpi >= 120)
        return {1260, 734};
    return {1280, 820};
}

void SetMainCommandHandler(MainCommandHandler handler) { g_commandHandler = std::move(handler); }

// ---- Creation ----

MainWindow::MainWindow(const MainWindowOptions& options) : options_(options)
{
    CheckWindowThread("MainWindow");
    TraceText("case WM_CREATE before COMMFC::COMMFC_Init\n");
    // soffice is checked off the window thread; a Word document asked for meanwhile waits
    // for the check on its worker.
    if (options_.startOffice)
        COMMFC_StartInit();
    // Without an office PDFs are still previewed: the pool starts in any case.
    _MSWord_available = true;
    TraceFormat("_MSWord_available = %d\n", _MSWord_available ? 1 : 0);
    if (_MSWord_available) {
        TraceText("before COMMFC::COMMFC_Pool_Init>>>>\n");
        COMMFC::COMMFC_Pool_Init(2);
    }
    int showPreview = kDefaultShowPreview;
    Persistent_LoadValue(kValueShowPreview, &showPreview, kDefaultShowPreview);
    _ShowPreview = showPreview != 0;
    _hMainWnd = this;
    dpi_ = logicalDpiY();

    setWindowTitle(QString::fromStdWString(_AppTitle));
    setMinimumSize(MinimumWindowSize(dpi_));
    resize(MinimumWindowSize(dpi_));
    CreateMenus();
    CreateChildWindow();

    // From here on the logic reaches these widgets through the window services.
    MainWindowServices::Instance().Attach(this);
    SetPreviewLoader([](const std::wstring* bmp) {
        RunOnWindowThread([bmp] { LoadPreview(bmp ? bmp->c_str() : nullptr); });
    });

    EnableControlsNow(true);
    _ProjectSaved = -1;
    SetStatusTextNow(SB_PART_STATE, kStateNoProject);
    RestorePlacement();
    RecentProjectsAtStart();

    startTimer_ = new QTimer(this);
    startTimer_->setSingleShot(true);
    startTimer_->setInterval(250);
    connect(startTimer_, &QTimer::timeout, this, [this] { StartTasks(); });
}

void MainWindow::CreateMenus()
{
    for (int m = 0; m < static_cast<int>(std::size(kMainMenuTitles)); ++m) {
        QMenu* menu = menuBar()->addMenu(Q(kMainMenuTitles[m]));
        if (m == 0)
            fileMenu_ = menu;
        if (m == kProgramMenuPosition)
            programMenu_ = menu;
        for (const MainCommandSpec& item : MainCommandTable()) {
            if (item.menu != m)
                continue;
            QAction* action = menu->addAction(Q(item.menuText));
            action->setData(item.id);
            action->setObjectName(QString::number(item.id));
            action->setEnabled(!item.grayedAtStart);
            const int id = item.id;
            // The recent-projects entry is replaced by its submenu (RecentProjectsMenu).
            if (id == IDM_RECENTLY)
                continue;
            menuActions_[id] = action;
            connect(action, &QAction::triggered, this, [this, id] { Command(id); });
        }
    }
    menuBar()->setStyle(MarkStyle());
}

void MainWindow::CreateChildWindow()
{
    TraceText("CreateChildWindow>>>>\n");
    // Toolbar: seven drawn 48 x 48 images with their texts under them.
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QString::number(IDC_TOOLBAR));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar_->setIconSize(QSize(kToolbarImageSize, kToolbarImageSize));
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // A size smaller than the menu's, so that the buttons and the controls fit the narrowest window.
    QFont font = toolbar_->font();
    font.setPointSizeF(font.pointSizeF() - 1);
    toolbar_->setFont(font);
    for (int image = 0; image < kToolbarImageCount; ++image) {
        if (std::find(std::begin(kToolbarSeparatorsBefore), std::end(kToolbarSeparatorsBefore), image) !=
            std::end(kToolbarSeparatorsBefore))
            toolbar_->addSeparator();
        const auto& table = MainCommandTable();
        const auto b = std::find_if(table.begin(), table.end(),
                                    [image](const MainCommandSpec& c) { return c.toolbarImage == image; });
        if (b == table.end())
            continue;
        QAction* action = toolbar_->addAction(QIcon(QPixmap::fromImage(DrawToolbarImage(image))), Q(b->toolText));
        action->setData(b->id);
        action->setObjectName(QString::number(b->id));
        action->setToolTip(Q(b->tooltip));
        toolActions_[b->id] = action;
        const int id = b->id;
        connect(action, &QAction::triggered, this, [this, id] { Command(id); });
    }
    addToolBar(Qt::TopToolBarArea, toolbar_);
    CreateToolbarControls();

    // Status bar with its six parts, the progress bar and "Прервать".
    status_ = new MainStatusBar(this);
    setStatusBar(status_);
    status_->SetPartText(SB_PART_FILES_LABEL, QStringLiteral("\tФайлов:"));
    status_->SetPartText(SB_PART_FILES, QStringLiteral("0"));
    status_->SetPartText(SB_PART_CODE_LABEL, QStringLiteral("\tКод:"));

    // The toolbar is as high as its buttons or its controls, whichever is higher.
    toolbarHeight_ = std::max(toolbar_->sizeHint().height(), 88);
    toolbar_->setFixedHeight(toolbarHeight_);
    statusHeight_ = status_->height();
    status_->Progress()->setGeometry(650, 2, 500, statusHeight_ - 4);
    status_->BreakButton()->setGeometry(status_->width() - 125, 2, 100, statusHeight_ - 4);

    // The main window's own area, the two panes and the preview pane.
    client_ = new MainClientArea(this);
    setCentralWidget(client_);
    const int w = width();
    const int h = std::max(0, height() - menuBar()->sizeHint().height() - statusHeight_ - toolbarHeight_);
    leftPane_ = MakePane(client_, "Left Window");
    leftPane_->setGeometry(0, 0, leftWidth_, h);
    int rightWidth = w - 304;
    if (_ShowPreview) {
        _previewX = w - previewWidth_;
        CreatePreviewWindow(client_, 0, previewWidth_, h);
        rightWidth = w - 708;
    }
    rightPane_ = MakePane(client_, "Right Window");
    rightPane_->setGeometry(304, 0, std::max(0, rightWidth), h);

    // The dossier tree and the submissions tree fill their panes.
    rightTree_ = std::make_unique<QtTreeView>(rightPane_);
    QTreeWidget* right = rightTree_->widget();
    right->setAccessibleName(QStringLiteral("Tree View"));
    right->setStyle(LinesStyle());
    right->setProperty(kLinesProperty, _ShowLines != 0);
    rightPane_->layout()->addWidget(right);
    leftTree_ = std::make_unique<QtTreeView>(leftPane_);
    QTreeWidget* left = leftTree_->widget();
    left->setAccessibleName(QStringLiteral("Tree View"));
    UseSubmissionImages(left);
    left->setStyle(LinesStyle());
    left->setProperty(kLinesProperty, true);
    leftPane_->layout()->addWidget(left);
    RightTreeView = rightTree_.get();
    LeftTreeView = leftTree_.get();

    bar_ = new QRubberBand(QRubberBand::Line, client_);
    bar_->hide();

    // Alt+"?" and Alt+"/" open the About dialog while the window's own area has the focus.
    for (const QKeySequence& keys : {QKeySequence(Qt::ALT | Qt::Key_Question), QKeySequence(Qt::ALT | Qt::Key_Slash)}) {
        auto* shortcut = new QShortcut(keys, client_);
        shortcut->setContext(Qt::WidgetShortcut);
        // A key does what its menu item does, and nothing while that item is grey.
        connect(shortcut, &QShortcut::activated, this, [this] {
            QAction* about = MenuAction(IDM_ABOUT);
            if (about && about->isEnabled())
                about->trigger();
        });
        shortcuts_.push_back(shortcut);
    }
}

void MainWindow::CreateToolbarControls()
{
    // Children of the toolbar, placed right of the last button (see PlaceToolbarControls).
    Persistent_LoadValue(kValueShowLines, &_ShowLines, kDefaultShowLines);
    showLines_ = new QCheckBox(QStringLiteral("Показывать линии"), toolbar_);
    showLines_->setObjectName(QString::number(IDC_SHOW_LINES));
    showLines_->setChecked(_ShowLines != 0);
    CreateToolTip(showLines_, L"Показывать соединительные линии для узлов дерева");

    Persistent_LoadValue(kValueColored, &_Colored, kDefaultColored);
    colored_ = new QCheckBox(QStringLiteral("Выделение цветом"), toolbar_);
    colored_->setObjectName(QString::number(IDC_COLORED));
    colored_->setChecked(_Colored != 0);
    CreateToolTip(colored_, L"Выделять разными цветами важные пункты в дереве пректа");

    Persistent_LoadValue(kValueFilterItems, &_FilterItems, kDefaultFilterItems);
    filter_ = new QComboBox(toolbar_);
    filter_->setObjectName(QString::number(IDC_FILTER_ITEMS));
    filter_->setEditable(true);
    filter_->setInsertPolicy(QComboBox::NoInsert);
    filter_->addItems({QStringLiteral("Показывать всё"), QStringLiteral("Только пустые"),
                       QStringLiteral("Только с документами")});
    // A stored value outside the list selects nothing, and the box stays empty.
    filter_->setCurrentIndex(_FilterItems >= 0 && _FilterItems < filter_->count() ? _FilterItems : -1);
    if (filter_->currentIndex() < 0)
        filter_->setEditText(QString());
    CreateToolTip(filter_, L"Показывать или не показывать узлы дерева с указаным условием");

    showPreview_ = new QCheckBox(QStringLiteral("Показывать превью"), toolbar_);
    showPreview_->setObjectName(QString::number(IDC_SHOW_PREVIEW));
    showPreview_->setChecked(_ShowPreview);
    showPreview_->setEnabled(true);
    CreateToolTip(showPreview_, L"Показывать превью документов");

    connect(showLines_, &QCheckBox::clicked, this, [this] { Command(IDC_SHOW_LINES); });
    connect(colored_, &QCheckBox::clicked, this, [this] { Command(IDC_COLORED); });
    connect(showPreview_, &QCheckBox::clicked, this, [this] { Command(IDC_SHOW_PREVIEW); });
    // Only an accepted choice counts, as for the selection-accepted notification.
    connect(filter_, &QComboBox::activated, this, [this] { Command(IDC_FILTER_ITEMS); });
}

void MainWindow::PlaceToolbarControls()
{
    QAction* settings = ToolbarAction(IDM_SETTINGS);
    QWidget* button = settings ? toolbar_->widgetForAction(settings) : nullptr;
    if (!button)
        return;
    const int r = button->geometry().x() + button->geometry().width();
    showLines_->setGeometry(r + 24, 4, 185, 24);
    colored_->setGeometry(r + 24, 30, 185, 24);
    filter_->setGeometry(r + 224, 24, 200, 32);
    showPreview_->setGeometry(r + 24, 56, 195, 24);
}

void MainWindow::RestorePlacement()
{
    QSettings store = PlacementStore();
    const QVariant placement = store.value(QStringLiteral("Windows/Placement"));
    if (placement.isValid())
        restoreGeometry(placement.toByteArray());   // an invalid record leaves the default
}

void MainWindow::SavePlacement()
{
    QSettings store = PlacementStore();
    store.setValue(QStringLiteral("Windows/Placement"), saveGeometry());
    store.sync();
    if (store.status() != QSettings::NoError)
        TraceFormat("WritePrivateProfileStruct error number %d\n", static_cast<int>(store.status()));
}

void MainWindow::RecentProjectsAtStart()
{
    Persistent_LoadList();
    DeleteDoubledPaths();
    TraceText("CheckExisterPaths>>>\n");
    TraceFormatInt("_recently_paths size = %d\n", static_cast<int>(_recently_paths.size()));
    DropVanishedRecentPaths();
    TraceText("CheckExisterPaths\n");
    AttachRecentlyMenu(fileMenu_, [this](int id) { Command(id); });
    UpdateRecentlyMenu();
    TraceText("After UpdateRecentlyMenu\n");
}

MainWindow::~MainWindow()
{
    if (!destroyed_)
        TakeDown();
    // The views go before their widgets do.
    if (RightTreeView == rightTree_.get())
        RightTreeView = nullptr;
    if (LeftTreeView == leftTree_.get())
        LeftTreeView = nullptr;
    rightTree_.reset();
    leftTree_.reset();
    if (_hMainWnd == this)
        _hMainWnd = nullptr;
}

// ---- Start tasks ----

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    PlaceToolbarControls();
    // The start tasks run once, shortly after the window first shows.
    if (!startTimerArmed_) {
        startTimerArmed_ = true;
        startTimer_->start();
    }
}

void MainWindow::StartTasks()
{
    StartUpdateCheckOnce();
    if (Arguments.empty())
        return;
    TraceText("Arguments is not empty!");
    _ProjectPath = Arguments;
    _ProjectFolder = ProjectFolderOf(_ProjectPath);
    TraceFormatW(L"_ProjectFolder is %s", _ProjectFolder.c_str());
    if (!LoadProject()) {
        TraceFormatW(L"LoadProject Fail!\n%s", _ProjectPath.c_str());
        AppMessageBox(StrFormatW(L"Ошибка открытия проекта %s", _ProjectPath.c_str()), MB_ICONINFORMATION);
    }
}

// ---- Commands ----

bool MainWindow::event(QEvent* event)
{
    if (event->type() == PostedCommandEvent::EventType()) {
        Command(static_cast<PostedCommandEvent*>(event)->id());
        return true;
    }
    return QMainWindow::event(event);
}

void MainWindow::Command(int id)
{
    CheckWindowThread("MainWindow::Command");
    if (destroyed_)
        return;
    switch (id) {
    case IDM_EXIT:
        RequestClose();
        return;
    case IDC_RASTER_HAS_FINISHED:
        // The selected document's page shows once it is ready, wherever the mouse is.
        // Not while a job runs: the job has the model to itself, and the trees are disabled.
        if (!_background_thread_active) {
            TraceText("IDC_RASTER_HAS_FINISHED\n");
            PreviewSelection();
        }
        return;
    case IDC_NEWVERSION:
        TraceText("IDC_NEWVERSION:\n");
        ShowNewVersionMarks();
        return;
    case IDM_ABOUT:
        if (_background_thread_active) {
            TraceFormat("Command %d: a job is running\n", id);
            return;
        }
        AboutCommand(this, newVersionImage_);
        return;
    default:
        break;
    }
    if (g_commandHandler)
        g_commandHandler(id);
}

void MainWindow::PreviewSelection()
{
    if (!rightTree_ || !_ShowPreview)
        return;
    // The item the selection shows: the current one, when it is the only one selected.
    QTreeWidget* tree = rightTree_->widget();
    QTreeWidgetItem* current = tree->currentItem();
    const bool one = current && current->isSelected() && tree->selectedItems().size() == 1;
    ShowSelectionPreview(one ? TreeView_BoundElement(rightTree_.get(), QtTreeView::FromQt(current)) : nullptr);
}

void MainWindow::DossierSelectionCheck(bool itemState)
{
    if (!rightTree_)
        return;
    QWidget* area = rightTree_->widget()->viewport();
    const bool inside = area->rect().contains(area->mapFromGlobal(QCursor::pos()));
    ::DossierSelectionCheck(rightPane_, rightTree_.get(), itemState, inside);
}

void MainWindow::ShowNewVersionMarks()
{
    if (!_NewVersionOnServer)
        return;
    if (newVersionMark_.isNull()) {
        newVersionImage_ = QPixmap::fromImage(DrawNewVersionImage(IDB_NEWVERSION_BIG));
        newVersionMark_ = QPixmap::fromImage(DrawNewVersionImage(IDB_NEWVERSION_MARK));
    }
    const QIcon mark(newVersionMark_);
    programMenu_->menuAction()->setIcon(mark);
    if (QAction* about = MenuAction(IDM_ABOUT))
        about->setIcon(mark);
    menuBar()->update();
}

// ---- Control state ----

void MainWindow::EnableControlsNow(bool enable)
{
    CheckWindowThread("EnableControls");
    for (QWidget* control : {static_cast<QWidget*>(showLines_), static_cast<QWidget*>(colored_),
                             static_cast<QWidget*>(showPreview_), static_cast<QWidget*>(filter_)})
        control->setEnabled(enable);
    rightTree_->widget()->setEnabled(enable);
    leftTree_->widget()->setEnabled(enable);

    const QList<QAction*> fileItems = fileMenu_->actions();
    QAction* recent = fileItems.size() > kRecentlyMenuPosition ? fileItems[kRecentlyMenuPosition] : nullptr;
    auto setMenu = [this](int id, bool on) {
        if (QAction* a = MenuAction(id))
            a->setEnabled(on);
    };
    auto setTool = [this](int id, bool on) {
        if (QAction* a = ToolbarAction(id))
            a->setEnabled(on);
    };
    if (!enable) {
        if (recent)
            recent->setEnabled(false);
        for (const MainCommandSpec& command : MainCommandTable()) {
            if (command.disabledWhileBusy) {
                setMenu(command.id, false);
                setTool(command.id, false);
            }
        }
        return;
    }
    if (recent)
        recent->setEnabled(!_recently_paths.empty());
    bool openSubmission = false;
    if (_ProjectCreated) {
        if (_curSubSequenceInt >= 0 && _curSubSequenceInt < static_cast<int>(_Submissions.size()))
            openSubmission = _Submissions[static_cast<std::size_t>(_curSubSequenceInt)].Closed == 0;
        else
            TraceText("_curSubSequenceInt wrong!\n");
    }
    for (const MainCommandSpec& command : MainCommandTable()) {
        if (!command.disabledWhileBusy)
            continue;
        bool on = !command.enabledWithProject || _ProjectCreated;
        if (command.id == IDM_CLOSE_SUBMISSION)
            on = on && openSubmission;
        setMenu(command.id, on);
        setTool(command.id, on);
    }
}

void MainWindow::SetStatusTextNow(int part, const std::wstring& text)
{
    CheckWindowThread("SetStatusText");
    status_->SetPartText(part, QString::fromStdWString(text));
    // Shown at once: the window thread may be busy with the operation the text names.
    if (status_->isVisible())
        status_->repaint(status_->PartRect(part));
}

void MainWindow::SetProgressRangeNow(int max)
{
    CheckWindowThread("SetProgressRange");
    status_->Progress()->setRange(0, std::max(0, max));
}

void MainWindow::SetProgressPosNow(int pos)
{
    CheckWindowThread("SetProgressPos");
    status_->Progress()->setValue(pos);
}

void MainWindow::ShowProgressNow(bool visible)
{
    CheckWindowThread("ShowProgress");
    status_->Progress()->setVisible(visible);
}

bool MainWindow::IsProgressVisibleNow() const
{
    CheckWindowThread("IsProgressVisible");
    return !status_->Progress()->isHidden();
}

void MainWindow::SetWindowTitleNow(const std::wstring& title)
{
    CheckWindowThread("SetWindowTitle");
    setWindowTitle(QString::fromStdWString(title));
}

// ---- Layout and splitters ----

void MainWindow::Relayout()
{
    if (!client_ || !leftPane_ || !rightPane_)
        return;
    const int w = client_->width();
    const int h = client_->height();
    KeepSplittersInReach(w);
    const int statusWidth = status_->width();
    status_->BreakButton()->setGeometry(statusWidth - 115, 2, 100, statusHeight_ - 4);
    leftPane_->setGeometry(0, 0, leftWidth_, h);
    int rightWidth = w - leftWidth_ - 4;
    if (_ShowPreview) {
        rightWidth -= 4 + previewWidth_;
        _previewX = w - previewWidth_;
        if (_hPreviewWnd)
            _hPreviewWnd->setGeometry(_previewX, 0, previewWidth_, h);
        else
            CreatePreviewWindow(client_, 0, previewWidth_, h);
    }
    rightPane_->setGeometry(leftWidth_ + 4, 0, std::max(0, rightWidth), h);
    status_->Progress()->setGeometry(650, 2, std::max(0, statusWidth - 771), statusHeight_ - 4);
    PlaceToolbarControls();
    client_->update();
}

void MainWindow::KeepSplittersInReach(int w)
{
    // The drag limits hold for the current width too: after a drag in a wide window, a
    // narrower one would otherwise lay the panes over each other, with the dossier pane 0 px
    // wide and both splitters under a pane where no mouse reaches them. The submissions pane
    // gives way first, then the preview pane.
    if (!_ShowPreview) {
        leftWidth_ = std::clamp(leftWidth_, kMinLeftWidth, kMaxLeftWidthWithoutPreview);
        return;
    }
    // An area too narrow for the limits (one not laid out yet) leaves the widths as they are.
    if (w < kMinLeftWidth + kMinDossierSpan + kMinPreviewWidth)
        return;
    leftWidth_ = std::max(leftWidth_, kMinLeftWidth);
    previewWidth_ = std::max(previewWidth_, kMinPreviewWidth);
    if (w - previewWidth_ - leftWidth_ < kMinDossierSpan)
        leftWidth_ = std::max(kMinLeftWidth, w - previewWidth_ - kMinDossierSpan);
    if (w - previewWidth_ - leftWidth_ < kMinDossierSpan)
        previewWidth_ = std::max(kMinPreviewWidth, w - leftWidth_ - kMinDossierSpan);
}

void MainWindow::SetDossierTreeLines(bool on)
{
    if (!rightTree_)
        return;
    QTreeWidget* tree = rightTree_->widget();
    tree->setProperty(kLinesProperty, on);
    tree->viewport()->repaint();
}

void MainWindow::OnLeftButtonDown(int x)
{
    if (Near(x, leftWidth_)) {
        dragLeft_ = 1;
        client_->setCursor(Qt::SplitHCursor);
        return;
    }
    dragLeft_ = 0;
    if (_ShowPreview && Near(x, _previewX)) {
        dragPreview_ = 1;
        client_->setCursor(Qt::SplitHCursor);
    } else {
        dragPreview_ = 0;
    }
}

void MainWindow::OnMouseMove(int x, Qt::MouseButtons buttons)
{
    if (x < kMinLeftWidth || (x > kMaxLeftWidthWithoutPreview && !_ShowPreview))
        return;
    if (buttons == Qt::LeftButton) {
        if (dragLeft_) {
            if (_ShowPreview && _previewX - x < kMinDossierSpan)
                return;
            leftWidth_ = x;
            DrawBar(x);
        } else if (dragPreview_) {
            if (client_->width() - x < kMinPreviewWidth || x - leftWidth_ < kMinDossierSpan)
                return;
            _previewX = x;
            previewWidth_ = client_->width() - x;
            DrawBar(x);
        }
    }
    if (Near(x, leftWidth_) || (_ShowPreview && Near(x, _previewX)))
        client_->setCursor(Qt::SplitHCursor);
    else
        client_->unsetCursor();
}

void MainWindow::OnLeftButtonUp()
{
    if (dragLeft_ || dragPreview_) {
        HideBar();
        dragLeft_ = 0;
        dragPreview_ = 0;
    }
    // Every release on the window's own area lays the window out again.
    QMetaObject::invokeMethod(this, [this] { Relayout(); }, Qt::QueuedConnection);
}

void MainWindow::DrawBar(int x)
{
    bar_->setGeometry(x - 8, 0, 16, client_->height());
    bar_->show();
    bar_->raise();
}

void MainWindow::HideBar() { bar_->hide(); }

QRect MainWindow::SplitterBar() const { return bar_ && !bar_->isHidden() ? bar_->geometry() : QRect(); }

// ---- Closing ----

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The window goes only through its own take-down, after the questions.
    event->ignore();
    RequestClose();
}

bool MainWindow::RequestClose()
{
    CheckWindowThread("MainWindow::RequestClose");
    if (closing_ || destroyed_)
        return false;
    // The job first: a save while it changes the model would write a half-changed dossier.
    if (_background_thread_active && !AskToStopJob())
        return false;
    if (jobAbandoned_) {
        // The job still changes the model: nothing is written, and the user is told so.
        // The window is on its way out: a second close while the box shows starts nothing.
        closing_ = true;
        if (_ProjectCreated && _ProjectSaved == 0)
            AppMessageBox(kNotSavedJobRunning, MB_ICONWARNING);
    } else if (_ProjectCreated && _ProjectSaved == 0) {
        const int answer = AppMessageBox(L"Проект был изменен.\nСохранить изменеия перед выходом?", MB_YESNOCANCEL);
        if (answer != IDYES && answer != IDNO)
            return false;
        if (answer == IDYES && !SaveCurrentProject(this))
            return false;
    }
    Destroy();
    return true;
}

bool MainWindow::AskToStopJob()
{
    if (AppMessageBox(L"Операция не закончена. Прервать?", MB_YESNOCANCEL) != IDYES)
        return false;
    _break_background_thread = true;
    if (!WaitForJobToStop()) {
        // The window goes all the same; the job keeps the model, so nothing may save it.
        TraceText("The operation did not stop in time; closing without it\n");
        jobAbandoned_ = true;
    }
    return true;
}

bool MainWindow::WaitForJobToStop()
{
    // The job may be waiting for this thread (a status text, a question): events flow while
    // it winds down, and closing is not started a second time meanwhile.
    closing_ = true;
    const bool stopped = WaitWithEvents([] { return !_background_thread_active; }, options_.jobStopLimit);
    closing_ = false;
    return stopped;
}

void MainWindow::StopConversionPool()
{
    if (!_MSWord_available)
        return;
    // Queued conversions are dropped; running ones finish (each is time-limited) while
    // events flow, since a finishing task may be waiting for this thread.
    if (_poolInited && _pool)
        _pool->purge();
    WaitWithEvents([] { return COMMFC_Pool_GetTasksQueued() == 0 && COMMFC_Pool_GetTasksRunning() == 0; },
                   COMMFC_ConversionTimeLimit() + std::chrono::seconds(10));
    TraceText("After Pool DeInit");
    COMMFC_DeInit();
    TraceText("After Comm DeInit");
}

void MainWindow::TakeDown()
{
    destroyed_ = true;
    try {
        // The web-page and update-request threads end on their own, each within its bound.
        WaitWithEvents([] { return !WebPageBusy(); }, std::chrono::seconds(5));
        StopUpdateCheck();
        StopConversionPool();
        HideBar();
        SavePlacement();
    } catch (...) {
        TraceText("WM_DESTROY: EXCEPTION_EXECUTE_HANDLER! \n");
    }
    SetPreviewLoader({});
    AttachRecentlyMenu(nullptr, {});
    for (QShortcut* shortcut : shortcuts_)
        shortcut->setEnabled(false);
    // No call of a job or worker reaches the widgets from here on.
    MainWindowServices::Instance().Detach();
    CloseLogMutex();
}

void MainWindow::Destroy()
{
    TakeDown();
    hide();
    // A job that would not stop may still hold the trees: the window then stays in memory,
    // hidden and cut off from the services, until the process ends.
    if (!(jobAbandoned_ && _background_thread_active))
        deleteLater();
    if (options_.quitWhenDestroyed)
        QCoreApplication::exit(0);
}

// ---- Parts ----

QAction* MainWindow::MenuAction(int id) const
{
    const auto it = menuActions_.find(id);
    return it == menuActions_.end() ? nullptr : it->second;
}

QAction* MainWindow::ToolbarAction(int id) const
{
    const auto it = toolActions_.find(id);
    return it == toolActions_.end() ? nullptr : it->second;
}

QCheckBox* MainWindow::CheckBox(int id) const
{
    switch (id) {
    case IDC_SHOW_LINES: return showLines_;
    case IDC_COLORED: return colored_;
    case IDC_SHOW_PREVIEW: return showPreview_;
    default: return nullptr;
    }
}

QProgressBar* MainWindow::ProgressBar() const { return status_->Progress(); }
QPushButton* MainWindow::BreakButton() const { return status_->BreakButton(); }
PreviewPane* MainWindow::Preview() const { return _hPreviewWnd; }
