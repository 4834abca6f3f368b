// The program's life cycle around the main window: the command-line project, the start tasks,
// the closing questions (also for "Вы&ход"), closing while a job runs, the window placement
// and the recent projects at start.
#include "MainWindowTestSupport.h"

#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QSettings>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "dossier/Submissions.h"
#include "dossierui/TreeCommands.h"
#include "foundation/ProjectPaths.h"
#include "preview/Commfc.h"
#include "preview/PreviewCache.h"
#include "previewui/PreviewPane.h"
#include "shell/MainStatusBar.h"
#include "shell/MainWindowServices.h"
#include "shell/RecentProjectsMenu.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;

namespace {

// ---- The command line ----

struct ArgumentCase {
    const char* name;
    const wchar_t* tail;
    const wchar_t* path;
    const wchar_t* folder;
};
// gtest prints the parameter with this in failure messages, so a failing case shows its name
// instead of the wide-string pointers.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ArgumentTable : public ::testing::TestWithParam<ArgumentCase> {};

// Each case goes through both steps in turn. For "/data/a\"b/p.PRD" the quote is dropped wherever
// it stands, giving "/data/ab/p.PRD", and the folder keeps its trailing separator as "/data/ab/".
// "p.PRD" has no separator at all, so its folder is empty.
TEST_P(ArgumentTable, QuotesGoAndTheFolderEndsAtTheLastSeparator)
{
    const ArgumentCase& c = GetParam();
    const std::wstring path = ArgumentsFromCommandLine(c.tail);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(ProjectFolderOf(path), c.folder);
}

// The last lambda turns each case's name into the test's suffix, so every name must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tails, ArgumentTable,
    ::testing::Values(ArgumentCase{"QuotedPathWithBlanks", L"\"/home/u/Мои проекты/p 1.PRD\"",
                                   L"/home/u/Мои проекты/p 1.PRD", L"/home/u/Мои проекты/"},
                      ArgumentCase{"QuoteInTheMiddle", L"/data/a\"b/p.PRD", L"/data/ab/p.PRD", L"/data/ab/"},
                      ArgumentCase{"OnlyQuotes", L"\"\"", L"", L""}, ArgumentCase{"Empty", L"", L"", L""},
                      ArgumentCase{"NameAlone", L"p.PRD", L"p.PRD", L""}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

// All tests below share the fixture's window, folder, settings, dialogs and log helpers through
// this class.
class LifecycleTest : public MainWindowFixture {};

// ---- Start tasks ----

TEST_F(LifecycleTest, CommandLineProjectLoadsWithBothTreesAndItsPreview)
{
    // The project is written by one run of the window and opened from the command line by the next.
    Open();
    // A first run of the window writes the project and is closed completely. ResetProjectState
    // then clears the project globals, so the checks that follow see only what the command-line
    // start does.
    const fs::path project = WriteProject();
    ASSERT_TRUE(window->RequestClose());
    ASSERT_TRUE(WindowGone());
    ResetProjectState();
    // The pointer is moved off the screen before the second window appears, so it rests nowhere
    // over the window.
    QCursor::setPos(-100, -100);

    // The path is wrapped in quotes, as a path with blanks arrives on a command line.
    // ArgumentsFromCommandLine strips them, as the table above checks.
    Arguments = ArgumentsFromCommandLine(L"\"" + PathToWide(project) + L"\"");
    OpenShown();
    window->resize(1500, 900);
    // The load counts as done once the project exists and exactly one save has been counted, with
    // a 20-second limit.
    ASSERT_TRUE(WaitWithEvents([] { return _ProjectCreated && _ProjectSaved == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(_ProjectPath, PathToWide(project));
    // The folder is the project's directory with a trailing "/", matching what ProjectFolderOf
    // returns.
    EXPECT_EQ(_ProjectFolder, PathToWide(folder) + L"/");
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_STATE)), L"Загружено");
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_FILES)), L"1");
    // The title is the application title, two blanks, then the full project path.
    EXPECT_EQ(W(window->windowTitle()), _AppTitle + L"  " + PathToWide(project));
    EXPECT_TRUE(window->MenuAction(IDM_SAVE_PROJECT)->isEnabled());
    EXPECT_GT(window->SubmissionsTree()->widget()->topLevelItemCount(), 0);
    // The log must show that the start took the command-line branch and derived the same folder.
    const std::string log = NewLog();
    EXPECT_NE(log.find("Arguments is not empty!"), std::string::npos);
    EXPECT_NE(log.find("_ProjectFolder is " + folder.string() + "/"), std::string::npos);
    // The window as the start leaves it, before anything is clicked.
    SaveArtifact(window->grab().toImage(), "main_window_started.png");

    // The document selected, the cursor away from the tree: the conversion's end shows its page.
    QtTreeView* view = window->DossierTree();
    // The document item is made current and centred, and the other tree is expanded, so the
    // screenshot shows both trees filled.
    QTreeWidget* tree = view->widget();
    HTREEITEM doc = TreeView_FindFileName(view, nullptr, "doc.pdf");
    ASSERT_NE(doc, nullptr);
    tree->clearSelection();
    tree->setCurrentItem(view->ToQt(doc));
    tree->scrollToItem(view->ToQt(doc), QAbstractItemView::PositionAtCenter);
    tree->horizontalScrollBar()->setValue(0);
    window->SubmissionsTree()->widget()->expandAll();
    // The predicate never holds, so this simply lets events run for 50 ms while the layout
    // settles.
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
    ASSERT_NE(window->Preview(), nullptr);
    // The pointer is placed over the preview, away from the tree, before the conversion's end is
    // signalled.
    QCursor::setPos(window->Preview()->mapToGlobal(window->Preview()->rect().center()));
    // Posting this command stands for the raster conversion finishing. The preview then has up to
    // 60 seconds to hold a bitmap.
    PostMainWindowCommand(IDC_RASTER_HAS_FINISHED);
    ASSERT_TRUE(WaitWithEvents([this] { return window->Preview() && window->Preview()->HasBitmap(); },
                               std::chrono::seconds(60)));
    // The bitmap must have the same 595 by 842 size that FitPreview is given below for placing the
    // sheet.
    EXPECT_EQ(window->Preview()->BitmapSize(), QSize(595, 842));
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(100));

    const QImage shot = window->grab().toImage();
    SaveArtifact(shot, "main_window_project.png");
    // The project behind the picture, to open with the program itself.
    const fs::path sample = fs::path(VELMORA_ARTIFACT_DIR) / "sample-project";
    // Any earlier sample folder is removed first, so no stale files from another run stay beside
    // the copied project and its PDF.
    fs::remove_all(sample);
    fs::create_directories(sample);
    fs::copy_file(project, sample / project.filename());
    fs::copy_file(folder / "doc.pdf", sample / "doc.pdf");
    // The page stands on its white sheet in the pane.
    const QRect pane = window->Preview()->geometry();
    // The sheet's place is recomputed the way the pane lays it out, using the pane size less 4 in
    // each direction and the preview margins.
    const PreviewFit fit = FitPreview(595, 842, pane.width() - 4, pane.height() - 4, kPreviewMarginX, kPreviewMarginY);
    // The point is moved 3 pixels inside the sheet's top-left corner and mapped into window
    // coordinates, so it samples the sheet and not its edge in the grabbed image.
    const QPoint sheetCorner = window->Preview()->mapTo(window.data(), window->Preview()->contentsRect().topLeft() +
                                                                           fit.sheet.topLeft() + QPoint(3, 3));
    EXPECT_EQ(QColor(shot.pixel(sheetCorner)), QColor(Qt::white));
}

