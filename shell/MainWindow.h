#pragma once
// The main window: menu, toolbar with its check boxes and filter box, the submissions pane
// and the dossier pane side by side with two draggable splitters, the preview pane at the
// right edge, and the status bar with the progress bar and "Прервать". It carries out the
// window services on these widgets (shell/MainWindowServices.h), its own start tasks and
// its closing; every other command goes to the installed command handler.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPixmap>
#include <QSize>

class MainStatusBar;
class PreviewPane;
class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QMenu;
class QProgressBar;
class QPushButton;
class QRubberBand;
class QTimer;
class QToolBar;
class QtTreeView;
class QProxyStyle;
class QShortcut;

// Command and control ids of the main window.
enum MainWindowId : int {
    IDM_NEW_PROJECT = 32774,
    IDM_LOAD_PROJECT = 32789,
    IDM_SAVE_PROJECT = 32790,
    IDM_SAVE_PROJECT_AS = 32791,
    IDM_IMPORT_XML = 32772,
    IDM_EXPORT_XML = 32803,
    IDM_EXIT = 105,
    IDM_DOSSIER_PROPERTIES = 32782,
    IDM_SUBSTANCES = 32783,
    IDM_SOLVENTS = 32839,
    ID_DOC_CHECK = 32816,
    IDM_SUBMISSIONS = 32824,
    IDM_NEW_SUBMISSION = 32827,
    IDM_CLOSE_SUBMISSION = 32826,
    IDM_SETTINGS = 32819,
    IDM_ABOUT = 104,
    IDC_TOOLBAR = 1000,
    IDC_SHOW_LINES = 1101,
    IDC_FILTER_ITEMS = 1102,
    IDC_COLORED = 1103,
    IDC_SHOW_PREVIEW = 1104,
    IDC_STATUSBAR = 2000,
    IDC_PROGRESS = 2001,
    IDC_BREAK = 1136,
};

// Set when the main window is created: the conversion pool is started, taken down and
// re-sized only while it is set.
extern bool _MSWord_available;
// The project named on the command line; never cleared.
extern std::wstring Arguments;
class MainWindow;
// The main window while it exists. Window thread.
extern MainWindow* _hMainWnd;

// The command-line tail as a project path: every '"' removed, wherever it stands.
std::wstring ArgumentsFromCommandLine(const std::wstring& tail);
// The smallest window size at a vertical logical DPI (0: not known yet).
QSize MinimumWindowSize(int dpi);

// Closing while a job that was asked to stop still runs: the project is not written.
inline constexpr const wchar_t* kNotSavedJobRunning =
    L"Проект не сохранён: операция не закончилась.\nИзменения, внесённые после последнего сохранения, не записаны.";

// The commands that the window does not carry out itself (menu, toolbar, controls, recent
// projects, the import and preview notifications, "Прервать") go to this handler, on the
// window thread. True: handled.
using MainCommandHandler = std::function<bool(int id)>;
void SetMainCommandHandler(MainCommandHandler handler);   // empty: none

// The file that keeps the window placement, beside the settings store: INI, group
// "Windows", key "Placement".
inline constexpr const char* kPlacementFile = "VelmoraWindows";

// Limits of the two splitters: the submissions pane's width, the preview pane's width, and
// the distance between the splitters (the dossier pane and its gap).
inline constexpr int kMinLeftWidth = 150;
inline constexpr int kMaxLeftWidthWithoutPreview = 500;
inline constexpr int kMinPreviewWidth = 100;
inline constexpr int kMinDossierSpan = 500;

struct MainWindowOptions {
    // Look for a working office at creation (tests of the window leave it out: PDFs are
    // rastered without it). The pool of two workers is started either way.
    bool startOffice = true;
    // End the application's event loop once the window is gone.
    bool quitWhenDestroyed = true;
    // How long closing waits, with events flowing, for a job asked to stop.
    std::chrono::milliseconds jobStopLimit{std::chrono::seconds(30)};
};

class MainWindow : public QMainWindow {
public:
    explicit MainWindow(const MainWindowOptions& options = {});
    ~MainWindow() override;

    // ---- Commands (window thread) ----
    // Carries out a command as the window's command dispatch does: "Вы&ход", the
    // conversion and new-version notifications here, the rest through the handler.
    void Command(int id);

    // ---- Window services on the widgets (window thread) ----
    void EnableControlsNow(bool enable);
    void SetStatusTextNow(int part, const std::wstring& text);
    void SetProgressRangeNow(int max);
    void SetProgressPosNow(int pos);
    void ShowProgressNow(bool visible);
    bool IsProgressVisibleNow() const;
    void SetWindowTitleNow(const std::wstring& title);

    // The new-version marks on "&Программа" and "&О программе...", when the update check
    // reported a newer version.
    void ShowNewVersionMarks();
    // The new-version picture (24 x 24) once the marks were put on; null before.
    QPixmap NewVersionImage() const { return newVersionImage_; }

    // Re-evaluates the selected dossier item, as a change of its state does: with exactly
    // one item selected and the mouse over the tree, the selection reaction runs for it.
    void DossierSelectionCheck(bool itemState);
    // The preview pane shows the selected document's page, or nothing.
    void PreviewSelection();

