// The main window's commands through the window: the state each may run in, the dialog each
// opens, the questions of new project, load, recent project and close submission, the save
// commands' traces, the import's pool and the export's two modes, the toolbar controls and
// the dossier check.
#include "MainWindowTestSupport.h"
#include "dossierui/DialogTestSupport.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMessageBox>
#include <QSpinBox>
#include <QToolBar>

#include <thread>

#include "dossier/Submissions.h"
#include "dossierui/DossierPropertiesDialog.h"
#include "dossierui/SubmissionDialog.h"
#include "dossierui/SubmissionIcons.h"
#include "dossierui/SubstancesDialog.h"
#include "exchange/Check.h"
#include "exchange/import/Import.h"
#include "preview/Commfc.h"
#include "previewui/PreviewPane.h"
#include "shell/MainCommands.h"
#include "shell/MainStatusBar.h"
#include "shell/RecentProjectsMenu.h"
#include "shell/SettingsDialog.h"
#include "windowservices/Settings.h"
#include "windowservices/ShellActions.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;

namespace {

// Fixture for every test here: SetUp shows the window, installs the main commands on it, and gives
// the shell-action hook a responder that does nothing. TearDown first waits until no background
// job is flagged, then drops that responder and puts the shared export mode back to 1, because
// ExportFollowsTheMode leaves it at 0.
class MainCommandsTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        // The base fixture has to run first, since the window and test folder that the later steps
        // use come from it.
        MainWindowFixture::SetUp();
        OpenShown();
        InstallMainCommands(window);
        // Every shell action is accepted and ignored, so a command that hands a file to the
        // desktop does nothing outside the test.
        SetShellActionResponder([](ShellAction, const fs::path&) {});
    }
    void TearDown() override
    {
        // An import or filter rebuild started by a test can still be running here; the wait keeps
        // it from outliving the window that the base TearDown destroys.
        WaitWithEvents([] { return !_background_thread_active; });
        SetShellActionResponder({});
        _ExportMode = 1;
        MainWindowFixture::TearDown();
    }

    // Goes through the window's own command dispatch, the same path a menu item takes, so the
    // entry guards are exercised too.
    void Run(int id) { window->Command(id); }

    // A stored project changed in memory: its trade name differs from the file's.
    fs::path ModifiedProject(const std::string& name = "p1.PRD")
    {
        // The file keeps the trade name that WriteProject stored; only the in-memory copy is
        // changed below, with 1024 as the field capacity given to WideToField.
        const fs::path path = WriteProject(name);
        WideToField(_newDocInfo.NameTM, 1024, L"Изменено в памяти");
        // With the flag set, commands that drop the project ask whether to save it first.
        // Afterwards, StoredName tells whether a save really wrote the changed name.
        MarkProjectModified();
        return path;
    }
    // The trade name stored in a project file.
    static std::wstring StoredName(const fs::path& project)
    {
        // Loading works on the shared globals, so the open project's path, folder and info are
        // saved here and restored after the read. This way the test that calls it still sees its
        // own project.
        const std::wstring path = _ProjectPath, folder = _ProjectFolder;
        const TNewDoc info = _newDocInfo;
        _ProjectPath = PathToWide(project);
        // The folder gets a trailing slash, which is the form the load command itself leaves in
        // _ProjectFolder, as the load tests expect.
        _ProjectFolder = PathToWide(project.parent_path()) + L"/";
        // A failed load is recorded as a test failure, but the name is still read and the globals
        // are still restored.
        EXPECT_TRUE(LoadProject());
        const std::wstring name = FieldToWide(_newDocInfo.NameTM, 1024);
        _ProjectPath = path;
        _ProjectFolder = folder;
        _newDocInfo = info;
        return name;
    }

    BoxAnswerer boxes;
};

// ---- When a command may run ----

struct EntryCase {
    // Used both as the test name suffix and in PrintTo.
    const char* name;
    // Command id passed to Run.
    int id;
    // When true, the command is run a second time after DiscardProject and must again do nothing.
    bool needsProject;
    // nullptr means there is no trace to check, and the absence check is skipped.
    const char* trace;   // the command's first trace, when it has one
};
// Without this overload, gtest would print the case's raw bytes in failure messages.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryRules : public MainCommandsTest, public ::testing::WithParamInterface<EntryCase> {};

// For each command, this shows that the job-running guard comes before any dialog, message box,
// setting change or trace. For commands that need a project, it shows that the missing-project
// guard does the same.
TEST_P(EntryRules, NothingRunsWhileAJobRunsNorWithoutTheProjectItNeeds)
{
    const EntryCase& c = GetParam();
    // An empty script: any modal dialog that appears counts as shown, and the shown count must
    // stay 0.
    DialogScript script;   // no dialog is expected
    WriteProject();
    window->FilterBox()->setCurrentIndex(2);
    window->CheckBox(IDC_SHOW_LINES)->setChecked(_ShowLines == 0);
    const int lines = _ShowLines, filter = _FilterItems;
    auto expectNothing = [&](const char* when) {
        EXPECT_TRUE(dialogs.empty()) << when;
        EXPECT_TRUE(boxes.seen.empty()) << when;
        EXPECT_EQ(script.shown, 0) << when;
        EXPECT_EQ(_ShowLines, lines) << when;
        EXPECT_EQ(_FilterItems, filter) << when;
        if (c.trace) {
            EXPECT_EQ(NewLog().find(c.trace), std::string::npos) << when;
        }
    };

    // The flag is raised only around this one call, so the later run without a project and the
    // TearDown wait are not blocked by it.
    _background_thread_active = true;
    Run(c.id);
    _background_thread_active = false;
    expectNothing("job running");
    // The project WriteProject created counts as saved (1); a refused command must not mark it
    // changed.
    EXPECT_EQ(_ProjectSaved, 1);

    if (c.needsProject) {
        DiscardProject();
        Run(c.id);
        expectNothing("no project");
    }
}