// soffice answering its version costs more than a start: the check waits until the command-line
// project has been loaded and shown, then runs on its own.
TEST_F(LifecycleTest, OfficeCheckRunsAfterTheCommandLineProjectIsShown)
{
    // The same two-run pattern as above: the project is written by one window, then opened from
    // the command line by the next.
    Open();
    const fs::path project = WriteProject();
    ASSERT_TRUE(window->RequestClose());
    ASSERT_TRUE(WindowGone());
    ResetProjectState();

    // A fake soffice script that prints a version line is placed in its own folder. Giving the
    // owner all permissions makes it executable.
    const fs::path bin = folder / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "soffice") << "#!/bin/sh\necho LibreOffice 0.0\n";
    fs::permissions(bin / "soffice", fs::perms::owner_all);
    // getenv may return null, so an unset PATH is kept as an empty string.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The fake's folder is put first on PATH, so the office lookup finds it before any installed
    // soffice.
    setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    // PATH is restored by this destructor when the test's scope ends, including an early return
    // from a failed ASSERT.
    struct RestorePath {
        std::string path;
        ~RestorePath() { setenv("PATH", path.c_str(), 1); }
    } restore{savedPath};

    Arguments = ArgumentsFromCommandLine(L"\"" + PathToWide(project) + L"\"");
    MainWindowOptions options = TestOptions();
    // Only with startOffice set does the window run the office check. Right after Open the check
    // must still be deferred.
    options.startOffice = true;
    Open(options);
    EXPECT_TRUE(COMMFC_InitDeferred());
    window->show();
    ASSERT_TRUE(WaitWithEvents([] { return _ProjectCreated && _ProjectSaved == 1; }, std::chrono::seconds(20)));
    // The deferral ends by itself once the project is shown. COMMFC_WaitInit then waits for the
    // check's result.
    ASSERT_TRUE(WaitWithEvents([] { return !COMMFC_InitDeferred(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(COMMFC_WaitInit());
    // The office program found is the fake script, proving the check searched PATH.
    EXPECT_EQ(_pMainWordApp, (bin / "soffice").string());
    const std::string log = NewLog();
    // The loaded marker is searched only after the command-line line. If that line is missing,
    // find from npos gives npos and the ASSERT below stops the test.
    const std::size_t asked = log.find("COMMFC_Init>>>>\n");
    const std::size_t loaded = log.find("LoadProject>>>>>>>\n", log.find("Arguments is not empty!"));
    const std::size_t answered = log.find("COMMFC_Init>>>> TRUE\n");
    ASSERT_NE(asked, std::string::npos) << log;
    ASSERT_NE(loaded, std::string::npos) << log;
    ASSERT_NE(answered, std::string::npos) << log;
    // The log must run in this order: the check's start, then the project load, then the check's
    // TRUE answer.
    EXPECT_LT(asked, loaded);
    EXPECT_LT(loaded, answered);
}

// make builds the bad path inside the fixture's folder, creates whatever that case needs, and
// returns the path.
struct BadPathCase {
    const char* name;
    std::function<fs::path(const fs::path& folder)> make;
};
void PrintTo(const BadPathCase& c, std::ostream* os) { *os << c.name; }

class BadPathTable : public LifecycleTest, public ::testing::WithParamInterface<BadPathCase> {};

TEST_P(BadPathTable, ShowsTheOpeningErrorAndStaysWithoutAProject)
{
    // The path is given unquoted, straight as the argument.
    const fs::path path = GetParam().make(folder);
    Arguments = PathToWide(path);
    // Four Ok answers are queued, so every box up to the fourth is answered. The test then waits
    // until the last box seen is the opening error.
    BoxAnswerer boxes;
    for (int i = 0; i < 4; ++i)
        boxes.Answer(QMessageBox::Ok);
    OpenShown();
    const std::wstring expected = L"Ошибка открытия проекта " + PathToWide(path);
    ASSERT_TRUE(WaitWithEvents([&] { return !boxes.seen.empty() && W(boxes.seen.back().text) == expected; },
                               std::chrono::seconds(10)));
    const SeenBox& ours = boxes.seen.back();
    EXPECT_EQ(W(ours.title), _AppTitle);
    EXPECT_EQ(ours.icon, QMessageBox::Information);
    EXPECT_EQ(ours.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // After the error there is no project, the window stays open, and saving stays disabled.
    EXPECT_FALSE(_ProjectCreated);
    EXPECT_FALSE(window->IsDestroyed());
    EXPECT_FALSE(window->MenuAction(IDM_SAVE_PROJECT)->isEnabled());
    EXPECT_NE(NewLog().find("LoadProject Fail!\n" + path.string()), std::string::npos);
}

// The three ways to fail are a file that is not there, a directory with a project name, and a text
// file that is not a project.
INSTANTIATE_TEST_SUITE_P(
    Paths, BadPathTable,
    ::testing::Values(BadPathCase{"Missing", [](const fs::path& f) { return f / "нет такого.PRD"; }},
                      BadPathCase{"Folder",
                                  [](const fs::path& f) {
                                      fs::create_directories(f / "folder.PRD");
                                      return f / "folder.PRD";
                                  }},
                      BadPathCase{"NotAProject",
                                  [](const fs::path& f) {
                                      std::ofstream(f / "text.PRD") << "just some text, not a project";
                                      return f / "text.PRD";
                                  }}),
    [](const ::testing::TestParamInfo<BadPathCase>& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, EmptyCommandLineLoadsNothing)
{
    BoxAnswerer boxes;
    OpenShown();
    // No box and no load may appear within half a second of a start without arguments.
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_FALSE(_ProjectCreated);
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_STATE)), L"Нет проекта");
    EXPECT_EQ(NewLog().find("Arguments is not empty!"), std::string::npos);
}

// A loopback update server that answers one request with a body of its own.
class OneShotServer {
public:
    // Binding to port 0 on the zeroed address lets the system choose a free loopback port, which
    // getsockname reads back. The thread starts last, after fd_ and port_ are set, because Serve
    // uses them.
    explicit OneShotServer(std::string body) : body_(std::move(body))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // Setting stop_ ends Serve's wait within one 50 ms poll. The thread is joined before the
    // socket is closed, so Serve never polls a closed descriptor.
    ~OneShotServer()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // This host:port form is the one stored as the update server's address.
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // Serve sets this on its own thread after the reply is sent, and the test reads it, so it is
    // atomic.
    std::atomic<bool> served{false};

private:
    // Serve polls every 50 ms until a connection arrives or stop_ is set. It accepts a single
    // client.
    void Serve()
    {
        pollfd p{fd_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 50) == 0) {}
        if (stop_)
            return;
        // If accept fails, Serve returns without answering, and served stays false.
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        std::string request;
        char buf[512];
        // Reading stops at the blank line that ends the headers, or when the peer closes or
        // errors. Any request body is ignored.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // Content-Length is the body's byte count: for "newversion:1;newpresets:0;" it is 26.
        // MSG_NOSIGNAL keeps a client that is already gone from raising SIGPIPE.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body_;
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
        served = true;
    }

    std::string body_;
    // fd_ is -1 until the constructor creates the socket.
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    // stop_ is written by the destructor on the test thread and read by Serve on the server
    // thread.
    std::atomic<bool> stop_{false};
};

TEST_F(LifecycleTest, StartTimerRunsTheUpdateCheckWhoseReportMarksTheMenu)
{
    OneShotServer server("newversion:1;newpresets:0;");
    // The stored update server points the start's check at the loopback server. The counter is
    // reset, so exactly one started check can be counted.
    Persistent_SaveText(kValueUpdateServer, Utf8ToWide(server.HostPort()));
    _UpdateCheckStarted = 0;
    OpenShown();
    QAction* program = window->ProgramMenu()->menuAction();
    // The report marks the menu by giving the Program menu's action an icon, so a non-null icon
    // means the report was applied.
    ASSERT_TRUE(WaitWithEvents([&] { return !program->icon().isNull(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(server.served);
    EXPECT_FALSE(window->MenuAction(IDM_ABOUT)->icon().isNull());
    EXPECT_EQ(_UpdateCheckStarted.load(), 1);
    // adjustSize gives the menu bar its laid-out height before a 700-pixel-wide strip of it is
    // saved.
    window->menuBar()->adjustSize();
    SaveArtifact(window->grab(QRect(0, 0, 700, window->menuBar()->height())).toImage(), "main_window_menu_mark.png");
}

// ---- Closing ----

enum class Via { CloseButton, ExitCommand };
// None: no project. Saved: written and untouched. Modified: written, then its name changed.
// ModifiedNeverStored: a new project that was never written to a file.
enum class Project { None, Saved, Modified, ModifiedNeverStored };

// answer is the reply to the save question. cancelSaveDialog cancels the file dialog that saving
// opens. goes says whether the window must close. fileRewritten says whether the file's bytes must
// change.
struct CloseCase {
    const char* name;
    Via via;
    Project project;
    std::optional<QMessageBox::StandardButton> answer;   // none: no question is expected
    bool cancelSaveDialog;
    bool goes;
    bool fileRewritten;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseTable : public LifecycleTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTable, SaveQuestionDecides)
{
    const CloseCase& c = GetParam();
    OpenShown();
    fs::path project;
    std::string before;
    // A project that was never stored has no file, so answering Yes to save must open a file
    // dialog.
    if (c.project == Project::ModifiedNeverStored) {
        ASSERT_TRUE(StartNewProject());
        MarkProjectModified();
    } else if (c.project != Project::None) {
        project = WriteProject();
        // The file's bytes before closing, compared after closing to tell whether it was
        // rewritten.
        before = ReadFile(project);
        if (c.project == Project::Modified) {
            // The name field is changed in _newDocInfo, so a save writes different bytes. 1024 is
            // passed as the field's size.
            WideToField(_newDocInfo.NameTM, 1024, L"Изменённое наименование");
            MarkProjectModified();
        }
    }
    // The next file dialog is arranged to be cancelled.
    if (c.cancelSaveDialog)
        CancelFileDialog();
    BoxAnswerer boxes;
    // An answer is queued only when a question is expected. boxes.seen records every box either
    // way.
    if (c.answer)
        boxes.Answer(*c.answer);

    if (c.via == Via::CloseButton)
        window->close();
    else
        window->MenuAction(IDM_EXIT)->trigger();
    // The predicate never holds, so this runs events for 50 ms while the close takes effect.
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));

    if (c.answer) {
        ASSERT_EQ(boxes.seen.size(), 1u);
        // The question's text, title, icon and buttons are compared exactly as the program shows
        // them.
        EXPECT_EQ(W(boxes.seen[0].text), L"Проект был изменен.\nСохранить изменеия перед выходом?");
        EXPECT_EQ(W(boxes.seen[0].title), _AppTitle);
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::NoIcon);
        EXPECT_EQ(boxes.seen[0].buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    } else {
        EXPECT_TRUE(boxes.seen.empty());
    }
    // dialogs records file dialogs. There is exactly one only in the case where a never-stored
    // project is saved and the dialog cancelled.
    EXPECT_EQ(dialogs.size(), c.cancelSaveDialog ? 1u : 0u);
    // A closed window leaves the window services detached. A kept window must be visible with
    // nothing saved.
    if (c.goes) {
        EXPECT_TRUE(WindowGone());
        EXPECT_EQ(GetWindowServices(), nullptr);
    } else {
        ASSERT_FALSE(window.isNull());
        EXPECT_FALSE(window->IsDestroyed());
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(_ProjectSaved, 0);
    }
    if (!project.empty()) {
        // Rewriting is judged by the file's bytes, so Modified with Yes must differ, and every
        // other case must leave them as they were.
        EXPECT_EQ(ReadFile(project) != before, c.fileRewritten);
    }
}

// For example, NeverStoredYesDialogCancelled answers Yes, gets the save dialog, and cancels it, so
// the window stays and nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Answers, CloseTable,
    ::testing::Values(
        CloseCase{"NoProject", Via::CloseButton, Project::None, std::nullopt, false, true, false},
        CloseCase{"SavedProject", Via::CloseButton, Project::Saved, std::nullopt, false, true, false},
        CloseCase{"ModifiedYes", Via::CloseButton, Project::Modified, QMessageBox::Yes, false, true, true},
        CloseCase{"ModifiedNo", Via::CloseButton, Project::Modified, QMessageBox::No, false, true, false},
        CloseCase{"ModifiedCancel", Via::CloseButton, Project::Modified, QMessageBox::Cancel, false, false, false},
        CloseCase{"NeverStoredYesDialogCancelled", Via::CloseButton, Project::ModifiedNeverStored, QMessageBox::Yes,
                  true, false, false},
        // "Вы&ход" asks the same question as closing the window.
        CloseCase{"ExitModifiedYes", Via::ExitCommand, Project::Modified, QMessageBox::Yes, false, true, true},
        CloseCase{"ExitModifiedCancel", Via::ExitCommand, Project::Modified, QMessageBox::Cancel, false, false, false},
        CloseCase{"ExitSavedProject", Via::ExitCommand, Project::Saved, std::nullopt, false, true, false}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, TakeDownStopsThePoolAndWritesThePlacement)
{
    OpenShown();
    EXPECT_TRUE(_poolInited);
    // The geometry is read back after setting, because the window system may adjust it. The
    // readback is what the next window must restore.
    window->setGeometry(120, 90, 1500, 950);
    const QRect placed = window->geometry();
    ASSERT_TRUE(window->RequestClose());
    // Closing must clear the main window handle and both tree globals, and leave no pool task
    // running.
    EXPECT_TRUE(window->IsDestroyed());
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(WindowGone());
    EXPECT_EQ(_hMainWnd, nullptr);
    EXPECT_EQ(RightTreeView, nullptr);
    EXPECT_EQ(LeftTreeView, nullptr);
    EXPECT_EQ(COMMFC_Pool_GetTasksRunning(), 0);
    const std::string log = NewLog();
    // The pool's shutdown must be logged before the office shutdown, and writing the placement
    // must log no error.
    const std::size_t pool = log.find("After Pool DeInit");
    const std::size_t office = log.find("After Comm DeInit");
    ASSERT_NE(pool, std::string::npos);
    ASSERT_NE(office, std::string::npos);
    EXPECT_LT(pool, office);
    EXPECT_EQ(log.find("WritePrivateProfileStruct error"), std::string::npos);
    // The placement goes to an INI file named kPlacementFile under the Korvanta folder of the
    // test's settings.
    EXPECT_TRUE(fs::exists(settings.folder / "Korvanta" / (std::string(kPlacementFile) + ".ini")));

    // The next window comes up where this one was.
    OpenShown();
    EXPECT_EQ(window->geometry(), placed);
}

TEST_F(LifecycleTest, UnusablePlacementLeavesTheDefault)
{
    // Garbage is written under Windows/Placement in the same INI file the test above checks. The
    // window must then ignore it and open at the minimum size for its DPI.
    QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Korvanta"),
              QString::fromLatin1(kPlacementFile))
        .setValue(QStringLiteral("Windows/Placement"), QByteArray("not a placement"));
    Open();
    EXPECT_EQ(window->size(), MinimumWindowSize(window->Dpi()));
}

TEST_F(LifecycleTest, RecentProjectsThatVanishedAreLeftOutOfTheMenuButStayStored)
{
    // Three entries are stored: a file that stays, a file deleted after storing, and a directory
    // with a project name. The list is cleared in memory, so only the start reads it back.
    std::ofstream(folder / "kept.PRD") << "x";
    std::ofstream(folder / "gone.PRD") << "x";
    fs::create_directories(folder / "now a folder.PRD");
    _recently_paths = {PathToWide(folder / "kept.PRD"), PathToWide(folder / "gone.PRD"),
                       PathToWide(folder / "now a folder.PRD")};
    Persistent_SaveList();
    fs::remove(folder / "gone.PRD");
    _recently_paths.clear();

    Open();
    // At start, the missing file and the directory are dropped from the in-memory list, leaving
    // the single kept file as the only submenu entry.
    ASSERT_EQ(_recently_paths.size(), 1u);
    QAction* entry = window->FileMenu()->actions()[kRecentlyMenuPosition];
    ASSERT_NE(entry->menu(), nullptr);
    EXPECT_TRUE(entry->isEnabled());
    ASSERT_EQ(entry->menu()->actions().size(), 1);
    EXPECT_EQ(W(entry->menu()->actions()[0]->text()), PathToWide(folder / "kept.PRD"));
    // Flushing writes the stored list. Blank entries are removed before counting, and all three
    // paths must still be there.
    Persistent_Flush();   // as the program's end writes it for the next start
    QStringList stored = QSettings(QStringLiteral("Korvanta"), QStringLiteral("Velmora"))
                             .value(QStringLiteral("Recently"))
                             .toStringList();
    stored.removeAll(QString());
    EXPECT_EQ(stored.size(), 3);
    const std::string log = NewLog();
    // The log shows that the existence check started from all three stored paths.
    EXPECT_NE(log.find("CheckExisterPaths>>>\n_recently_paths size = 3\n"), std::string::npos);
    EXPECT_NE(log.find("After UpdateRecentlyMenu\n"), std::string::npos);
}

// ---- Closing while a job runs ----

// A job that reports while it runs, notices the stop request, and then needs a while more,
// still reporting, before it ends; it notes whether the window's services were gone while its
// body still ran.
struct ReportingJob {
    // These flags are set on the job's thread and read by the test's thread, so they are atomic.
    // windDown is how long the body keeps reporting after it sees the stop request.
    std::atomic<bool> sawStop{false};
    std::atomic<bool> servicesGoneWhileRunning{false};
    std::atomic<bool> ended{false};
    std::atomic<int> lateAnswers{0};
    std::chrono::milliseconds windDown{800};

    // The second callback runs when the job has finished and sets ended, which can come after the
    // window is gone.
    void Start()
    {
        ASSERT_TRUE(StartBackgroundJob(
            "test job\n", [this] { Body(); }, [this] { ended = true; }));
    }

    // Disabling the controls is how tests see the job running. The loop runs until the break flag
    // is set. The progress step wraps: at i = 1005 it reports 5 of 1000.
    void Body()
    {
        EnableControls(false);
        ProgressStart(1000, L"Перестройка каталога...");
        for (int i = 1; !_break_background_thread; ++i) {
            ProgressStep(i % 1000, 1000);
            Note();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sawStop = true;
        // Winding down takes longer than the half second the window used to wait.
        const auto end = std::chrono::steady_clock::now() + windDown;
        while (std::chrono::steady_clock::now() < end) {
            SetStatusText(SB_PART_OPERATION, L"Завершение...");
            ProgressStep(999, 1000);
            Note();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The final box is answered by the test's queued Ok while the services are attached. The
        // abandoned-job test expects it to count one Cancel once they are gone.
        if (AppMessageBox(L"Операция прервана.", MB_OKCANCEL) == IDCANCEL)
            ++lateAnswers;
        Note();
    }

    // This records whether the services were detached at any report, during the loop, the
    // wind-down or after the box.
    void Note()
    {
        if (!MainWindowServices::Instance().Attached())
            servicesGoneWhileRunning = true;
    }
};

TEST_F(LifecycleTest, ClosingDuringAJobWaitsForItToStopCleanly)
{
    OpenShown();
    ReportingJob job;
    job.Start();
    // Waiting for New Project to be disabled ensures the job's body is running before the close.
    ASSERT_TRUE(WaitWithEvents([this] { return !window->MenuAction(IDM_NEW_PROJECT)->isEnabled(); }));
    BoxAnswerer boxes;
    // The answers are used in order: Yes to the question about stopping, then Ok to the box the
    // job shows as it ends.
    boxes.Answer(QMessageBox::Yes);   // stop the job
    boxes.Answer(QMessageBox::Ok);    // the job's own report as it ends
    window->close();

    ASSERT_TRUE(WindowGone());
    EXPECT_TRUE(job.sawStop);
    // With the default 800 ms wind-down, the services stayed attached through the whole body, so
    // closing waited for the job.
    EXPECT_FALSE(job.servicesGoneWhileRunning);
    EXPECT_FALSE(_background_thread_active);
    EXPECT_TRUE(WaitWithEvents([&] { return job.ended.load(); }));
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(W(boxes.seen[0].text), L"Операция не закончена. Прервать?");
    EXPECT_EQ(W(boxes.seen[0].title), _AppTitle);
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(boxes.seen[0].buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    EXPECT_EQ(W(boxes.seen[1].text), L"Операция прервана.");
}

TEST_F(LifecycleTest, ClosingDuringAJobAsksTheJobQuestionBeforeTheSaveQuestion)
{
    OpenShown();
    WriteProject();
    MarkProjectModified();
    ReportingJob job;
    // A short wind-down, with three answers queued in order: the job question, the job's report,
    // and the save question, which is answered Cancel.
    job.windDown = std::chrono::milliseconds(100);
    job.Start();
    BoxAnswerer boxes;
    boxes.Answer(QMessageBox::Yes);      // stop the job
    boxes.Answer(QMessageBox::Ok);       // the job's report
    boxes.Answer(QMessageBox::Cancel);   // keep the window after all
    window->MenuAction(IDM_EXIT)->trigger();
    ASSERT_TRUE(WaitWithEvents([&] { return boxes.seen.size() == 3; }));
    EXPECT_EQ(W(boxes.seen[0].text), L"Операция не закончена. Прервать?");
    // The save question is the third box, after the job's report, so it is asked only once the job
    // is over.
    EXPECT_EQ(W(boxes.seen[2].text), L"Проект был изменен.\nСохранить изменеия перед выходом?");
    // The save question came once the job had ended.
    EXPECT_FALSE(_background_thread_active);
    EXPECT_FALSE(window->IsDestroyed());
    EXPECT_TRUE(WaitWithEvents([&] { return job.ended.load(); }));
}

TEST_F(LifecycleTest, AnsweringNoToTheJobQuestionKeepsWindowAndJob)
{
    OpenShown();
    ReportingJob job;
    job.windDown = std::chrono::milliseconds(50);
    job.Start();
    BoxAnswerer boxes;
    // Answering No must leave the job running and its break flag unset.
    boxes.Answer(QMessageBox::No);
    window->close();
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_FALSE(window->IsDestroyed());
    EXPECT_TRUE(_background_thread_active);
    EXPECT_FALSE(_break_background_thread);

    // The test stops the job itself by setting the flag. Ok is queued first for the job's final
    // box.
    boxes.Answer(QMessageBox::Ok);
    _break_background_thread = true;
    ASSERT_TRUE(WaitWithEvents([&] { return job.ended.load(); }));
    // Once the job ends, the controls are enabled again and the window is still there.
    EXPECT_TRUE(window->MenuAction(IDM_NEW_PROJECT)->isEnabled());
    EXPECT_FALSE(window->IsDestroyed());
}

TEST_F(LifecycleTest, JobThatDoesNotStopInTimeFindsTheServicesGoneButNothingFreed)
{
    MainWindowOptions options = TestOptions();
    // The 300 ms stop limit is shorter than the job's 1200 ms wind-down, so closing gives up
    // waiting and goes on without the job.
    options.jobStopLimit = std::chrono::milliseconds(300);
    OpenShown(options);
    ReportingJob job;
    job.windDown = std::chrono::milliseconds(1200);
    job.Start();
    BoxAnswerer boxes;
    boxes.Answer(QMessageBox::Yes);
    window->close();
    ASSERT_TRUE(WaitWithEvents([this] { return window->IsDestroyed(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(window->JobAbandoned());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(_background_thread_active);
    EXPECT_NE(NewLog().find("The operation did not stop in time; closing without it\n"), std::string::npos);

    // The job goes on calling the services; they do nothing and show nothing.
    ASSERT_TRUE(WaitWithEvents([&] { return job.ended.load(); }));
    // The job's later calls find the services detached. Its box is answered Cancel without being
    // shown, so only the stop question was ever seen.
    EXPECT_TRUE(job.servicesGoneWhileRunning);
    EXPECT_EQ(job.lateAnswers.load(), 1);
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_FALSE(window.isNull());   // kept, hidden, while the job could reach it
}

// The job asked to stop is still changing the model when closing gives up waiting: a save
// would write a half-changed dossier, so nothing is written and the user is told so.
struct AbandonCase {
    // exitCommand chooses the Exit menu command instead of closing the window.
    const char* name;
    bool exitCommand;
};
void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.name; }
class AbandonedJobTable : public LifecycleTest, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonedJobTable, ModifiedProjectIsNotWrittenAndTheMessageSaysSo)
{
    MainWindowOptions options = TestOptions();
    options.jobStopLimit = std::chrono::milliseconds(300);
    OpenShown(options);
    const fs::path project = WriteProject();
    const std::string before = ReadFile(project);
    // The file's timestamp is kept too, so even a rewrite with identical bytes would be caught.
    const auto stamp = fs::last_write_time(project);
    WideToField(_newDocInfo.NameTM, 1024, L"Изменённое наименование");
    MarkProjectModified();

    ReportingJob job;
    // 1500 ms of wind-down outlasts the 300 ms limit, so this close is abandoned as well.
    job.windDown = std::chrono::milliseconds(1500);
    job.Start();
    // Saving is disabled while the job runs, which shows the job has started.
    ASSERT_TRUE(WaitWithEvents([this] { return !window->MenuAction(IDM_SAVE_PROJECT)->isEnabled(); }));
    BoxAnswerer boxes;
    boxes.Answer(QMessageBox::Yes);   // stop the job
    // The second queued Yes goes to whichever box comes second. The expected second box is the
    // warning that nothing was saved, not a save question.
    boxes.Answer(QMessageBox::Yes);   // a save question, were there one, would be answered Yes
    if (GetParam().exitCommand)
        window->MenuAction(IDM_EXIT)->trigger();
    else
        window->close();
    ASSERT_TRUE(WaitWithEvents([this] { return window->IsDestroyed(); }, std::chrono::seconds(10)));

    EXPECT_TRUE(window->JobAbandoned());
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(W(boxes.seen[0].text), L"Операция не закончена. Прервать?");
    EXPECT_EQ(W(boxes.seen[1].text), kNotSavedJobRunning);
    EXPECT_EQ(W(boxes.seen[1].title), _AppTitle);
    EXPECT_EQ(boxes.seen[1].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.seen[1].buttons, QMessageBox::Ok);
    // No save dialog, unchanged bytes and timestamp, and no counted save confirm that nothing was
    // written.
    EXPECT_TRUE(dialogs.empty()) << "a save dialog was asked for";
    EXPECT_EQ(ReadFile(project), before);
    EXPECT_EQ(fs::last_write_time(project), stamp);
    EXPECT_EQ(_ProjectSaved, 0);
    ASSERT_TRUE(WaitWithEvents([&] { return job.ended.load(); }));
}

INSTANTIATE_TEST_SUITE_P(Ways, AbandonedJobTable,
                         ::testing::Values(AbandonCase{"CloseButton", false}, AbandonCase{"ExitCommand", true}),
                         [](const ::testing::TestParamInfo<AbandonCase>& info) {
                             return std::string(info.param.name);
                         });

// After the window is gone, each service call from another thread must do nothing. The message box
// must return IDNO for a yes/no question without showing anything.
TEST_F(LifecycleTest, ServicesCalledAfterTheWindowWentDoNothing)
{
    OpenShown();
    ASSERT_TRUE(window->RequestClose());
    ASSERT_TRUE(WindowGone());
    std::atomic<int> answer{-1};
    std::thread late([&] {
        EnableControls(true);
        SetStatusText(SB_PART_STATE, L"Изменено");
        ProgressStart(10, L"x");
        ProgressStep(5, 10);
        PostMainWindowCommand(IDC_RASTER_HAS_FINISHED);
        answer = MainWindowServices::Instance().MessageBox(L"?", L"t", MB_YESNO, true);
    });
    late.join();
    EXPECT_EQ(answer.load(), IDNO);
    EXPECT_FALSE(MainWindowServices::Instance().Attached());
}

}   // namespace