    // Places every child for the current size (the layout of a size change).
    void Relayout();
    // The dossier tree drawn with or without connecting lines.
    void SetDossierTreeLines(bool on);

    // ---- Closing ----
    // Closing the window, and "Вы&ход": the job question when a job runs (the job is asked
    // to stop and waited for), then the save question for a modified project, then the
    // window goes. A job that did not stop in time leaves the project unwritten, with a
    // message in place of the save question. False when the window stays.
    bool RequestClose();
    // While the window thread waits for the conversion pool (events flowing, the controls
    // off), a close request is answered at once and carried out once the wait is over, outside
    // it. EndPoolWait is true when the window is to close; its take-down is then posted.
    void BeginPoolWait();
    bool EndPoolWait();
    bool CloseDecided() const { return closeAfterWait_; }
    // True once the window has been taken down (its services no longer reach it).
    bool IsDestroyed() const { return destroyed_; }
    // True when closing had to leave a job running that did not stop in time.
    bool JobAbandoned() const { return jobAbandoned_; }

    // ---- Parts, for the commands and for tests ----
    QAction* MenuAction(int id) const;
    QAction* ToolbarAction(int id) const;
    QMenu* FileMenu() const { return fileMenu_; }
    QMenu* ProgramMenu() const { return programMenu_; }
    QToolBar* Toolbar() const { return toolbar_; }
    QCheckBox* CheckBox(int id) const;
    QComboBox* FilterBox() const { return filter_; }
    MainStatusBar* Status() const { return status_; }
    QProgressBar* ProgressBar() const;
    QPushButton* BreakButton() const;
    QWidget* ClientArea() const { return client_; }
    QFrame* SubmissionsPane() const { return leftPane_; }
    QFrame* DossierPane() const { return rightPane_; }
    QtTreeView* DossierTree() const { return rightTree_.get(); }
    QtTreeView* SubmissionsTree() const { return leftTree_.get(); }
    PreviewPane* Preview() const;
    int LeftWidth() const { return leftWidth_; }
    int PreviewWidth() const { return previewWidth_; }
    int StatusHeight() const { return statusHeight_; }
    int Dpi() const { return dpi_; }

    // Splitter handling of the client area (x in client coordinates).
    void OnLeftButtonDown(int x);
    void OnMouseMove(int x, Qt::MouseButtons buttons);
    void OnLeftButtonUp();
    bool DraggingSplitter() const { return dragLeft_ || dragPreview_; }
    QRect SplitterBar() const;   // the bar drawn while dragging; empty when none is shown

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateMenus();
    void CreateChildWindow();
    void CreateToolbarControls();
    void PlaceToolbarControls();
    void StartTasks();
    void ReleaseOfficeCheckSoon();
    bool AskToStopJob();       // false: the window stays
    bool WaitForJobToStop();   // false: the job still runs at the limit
    void TakeDown();
    void Destroy();
    void StopConversionPool();
    void DropQueuedConversions();
    void FitMinimumToScreen();
    void RestorePlacement();
    void SavePlacement();
    void RecentProjectsAtStart();
    void KeepSplittersInReach(int clientWidth);
    void DrawBar(int x);
    void HideBar();
    bool Near(int x, int s) const { return s - 4 < x && x < s + 4; }

    MainWindowOptions options_;
    std::map<int, QAction*> menuActions_;
    std::map<int, QAction*> toolActions_;
    QMenu* fileMenu_ = nullptr;
    QMenu* programMenu_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QCheckBox* showLines_ = nullptr;
    QCheckBox* colored_ = nullptr;
    QCheckBox* showPreview_ = nullptr;
    QComboBox* filter_ = nullptr;
    MainStatusBar* status_ = nullptr;
    QWidget* client_ = nullptr;
    QFrame* leftPane_ = nullptr;
    QFrame* rightPane_ = nullptr;
    std::unique_ptr<QtTreeView> leftTree_;
    std::unique_ptr<QtTreeView> rightTree_;
    QProxyStyle* treeStyle_ = nullptr;
    QProxyStyle* menuBarStyle_ = nullptr;
    QRubberBand* bar_ = nullptr;
    QTimer* startTimer_ = nullptr;
    QElapsedTimer progressPainted_;   // since the progress bar last painted a step
    std::vector<QShortcut*> shortcuts_;
    QPixmap newVersionImage_;
    QPixmap newVersionMark_;

    int leftWidth_ = 300;
    int previewWidth_ = 400;
    int toolbarHeight_ = 0;
    int statusHeight_ = 0;
    int dpi_ = 0;
    int dragLeft_ = 0;
    int dragPreview_ = 0;
    bool startTimerArmed_ = false;
    bool screenWatched_ = false;
    QSize fittedFrame_;   // the frame the minimum size was last fitted with
    bool closing_ = false;
    bool poolWait_ = false;
    bool closeAfterWait_ = false;
    bool destroyed_ = false;
    bool jobAbandoned_ = false;
    bool placementSaved_ = false;
};