// Each trace must match the command's log line character for character, including the trailing
// newline.
INSTANTIATE_TEST_SUITE_P(
    Commands, EntryRules,
    ::testing::Values(EntryCase{"NewProject", IDM_NEW_PROJECT, false, "Create new project\n"},
                      EntryCase{"LoadProject", IDM_LOAD_PROJECT, false, "Load project\n"},
                      EntryCase{"SaveProject", IDM_SAVE_PROJECT, false, "Save project\n"},
                      EntryCase{"SaveProjectAs", IDM_SAVE_PROJECT_AS, false, "Save project AS...\n"},
                      EntryCase{"Import", IDM_IMPORT_XML, false, "Import XML\n"},
                      EntryCase{"Export", IDM_EXPORT_XML, false, "EXPORT XML Command\n"},
                      EntryCase{"DossierProperties", IDM_DOSSIER_PROPERTIES, true, nullptr},
                      EntryCase{"Substances", IDM_SUBSTANCES, true, "Edit substantion dialog\n"},
                      EntryCase{"Solvents", IDM_SOLVENTS, true, "Edit solvents dialog\n"},
                      EntryCase{"Check", ID_DOC_CHECK, true, "ID_DOC_CHECK PRESSED\n"},
                      EntryCase{"Submissions", IDM_SUBMISSIONS, true, "Submissions\n"},
                      EntryCase{"NewSubmission", IDM_NEW_SUBMISSION, true, "New Submission\n"},
                      EntryCase{"CloseSubmission", IDM_CLOSE_SUBMISSION, true, "Close Submission\n"},
                      EntryCase{"Settings", IDM_SETTINGS, false, nullptr},
                      EntryCase{"ShowLines", IDC_SHOW_LINES, false, "Show lines clicked\n"},
                      EntryCase{"Filter", IDC_FILTER_ITEMS, false, nullptr},
                      EntryCase{"Colored", IDC_COLORED, false, "IDC_COLORED\n"},
                      EntryCase{"ShowPreview", IDC_SHOW_PREVIEW, false, "Show Preview clicked\n"}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// ---- The dialog behind each command ----

struct DialogCase {
    const char* name;
    int id;
    int dialog;
    const char* trace;
};
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class DialogRoutes : public MainCommandsTest, public ::testing::WithParamInterface<DialogCase> {};

// Each command opens its dialog with the main window as parent. Rejecting it must leave the
// written project exactly as it was: created, same path, saved flag 1, and one submission.
TEST_P(DialogRoutes, CancelledDialogChangesNothing)
{
    const DialogCase& c = GetParam();
    WriteProject();
    const std::wstring path = _ProjectPath;
    DialogScript script;
    QWidget* owner = nullptr;
    script.Then(c.dialog, [&](QDialog* dlg) {
        // The parent is captured inside the handler, while the dialog still exists, and compared
        // after Run returns.
        owner = dlg->parentWidget();
        dlg->reject();
    });
    Run(c.id);
    EXPECT_TRUE(script.Done());
    EXPECT_EQ(owner, window.data());
    EXPECT_TRUE(boxes.seen.empty());
    // The NewProject case passes here because its command offers no save question: the written
    // project is unmodified, and the cancelled properties dialog keeps it open.
    EXPECT_TRUE(_ProjectCreated);
    EXPECT_EQ(_ProjectPath, path);
    EXPECT_EQ(_ProjectSaved, 1);
    EXPECT_EQ(_Submissions.size(), 1u);
    if (c.trace) {
        EXPECT_NE(NewLog().find(c.trace), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DialogRoutes,
    ::testing::Values(DialogCase{"NewProject", IDM_NEW_PROJECT, IDD_DOSSIER, "Cancel create new document!\n"},
                      DialogCase{"DossierProperties", IDM_DOSSIER_PROPERTIES, IDD_DOSSIER, nullptr},
                      DialogCase{"Substances", IDM_SUBSTANCES, IDD_SUBSTANCES, "Edit substantion dialog\n"},
                      DialogCase{"Solvents", IDM_SOLVENTS, IDD_SOLVENTS, "Edit solvents dialog\n"},
                      DialogCase{"Submissions", IDM_SUBMISSIONS, IDD_SUBMISSION, "Submissions\n"},
                      DialogCase{"NewSubmission", IDM_NEW_SUBMISSION, IDD_SUBMISSION, "New Submission\n"},
                      DialogCase{"Settings", IDM_SETTINGS, IDD_SETTINGS, nullptr}),
    [](const ::testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

// Accepting the Substances and Solvents dialogs, and pressing button 1 in the new-submission
// dialog, each log their change. The submission becomes the second one and the current one, and
// the project turns unsaved (0).
TEST_F(MainCommandsTest, AcceptedDialogsReportTheirChange)
{
    WriteProject();
    DialogScript script;
    script.Then(IDD_SUBSTANCES, [](QDialog* dlg) { dlg->accept(); });
    script.Then(IDD_SOLVENTS, [](QDialog* dlg) { dlg->accept(); });
    // The submission dialog is closed by Click instead of accept, so the button's own handler
    // runs.
    script.Then(IDD_SUBMISSION, [](QDialog* dlg) { Click(dlg, 1); });
    Run(IDM_SUBSTANCES);
    Run(IDM_SOLVENTS);
    Run(IDM_NEW_SUBMISSION);
    EXPECT_TRUE(script.Done());
    const std::string log = NewLog();
    EXPECT_NE(log.find("Edit substantion dialog\n"), std::string::npos);
    EXPECT_NE(log.find("_Substantion edited, need update tree\n"), std::string::npos);
    EXPECT_NE(log.find("_Solvent edited, need update tree\n"), std::string::npos);
    EXPECT_NE(log.find("New Submission\n"), std::string::npos);
    // The new submission is current and listed under the submissions root.
    ASSERT_EQ(_Submissions.size(), 2u);
    // Index 1 is the new submission, following the one WriteProject stored at index 0.
    EXPECT_EQ(_curSubSequenceInt, 1);
    QtTreeView* left = window->SubmissionsTree();
    int listed = 0;
    // Counts the submissions root's children by walking the sibling chain from its first child.
    for (HTREEITEM i = left->GetChild(left->GetRoot()); i; i = left->GetNextSibling(i))
        ++listed;
    EXPECT_EQ(listed, 2);
    EXPECT_EQ(_ProjectSaved, 0);
}

// ---- New project ----

struct NewProjectCase {
    const char* name;
    // False means no project is open, so no question may appear.
    bool open;     // a project is open and modified
    // False means the open project came from InitNewProject and has no file, so a Yes must go
    // through the save-as file dialog.
    bool stored;   // ... and has a file
    QMessageBox::StandardButton answer;
    // The save-as dialog is queued to be cancelled, which stops the command before the properties
    // dialog.
    bool saveDialogCancelled;
    // The properties dialog is expected and will be rejected, so the open project stays open in
    // every case.
    bool propertiesShown;
};
void PrintTo(const NewProjectCase& c, std::ostream* os) { *os << c.name; }

class NewProjectTable : public MainCommandsTest, public ::testing::WithParamInterface<NewProjectCase> {};

// The save question must come before the properties dialog, and its answer decides what is saved,
// when the command goes on, and what ends up in the file.
TEST_P(NewProjectTable, SaveQuestionComesFirst)
{
    const NewProjectCase& c = GetParam();
    fs::path file;
    // A stored project gets a file whose name differs from memory; an unstored one is only created
    // and marked changed.
    if (c.open && c.stored) {
        file = ModifiedProject();
    } else if (c.open) {
        ASSERT_TRUE(InitNewProject());
        MarkProjectModified();
    }
    // Only the unstored Yes case reaches a file dialog, so only that case queues its cancellation.
    if (c.saveDialogCancelled)
        CancelFileDialog();
    boxes.Answer(c.answer);
    DialogScript script;
    if (c.propertiesShown)
        script.Then(IDD_DOSSIER, [](QDialog* dlg) { dlg->reject(); });
    Run(IDM_NEW_PROJECT);
    EXPECT_TRUE(script.Done());

    if (c.open) {
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(W(boxes.seen[0].text), kAskSaveBeforeNewProject);
        EXPECT_EQ(W(boxes.seen[0].title), _AppTitle);
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::NoIcon);
        EXPECT_EQ(boxes.seen[0].buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        // The open project stays whatever was answered: the properties dialog was cancelled.
        EXPECT_TRUE(_ProjectCreated);
        // 1 only when Yes saved a stored project. For example, YesSavesFirst gives 1, while
        // NoDropsTheChanges and the cancelled save both leave 0, because the cancelled properties
        // dialog keeps the modified project.
        EXPECT_EQ(_ProjectSaved, c.answer == QMessageBox::Yes && c.stored ? 1 : 0);
    } else {
        EXPECT_TRUE(boxes.seen.empty());
    }
    if (c.stored) {
        // The file holds the in-memory name only after a Yes; No and Cancel leave the name
        // WriteProject wrote.
        EXPECT_EQ(StoredName(file), c.answer == QMessageBox::Yes ? L"Изменено в памяти" : L"Велморин, таблетки 10 мг");
    }
    const std::string log = NewLog();
    // Each trace marks one of the two places where the command stops: the cancelled save and the
    // cancelled properties dialog.
    EXPECT_EQ(log.find("Project was not saved!\n") != std::string::npos, c.saveDialogCancelled);
    EXPECT_EQ(log.find("Cancel create new document!\n") != std::string::npos, c.propertiesShown);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NewProjectTable,
    ::testing::Values(NewProjectCase{"NoProjectNoQuestion", false, false, QMessageBox::NoButton, false, true},
                      NewProjectCase{"CancelKeepsEverything", true, true, QMessageBox::Cancel, false, false},
                      NewProjectCase{"YesSavesFirst", true, true, QMessageBox::Yes, false, true},
                      NewProjectCase{"YesWithTheSaveCancelled", true, false, QMessageBox::Yes, true, false},
                      NewProjectCase{"NoDropsTheChanges", true, true, QMessageBox::No, false, true}),
    [](const ::testing::TestParamInfo<NewProjectCase>& info) { return std::string(info.param.name); });

// Pressing OK on the properties dialog, after one step up on the substances spin box, builds a new
// project with two substances. That project has no file: saved flag -1 and an empty path. The
// status bar shows the new-project state, the dossier tree has a root, and Save is enabled.
TEST_F(MainCommandsTest, NewProjectAfterOkIsSetUpUnstored)
{
    DialogScript script;
    script.Then(IDD_DOSSIER, [](QDialog* dlg) {
        QTest::keyClick(Control<QSpinBox>(dlg, IDC_DOSSIER_SUBSTANCES_SPIN), Qt::Key_Up);
        Click(dlg, IDC_DIALOG_OK);
    });
    Run(IDM_NEW_PROJECT);
    EXPECT_TRUE(script.Done());
    EXPECT_TRUE(_ProjectCreated);
    EXPECT_EQ(_ProjectSaved, -1);
    EXPECT_TRUE(_ProjectPath.empty());
    EXPECT_EQ(_Substantion.size(), 2u);
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_STATE)), kStateNewProject);
    EXPECT_NE(window->DossierTree()->GetRoot(), nullptr);
    EXPECT_TRUE(window->MenuAction(IDM_SAVE_PROJECT)->isEnabled());
}

// ---- Load project ----

TEST_F(MainCommandsTest, LoadDialogCancelledLoadsNothing)
{
    // The only file dialog is cancelled, so the recorded request can be inspected without any load
    // following it.
    CancelFileDialog();
    Run(IDM_LOAD_PROJECT);
    ASSERT_EQ(dialogs.size(), 1u);
    const FileDialogRequest& r = dialogs[0];
    EXPECT_EQ(r.kind, FileDialogRequest::OpenFile);
    EXPECT_EQ(r.owner, window.data());
    EXPECT_EQ(r.title, kLoadDialogTitle);
    ASSERT_EQ(r.filters.size(), 2u);
    EXPECT_EQ(r.filters[0].name, L"All");
    EXPECT_EQ(r.filters[0].pattern, L"*.*");
    EXPECT_EQ(r.filters[1].name, L"Проект рег. досье");
    EXPECT_EQ(r.filters[1].pattern, L"*.PRD");
    // Index 1 preselects the project filter, not the catch-all filter at index 0.
    EXPECT_EQ(r.selectedFilter, 1);
    EXPECT_EQ(r.defaultExtension, L"PRD");
    EXPECT_TRUE(r.fileName.empty());
    EXPECT_FALSE(_ProjectCreated);
    // The failure trace must follow the command trace in the log.
    EXPECT_TRUE(InOrder(NewLog(), {"Load project\n", "Choose Load Project Fail\n"}));
}

TEST_F(MainCommandsTest, NameTypedWithoutExtensionLoadsThePrdFile)
{
    // The name typed in is "p". The dialog's PRD default extension makes the command load p.PRD,
    // while the trace still names the file as typed.
    WriteProject("p.PRD");
    // Clears the project state that WriteProject set up, so the command loads from nothing.
    ResetProjectState();
    NextFileName(folder / "p");
    Run(IDM_LOAD_PROJECT);
    EXPECT_TRUE(_ProjectCreated);
    EXPECT_EQ(_ProjectPath, PathToWide(folder / "p.PRD"));
    EXPECT_EQ(_ProjectFolder, PathToWide(folder) + L"/");
    // doc.pdf comes from the project WriteProject wrote; finding it shows the file's tree was
    // built.
    EXPECT_NE(TreeView_FindFileName(window->DossierTree(), nullptr, "doc.pdf"), nullptr);
    EXPECT_NE(NewLog().find("Will process " + (folder / "p").string() + " file\n"), std::string::npos);
}

struct LoadOverCase {
    const char* name;
    // True runs IDM_RECENTLY_FIRST; false runs the load command, which opens a file dialog.
    bool recent;   // the recent entry, or the load command
    QMessageBox::StandardButton answer;
    // Whether the other project ends up open.
    bool loads;
};
void PrintTo(const LoadOverCase& c, std::ostream* os) { *os << c.name; }

class LoadOverChanges : public MainCommandsTest, public ::testing::WithParamInterface<LoadOverCase> {};

// Loading drops the open project: its changes are offered for saving first, as for a new one.
TEST_P(LoadOverChanges, AskTheSaveQuestionFirst)
{
    const LoadOverCase& c = GetParam();
    const fs::path other = WriteProject("p2.PRD");
    const fs::path open = ModifiedProject("p1.PRD");
    // The recent list holds only the other project, so IDM_RECENTLY_FIRST points to it.
    _recently_paths = {PathToWide(other)};
    // A file name is queued only when the load command will reach its dialog. Cancel stops before
    // the dialog, and the recent entry never uses one.
    if (!c.recent && c.answer != QMessageBox::Cancel)
        NextFileName(other);
    boxes.Answer(c.answer);
    Run(c.recent ? IDM_RECENTLY_FIRST : IDM_LOAD_PROJECT);

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(W(boxes.seen[0].text), kAskSaveBeforeLoadProject);
    EXPECT_EQ(boxes.seen[0].buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    // Exactly one file dialog appears, and only for the load command when it goes on to load.
    EXPECT_EQ(dialogs.size(), !c.recent && c.loads ? 1u : 0u);
    EXPECT_EQ(_ProjectPath, PathToWide(c.loads ? other : open));
    // The freshly loaded file counts as saved (1); when Cancel keeps the modified project, it
    // stays 0.
    EXPECT_EQ(_ProjectSaved, c.loads ? 1 : 0);
    // The modified project's file holds the changed name only after Yes, even though the No answer
    // loads the other file too.
    EXPECT_EQ(StoredName(open), c.answer == QMessageBox::Yes ? L"Изменено в памяти" : L"Велморин, таблетки 10 мг");
}

INSTANTIATE_TEST_SUITE_P(Answers, LoadOverChanges,
                         ::testing::Values(LoadOverCase{"CommandCancel", false, QMessageBox::Cancel, false},
                                           LoadOverCase{"CommandNo", false, QMessageBox::No, true},
                                           LoadOverCase{"CommandYes", false, QMessageBox::Yes, true},
                                           LoadOverCase{"RecentCancel", true, QMessageBox::Cancel, false},
                                           LoadOverCase{"RecentNo", true, QMessageBox::No, true},
                                           LoadOverCase{"RecentYes", true, QMessageBox::Yes, true}),
                         [](const ::testing::TestParamInfo<LoadOverCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Recent projects ----

TEST_F(MainCommandsTest, RecentEntryLoadsFromItsFolder)
{
    // A non-ASCII file name is used so the path converts correctly between wide and narrow forms.
    const fs::path project = WriteProject("Проект.PRD");
    ResetProjectState();
    // Entry 0 is a path that does not exist; entry 1 is the real file, picked by
    // IDM_RECENTLY_FIRST + 1.
    _recently_paths = {L"/elsewhere/x.PRD", PathToWide(project)};
    // No project is open and none is modified, so the file loads without any message box.
    Run(IDM_RECENTLY_FIRST + 1);
    EXPECT_TRUE(_ProjectCreated);
    EXPECT_EQ(_ProjectPath, PathToWide(project));
    EXPECT_EQ(_ProjectFolder, PathToWide(folder) + L"/");
    EXPECT_TRUE(boxes.seen.empty());
    const std::string log = NewLog();
    EXPECT_TRUE(InOrder(log, {"Choose load recently", "Choose recently path 1", project.string()}));
    // Beyond the list the id is not a command here.
    EXPECT_FALSE(MainCommand(window, IDM_RECENTLY_FIRST + 2));
}

TEST_F(MainCommandsTest, RecentEntryWhoseFileWentIsReportedAndStays)
{
    // A missing file and a folder both count as not existing. Each round clears the boxes seen,
    // because they accumulate across rounds.
    for (const fs::path& gone : {folder / "gone.PRD", folder})   // a missing file, and a folder
    {
        boxes.seen.clear();
        _recently_paths = {PathToWide(gone)};
        Run(IDM_RECENTLY_FIRST);
        ASSERT_EQ(boxes.seen.size(), 1u) << gone;
        EXPECT_EQ(W(boxes.seen[0].text), L"Проект " + PathToWide(gone) + L" не существует!");
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
        EXPECT_EQ(W(boxes.seen[0].title), _AppTitle);
        // The entry that failed is left in the recent list unchanged.
        EXPECT_EQ(_recently_paths, std::vector<std::wstring>{PathToWide(gone)});
        EXPECT_FALSE(_ProjectCreated);
        EXPECT_NE(NewLog().find("ERROR RECENT PROJECT DOESNT EXIST!\n"), std::string::npos);
    }
}

// A recent entry is refused while a job runs, and the refusal is logged after the entry trace.
TEST_F(MainCommandsTest, RecentEntryRefusesWhileAJobRuns)
{
    const fs::path project = WriteProject();
    ResetProjectState();
    _recently_paths = {PathToWide(project)};
    _background_thread_active = true;
    Run(IDM_RECENTLY_FIRST);
    _background_thread_active = false;
    EXPECT_FALSE(_ProjectCreated);
    EXPECT_TRUE(InOrder(NewLog(), {"Choose load recently", "_background_thread_active already true!"}));
}

// ---- Save and save as ----

struct SaveAsCase {
    const char* name;
    // Whether ModifiedProject opens a changed, stored project before the command.
    bool project;
    // True queues folder/copy as the file name; false cancels the dialog.
    bool chosen;
    // The log line expected after the command trace for this path.
    const char* trace;
};
void PrintTo(const SaveAsCase& c, std::ostream* os) { *os << c.name; }

class SaveAsTable : public MainCommandsTest, public ::testing::WithParamInterface<SaveAsCase> {};

// Save As logs a warning only when nothing was chosen. The name copy, typed without an extension,
// is saved as copy.PRD, and the project path moves to it only then.
TEST_P(SaveAsTable, EveryPathThatSavedNothingWarns)
{
    const SaveAsCase& c = GetParam();
    if (c.project)
        ModifiedProject();
    const std::wstring before = _ProjectPath;
    const fs::path target = folder / "copy";
    if (c.chosen)
        NextFileName(target);
    else
        CancelFileDialog();
    Run(IDM_SAVE_PROJECT_AS);
    const std::string log = NewLog();
    EXPECT_TRUE(InOrder(log, {"Save project AS...\n", c.trace}));
    EXPECT_EQ(log.find("WARNING! project was not saved!") != std::string::npos, !c.chosen);
    EXPECT_EQ(fs::exists(folder / "copy.PRD"), c.chosen);
    EXPECT_EQ(_ProjectPath, c.chosen ? PathToWide(folder / "copy.PRD") : before);
    if (c.project) {
        // Only a project that was open has a saved flag worth checking: 1 after the copy is
        // written, otherwise still 0 from ModifiedProject.
        EXPECT_EQ(_ProjectSaved, c.chosen ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SaveAsTable,
                         ::testing::Values(SaveAsCase{"NoProject", false, false, "Project even not yet created!\n"},
                                           SaveAsCase{"DialogCancelled", true, false, "Save dialog canceled\n"},
                                           SaveAsCase{"Saved", true, true, ""}),
                         [](const ::testing::TestParamInfo<SaveAsCase>& info) { return std::string(info.param.name); });

// A stored, modified project is saved straight to its file without a dialog. A never-stored
// project asks for a name, and cancelling that leaves it at -1 with a warning.
TEST_F(MainCommandsTest, SaveWritesTheChangesOrWarns)
{
    const fs::path file = ModifiedProject();
    Run(IDM_SAVE_PROJECT);
    EXPECT_EQ(_ProjectSaved, 1);
    // Reading the file back shows the changed name really reached it.
    EXPECT_EQ(StoredName(file), L"Изменено в памяти");
    EXPECT_EQ(NewLog().find("WARNING! project was not saved!"), std::string::npos);

    // Never stored: the name is asked for; cancelled, nothing is saved.
    ASSERT_TRUE(InitNewProject());
    // The new project has no path, so Save must ask for one; the queued cancellation answers it.
    CancelFileDialog();
    Run(IDM_SAVE_PROJECT);
    EXPECT_EQ(_ProjectSaved, -1);
    EXPECT_NE(NewLog().find("Save project\n"), std::string::npos);
    EXPECT_NE(NewLog().find("WARNING! project was not saved!"), std::string::npos);
}

// ---- Close submission ----

struct CloseCase {
    const char* name;
    QMessageBox::StandardButton answer;
    // Set directly in _curSubSequenceInt. The project written here has a single submission, so 5
    // is outside the list.
    int current;   // the current submission index
    // Whether submission 0 should end up closed.
    bool closes;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseSubmissionTable : public MainCommandsTest, public ::testing::WithParamInterface<CloseCase> {};

// Closing needs both a Yes and an index inside the submission list. Yes with a bad index adds a
// warning box. Only a real close changes the project, its tree images and the menu.
TEST_P(CloseSubmissionTable, OnlyYesOnAValidIndexClosesIt)
{
    const CloseCase& c = GetParam();
    WriteProject();
    QtTreeView* right = window->DossierTree();
    QtTreeView* left = window->SubmissionsTree();
    HTREEITEM doc = TreeView_FindFileName(right, nullptr, "doc.pdf");
    // The first child of the left tree's root is the one stored submission.
    HTREEITEM sub = left->GetChild(left->GetRoot());
    ASSERT_TRUE(doc && sub);
    TreeViewOps::ItemInfo docBefore, subBefore;
    ASSERT_TRUE(right->GetItem(doc, docBefore) && left->GetItem(sub, subBefore));
    // Setting the global directly lets the test reach an index the user interface would not offer.
    _curSubSequenceInt = c.current;
    boxes.Answer(c.answer);
    Run(IDM_CLOSE_SUBMISSION);

    ASSERT_GE(boxes.seen.size(), 1u);
    EXPECT_EQ(W(boxes.seen[0].text), kAskCloseSubmission);
    EXPECT_EQ(boxes.seen[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::NoIcon);
    // For example, WrongIndex (Yes, current 5, closes false) gives true, so two boxes are
    // expected; NoKeepsItOpen gives false, so one box.
    const bool wrongIndex = c.answer == QMessageBox::Yes && !c.closes;
    ASSERT_EQ(boxes.seen.size(), wrongIndex ? 2u : 1u);
    if (wrongIndex) {
        EXPECT_EQ(W(boxes.seen[1].text), kWrongSubmissionIndex);
        EXPECT_EQ(boxes.seen[1].icon, QMessageBox::Warning);
    }
    EXPECT_EQ(_Submissions[0].Closed, c.closes ? 1 : 0);
    // A close changes the project (0); every other path leaves the written project saved (1).
    EXPECT_EQ(_ProjectSaved, c.closes ? 0 : 1);
    TreeViewOps::ItemInfo docAfter, subAfter;
    ASSERT_TRUE(right->GetItem(doc, docAfter) && left->GetItem(sub, subAfter));
    if (c.closes) {
        EXPECT_EQ(W(window->Status()->PartText(SB_PART_STATE)), kStateProjectChanged);
        EXPECT_FALSE(window->MenuAction(IDM_CLOSE_SUBMISSION)->isEnabled());
        EXPECT_NE(docAfter.image, docBefore.image);   // the document is locked now
        EXPECT_EQ(subAfter.image, SUB_IMG_CARD);      // current and closed
        EXPECT_NE(NewLog().find("Close Submission\n"), std::string::npos);
    } else {
        EXPECT_EQ(docAfter.image, docBefore.image);
        EXPECT_EQ(subAfter.image, subBefore.image);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseSubmissionTable,
                         ::testing::Values(CloseCase{"NoKeepsItOpen", QMessageBox::No, 0, false},
                                           CloseCase{"YesClosesIt", QMessageBox::Yes, 0, true},
                                           CloseCase{"WrongIndex", QMessageBox::Yes, 5, false}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// ---- Import and export ----

TEST_F(MainCommandsTest, ImportEnlargesThePoolUntilItsConversionsAreDone)
{
    WriteProject();
    // Box and global are both set to 2, so the reset to 0 after the import can be seen in both.
    window->FilterBox()->setCurrentIndex(2);
    _FilterItems = 2;
    const fs::path xml = folder.parent_path() / "not-an-export.xml";
    std::ofstream(xml) << "not xml at all";
    NextFileName(xml);
    Run(IDM_IMPORT_XML);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, kImportDialogTitle);
    ASSERT_EQ(dialogs[0].filters.size(), 2u);
    EXPECT_EQ(dialogs[0].filters[1].name, L"XML");
    EXPECT_EQ(dialogs[0].filters[1].pattern, L"*.XML");
    EXPECT_EQ(dialogs[0].selectedFilter, 1);
    // hardware_concurrency may report 0, so at least 1 is used, matching the pool size the log
    // must show.
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::string log = NewLog();
    EXPECT_TRUE(InOrder(log, {"Import XML\n", "Will process " + xml.string() + " file\n", "_ShowPreview",
                              "n_threads=" + std::to_string(hardware) + "\n", "After Pool Init"}));
    // The pool grows in place: nothing is dropped or waited for.
    EXPECT_EQ(log.find("COMMFC_Pool_DeInit>>>>\n"), std::string::npos);

    // The import fails (its box is answered), ends, and its end brings two workers back.
    ASSERT_TRUE(WaitWithEvents([this] { return NewLog().find("IDC_IMPORT_HAS_FINISHED") != std::string::npos; }));
    ASSERT_TRUE(WaitWithEvents([this] { return NewLog().find("After wait\n") != std::string::npos; }));
    // The pool size after the import is whatever COMMFC_WorkerCount gives for 2 workers on this
    // hardware.
    EXPECT_EQ(n_threads, COMMFC_WorkerCount(2, hardware));
    // The import showed the whole tree again, and the filter box says so.
    EXPECT_EQ(_FilterItems, 0);
    EXPECT_EQ(window->FilterBox()->currentIndex(), 0);
    ASSERT_FALSE(boxes.seen.empty());
    // rfind at position 0 tests whether the box text starts with the read-error text.
    EXPECT_EQ(W(boxes.seen[0].text).rfind(kImportReadError, 0), 0u);
    // The file sits beside the project folder, not inside it, so it is removed here.
    remove(xml.c_str());
}

TEST_F(MainCommandsTest, ImportOfANeverStoredProjectAsksToStoreItFirst)
{
    // The project has no file yet, so the import first asks whether to store it. Cancel stops
    // before any file dialog.
    ASSERT_TRUE(InitNewProject());
    boxes.Answer(QMessageBox::Cancel);
    Run(IDM_IMPORT_XML);
    EXPECT_TRUE(dialogs.empty());
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_NE(NewLog().find("Project was not saved!\n"), std::string::npos);
}

// With previews turned off, the import keeps the same pool object and never deinitialises it.
TEST_F(MainCommandsTest, ImportWithPreviewsOffKeepsThePool)
{
    WriteProject();
    // A click, not setChecked, so the checkbox's command runs and clears _ShowPreview.
    window->CheckBox(IDC_SHOW_PREVIEW)->click();
    ASSERT_FALSE(_ShowPreview);
    BS::thread_pool* pool = _pool.get();
    const fs::path xml = folder.parent_path() / "other.xml";
    std::ofstream(xml) << "<x/>";
    NextFileName(xml);
    Run(IDM_IMPORT_XML);
    EXPECT_EQ(_pool.get(), pool);
    EXPECT_EQ(NewLog().find("After Pool DeInit"), std::string::npos);
    // The import job runs on its own; the wait keeps the file in place until the job is done with
    // it.
    ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active; }));
    remove(xml.c_str());
}

// The export dialog title follows _ExportMode, checked for mode 1 and then mode 0. Each round
// clears the recorded dialogs and cancels the one it opens.
TEST_F(MainCommandsTest, ExportFollowsTheMode)
{
    WriteProject();
    for (const auto& [mode, title] : {std::pair{1, L"Выберите имя ZIP файла для экспорта регистрационного досье"},
                                      std::pair{0, L"Выберите имя XML файла для экспорта регистрационного досье"}}) {
        _ExportMode = mode;
        dialogs.clear();
        CancelFileDialog();
        Run(IDM_EXPORT_XML);
        ASSERT_EQ(dialogs.size(), 1u) << mode;
        EXPECT_EQ(dialogs[0].title, title);
        EXPECT_NE(NewLog().find("EXPORT XML Command\n"), std::string::npos);
    }
}

// ---- Toolbar controls ----

TEST_F(MainCommandsTest, CheckBoxesStoreTheirStateAndActAtOnce)
{
    QCheckBox* lines = window->CheckBox(IDC_SHOW_LINES);
    QCheckBox* colored = window->CheckBox(IDC_COLORED);
    QCheckBox* preview = window->CheckBox(IDC_SHOW_PREVIEW);
    QTreeWidget* tree = window->DossierTree()->widget();
    for (int round = 0; round < 2; ++round) {
        QTest::mouseClick(lines, Qt::LeftButton);
        QTest::mouseClick(colored, Qt::LeftButton);
        const bool linesOn = lines->isChecked(), coloredOn = colored->isChecked();
        int stored = -1;
        EXPECT_EQ(_ShowLines, linesOn ? 1 : 0);
        // -1 is the fallback, so a key that was never written fails the comparison.
        Persistent_LoadValue(L"Show Lines", &stored, -1);
        EXPECT_EQ(stored, linesOn ? 1 : 0);
        EXPECT_EQ(tree->property("velmoraTreeLines").toBool(), linesOn);
        EXPECT_EQ(_Colored, coloredOn ? 1 : 0);
        Persistent_LoadValue(L"Colored", &stored, -1);
        EXPECT_EQ(stored, coloredOn ? 1 : 0);
    }

    window->resize(1600, 1000);
    // The condition is never true, so this only processes events for 50 ms, letting the resize lay
    // out before widths are read.
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
    const int w = window->ClientArea()->width();
    // Previews start on, so the first click hides the pane and the second shows it again.
    ASSERT_TRUE(preview->isChecked());
    QTest::mouseClick(preview, Qt::LeftButton);
    EXPECT_FALSE(_ShowPreview);
    ASSERT_NE(window->Preview(), nullptr);
    EXPECT_TRUE(window->Preview()->isHidden());
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(30));
    // Both expected widths are measured from the client width taken after the resize, so they hold
    // at any screen size.
    EXPECT_EQ(window->DossierPane()->width(), w - 304);
    int stored = -1;
    Persistent_LoadValue(L"ShowPreview", &stored, -1);
    EXPECT_EQ(stored, 0);
    QTest::mouseClick(preview, Qt::LeftButton);
    EXPECT_TRUE(_ShowPreview);
    EXPECT_FALSE(window->Preview()->isHidden());
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(window->DossierPane()->width(), w - 708);
    const std::string log = NewLog();
    for (const char* trace : {"Show lines clicked\n", "IDC_COLORED\n", "Show Preview clicked\n"})
        EXPECT_NE(log.find(trace), std::string::npos) << trace;
}

// Choosing filter 1 stores it in the global and in settings, and the tree is rebuilt in a
// background job. That rebuild leaves out the document of the project WriteProject wrote.
TEST_F(MainCommandsTest, FilterChoiceIsStoredAndTheTreeRebuiltByIt)
{
    WriteProject();
    ASSERT_NE(TreeView_FindFileName(window->DossierTree(), nullptr, "doc.pdf"), nullptr);
    QComboBox* filter = window->FilterBox();
    filter->setCurrentIndex(1);
    // setCurrentIndex alone does not emit activated, which Qt sends only for a user's choice, so
    // the signal is emitted by hand to run the command.
    emit filter->activated(1);
    EXPECT_EQ(_FilterItems, 1);
    int stored = -1;
    Persistent_LoadValue(L"Filter Items", &stored, -1);
    EXPECT_EQ(stored, 1);
    // The rebuild runs as a background job, so the tree is searched only after it ends.
    ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active; }));
    // "Только пустые": the section with the document is left out, and the document with it.
    EXPECT_EQ(TreeView_FindFileName(window->DossierTree(), nullptr, "doc.pdf"), nullptr);
}

// ---- The dossier check ----

TEST_F(MainCommandsTest, CheckMarksTheSectionsInTheTree)
{
    WriteProject();
    QtTreeView* tree = window->DossierTree();
    // Counts tree items showing IMG_NOT_VERIFIED with a depth-first walk. Each popped item pushes
    // its next sibling and its first child, and the null entries pushed at chain ends are skipped.
    auto marked = [tree] {
        int n = 0;
        std::vector<HTREEITEM> stack{tree->GetRoot()};
        while (!stack.empty()) {
            HTREEITEM item = stack.back();
            stack.pop_back();
            if (!item)
                continue;
            TreeViewOps::ItemInfo info;
            if (tree->GetItem(item, info) && info.image == IMG_NOT_VERIFIED)
                ++n;
            stack.push_back(tree->GetNextSibling(item));
            stack.push_back(tree->GetChild(item));
        }
        return n;
    };
    // Before the check, no section is marked.
    EXPECT_EQ(marked(), 0);
    // No declines the offer of details, so only the failed-check box appears.
    boxes.Answer(QMessageBox::No);
    Run(ID_DOC_CHECK);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(W(boxes.seen[0].text), kCheckFailedText);
    EXPECT_GT(marked(), 0);   // the mandatory sections still without a document
    EXPECT_NE(NewLog().find("ID_DOC_CHECK PRESSED\n"), std::string::npos);
}

// "Показать детали" when the desktop has nothing to show the report with: a box names the
// report, so that the user can open it by hand.
TEST_F(MainCommandsTest, ReportTheDesktopCannotOpenIsNamedInABox)
{
    WriteProject();
    SetShellActionResponder({});
    const fs::path opener = folder / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 3\n";
    // owner_all includes execute permission, which the script needs to run as the opener.
    fs::permissions(opener, fs::perms::owner_all);
    SetDesktopLauncher(opener.string());
    boxes.Answer(QMessageBox::Yes);   // show the findings
    // The second box is the one naming the report, and its picture is kept as a test artifact.
    boxes.onBox = [this](QMessageBox* box) {
        if (boxes.seen.size() == 2)
            SaveArtifact(box->grab().toImage(), QStringLiteral("desktop-cannot-open-report.png"));
    };
    QAction* check = window->ToolbarAction(ID_DOC_CHECK);
    ASSERT_TRUE(check->isEnabled());
    // Clicked through the toolbar button, so the same route as the user's click is tested.
    QTest::mouseClick(window->Toolbar()->widgetForAction(check), Qt::LeftButton);
    // The second box comes after the opener has run and failed, so the test waits for it with a
    // 10-second limit instead of checking right after the click.
    ASSERT_TRUE(WaitWithEvents([this] { return boxes.seen.size() == 2; }, std::chrono::seconds(10)));
    // Clears the opener again so no later test uses the failing script.
    SetDesktopLauncher("");
    EXPECT_EQ(W(boxes.seen[0].text), kCheckFailedText);
    const std::wstring text = W(boxes.seen[1].text);
    const std::wstring head = std::wstring(kCannotOpenFile) + L"\n";
    // The text is the cannot-open message, a newline, and then the report's path, which is read
    // back from the remainder.
    ASSERT_EQ(text.substr(0, head.size()), head);
    const fs::path report = WidePath(text.substr(head.size()));
    EXPECT_TRUE(fs::is_regular_file(report)) << report;
    EXPECT_EQ(ReadFile(report).substr(0, 2), std::string("\xFF\xFE", 2));
    EXPECT_EQ(W(boxes.seen[1].title), _AppTitle);
    EXPECT_EQ(boxes.seen[1].icon, QMessageBox::Warning);
}

}   // namespace
