// The main window: its creation, start tasks, commands and parts; the rest of it in MainWindow*.cpp.
#include "shell/MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QFrame>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRubberBand>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossierui/DialogHelpers.h"
#include "dossierui/QtTreeView.h"
#include "dossierui/SubmissionIcons.h"
#include "dossierui/TreeCommands.h"
#include "foundation/Format.h"
#include "foundation/Log.h"
#include "foundation/ProjectPaths.h"
#include "preview/Commfc.h"
#include "previewui/PreviewPane.h"
#include "shell/AboutDialog.h"
#include "shell/MainCommands.h"
#include "shell/MainStatusBar.h"
#include "shell/MainWindowImages.h"
#include "shell/MainWindowServices.h"
#include "shell/MainWindowSplitters.h"
#include "shell/MainWindowStyles.h"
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

// How long after the start tasks the office check begins, unless a Word document needs it sooner.
constexpr int kOfficeCheckAfterStartMs = 1000;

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

}   // namespace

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
    // soffice is checked off the window thread once the start is over (StartTasks); a Word
    // document asked for before that begins the check and waits for it on its worker.
    if (options_.startOffice)
        COMMFC_DeferInit();
    // Without an office PDFs are still previewed: the pool starts in any case.
    _MSWord_available = true;
    TraceFormat("_MSWord_available = %d\n", _MSWord_available ? 1 : 0);
    if (_MSWord_available) {
        TraceText("before COMMFC::COMMFC_Pool_Init>>>>\n");
        COMMFC::COMMFC_Pool_Init(2);
    }
    Persistent_LoadSettings();
    _hMainWnd = this;
    dpi_ = logicalDpiY();

    setWindowTitle(QString::fromStdWString(_AppTitle));
    FitMinimumToScreen();
    resize(minimumSize());
    CreateMenus();
    CreateChildWindow();

    // From here on the logic reaches these widgets through the window services.
    MainWindowServices::Instance().Attach(this);
    SetPreviewLoader(
        [](const std::wstring* bmp) { RunOnWindowThread([bmp] { LoadPreview(bmp ? bmp->c_str() : nullptr); }); });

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
    // Styled while still empty: a style change lays out the bar's titles again.
    menuBar()->setStyle(MarkStyle());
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
    client_ = CreateMainClientArea(this);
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

    // Alt+"?" and Alt+"/" open the About dialog whichever of the window's controls has the
    // focus (a tree item, as a rule), and not while a dialog is in front.
    for (const QKeySequence& keys : {QKeySequence(Qt::ALT | Qt::Key_Question), QKeySequence(Qt::ALT | Qt::Key_Slash)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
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
    showLines_ = new QCheckBox(QStringLiteral("Показывать линии"), toolbar_);
    showLines_->setObjectName(QString::number(IDC_SHOW_LINES));
    showLines_->setChecked(_ShowLines != 0);
    CreateToolTip(showLines_, L"Показывать соединительные линии для узлов дерева");

    colored_ = new QCheckBox(QStringLiteral("Выделение цветом"), toolbar_);
    colored_->setObjectName(QString::number(IDC_COLORED));
    colored_->setChecked(_Colored != 0);
    CreateToolTip(colored_, L"Выделять разными цветами важные пункты в дереве пректа");

    filter_ = new QComboBox(toolbar_);
    filter_->setObjectName(QString::number(IDC_FILTER_ITEMS));
    filter_->setEditable(true);
    filter_->setInsertPolicy(QComboBox::NoInsert);
    filter_->addItems(
        {QStringLiteral("Показывать всё"), QStringLiteral("Только пустые"), QStringLiteral("Только с документами")});
    // A stored value outside the list selects nothing, and the box stays empty.
    filter_->setCurrentIndex(_FilterItems >= 0 && _FilterItems < filter_->count() ? _FilterItems : -1);
    if (filter_->currentIndex() < 0)
        filter_->setEditText(QString());
    CreateToolTip(filter_, L"Показывать или не показывать узлы дерева с указаным условием");

    showPreview_ = new QCheckBox(QStringLiteral("Показывать превью"), toolbar_);
    showPreview_->setObjectName(QString::number(IDC_SHOW_PREVIEW));
    showPreview_->setChecked(_ShowPreview != 0);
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
    // Now the frame is known, and the window can move to another screen.
    FitMinimumToScreen();
    if (QWindow* handle = windowHandle(); handle && !screenWatched_) {
        screenWatched_ = true;
        connect(handle, &QWindow::screenChanged, this, [this] { FitMinimumToScreen(); });
    }
    PlaceToolbarControls();
    // The start tasks run once, shortly after the window first shows: as soon as it has been
    // exposed and painted, or at the latest when the start timer runs out.
    if (!startTimerArmed_) {
        startTimerArmed_ = true;
        startTimer_->start();
        if (QWindow* window = windowHandle())
            window->installEventFilter(this);
    }
}

void MainWindow::FitMinimumToScreen()
{
    // The minimum of the display's DPI, but never more than the screen's free area holds with
    // the window's frame: on a small screen the window must still be seen whole.
    const QSize minimum = MinimumWindowSize(dpi_);
    const QScreen* shown = screen();
    if (!shown) {
        setMinimumSize(minimum);
        return;
    }
    const QSize frame = frameGeometry().size() - geometry().size();
    fittedFrame_ = frame;
    const QSize room = (shown->availableGeometry().size() - frame).expandedTo(QSize(1, 1));
    setMinimumSize(minimum.boundedTo(room));
    // Sized before its frame was known, or placed on a larger screen before: made to fit.
    if (!(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) &&
        (width() > room.width() || height() > room.height()))
        resize(size().boundedTo(room));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    QWindow* window = windowHandle();
    if (watched == window && event->type() == QEvent::Expose && window->isExposed()) {
        window->removeEventFilter(this);
        // The expose paints the window; the timer's next round comes after that paint.
        if (startTimer_->isActive())
            startTimer_->start(0);
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::StartTasks()
{
    StartUpdateCheckOnce();
    if (Arguments.empty()) {
        ReleaseOfficeCheckSoon();
        return;
    }
    TraceText("Arguments is not empty!");
    _ProjectPath = Arguments;
    _ProjectFolder = ProjectFolderOf(_ProjectPath);
    TraceFormatW(L"_ProjectFolder is %s", _ProjectFolder.c_str());
    if (!LoadProject()) {
        TraceFormatW(L"LoadProject Fail!\n%s", _ProjectPath.c_str());
        // The message waits for the user; the office check need not.
        ReleaseOfficeCheckSoon();
        AppMessageBox(StrFormatW(L"Ошибка открытия проекта %s", _ProjectPath.c_str()), MB_ICONINFORMATION);
    }
    ReleaseOfficeCheckSoon();
}

void MainWindow::ReleaseOfficeCheckSoon()
{
    // soffice answering its version costs more processor than a whole start of ours: it comes
    // after the project's tree has been painted and the first clicks have been served.
    QTimer::singleShot(kOfficeCheckAfterStartMs, this, [] { COMMFC_ReleaseInit(); });
}

// ---- Commands ----

bool MainWindow::event(QEvent* event)
{
    if (event->type() == PostedCommandEvent::EventType()) {
        Command(static_cast<PostedCommandEvent*>(event)->id());
        return true;
    }
    // A window manager tells the frame's size after the window shows, and may change it.
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && isVisible() &&
        frameGeometry().size() - geometry().size() != fittedFrame_)
        FitMinimumToScreen();
    return QMainWindow::event(event);
}

void MainWindow::Command(int id)
{
    CheckWindowThread("MainWindow::Command");
    if (destroyed_)
        return;
    switch (id) {
    case IDM_EXIT: RequestClose(); return;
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
    default: break;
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
