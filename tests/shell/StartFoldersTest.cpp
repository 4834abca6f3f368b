// Where the file dialogs of the window's commands start: attaching and replacing in the project
// folder (in the folder of the section's last document where there is one), saving and
// exporting in the project's folder, loading and importing in the folder last used for them;
// never in the program's current folder.
#include "MainWindowTestSupport.h"

#include <QAction>
#include <QContextMenuEvent>

#include <unistd.h>

#include "dossierui/TreeCommands.h"
#include "shell/MainCommands.h"
#include "shell/TreePaneWiring.h"
#include "windowservices/Settings.h"
#include "windowservices/ShellActions.h"

using namespace mwtest;

namespace {

enum class Setup { NoProject, StoredProject, NeverStoredProject };
enum class Remembered { Nothing, LoadFolder, ImportFolder };
enum class Start { Documents, ProjectFolder, DocumentFolder, RememberedFolder };

struct StartCase {
    const char* name;
    Setup setup;
    Remembered remembered;
    int command;       // a menu command, or a context-menu command on a dossier item
    int section;       // the section the context menu is opened on (0: a menu command)
    bool onDocument;   // the context menu is opened on the section's document
    Start start;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartFolderTable : public CommandFixture, public ::testing::WithParamInterface<StartCase> {
protected:
    void SetUp() override
    {
        CommandFixture::SetUp();
        // The program starts somewhere else than where its documents are.
        started = fs::current_path();
        fs::create_directories(folder / "elsewhere");
        fs::current_path(folder / "elsewhere");
    }
    void TearDown() override
    {
        fs::current_path(started);
        CommandFixture::TearDown();
    }

    // A stored project whose section 1001 holds a document in a folder of its own.
    void StoredProjectWithADocumentInAFolder()
    {
        WriteProject();
        fs::create_directories(folder / "Модуль 1");
        std::ofstream(folder / "Модуль 1" / "Письмо.pdf", std::ios::binary) << SamplePdf();
        HTREEITEM section = TreeView_FindCode(RightTreeView, nullptr, 1001);
        ASSERT_NE(section, nullptr);
        ASSERT_TRUE(AddDoc(RightTreeView, section, TreeView_GetNode(RightTreeView, section), 1001,
                           PathToWide(folder / "Модуль 1" / "Письмо.pdf").c_str(), _curSubSequence.c_str(), L"new", 1,
                           "id-2", "2024-03-05"));
        ASSERT_TRUE(SaveProject());
    }

    fs::path started;
};

TEST_P(StartFolderTable, DialogStartsWhereItsFilesAre)
{
    const StartCase& c = GetParam();
    const fs::path remembered = folder / "Последняя папка";
    fs::create_directories(remembered);
    if (c.remembered == Remembered::LoadFolder)
        Persistent_SaveText(kValueLoadFolder, PathToWide(remembered));
    if (c.remembered == Remembered::ImportFolder)
        Persistent_SaveText(kValueImportFolder, PathToWide(remembered));
    if (c.setup == Setup::StoredProject)
        StoredProjectWithADocumentInAFolder();
    if (c.setup == Setup::NeverStoredProject) {
        ASSERT_TRUE(StartNewProject());
    }
    if (c.onDocument) {
        // Replacing is offered in a follow-up submission.
        _Submissions.assign(2, TSubmission{});
        _Submissions[0].Closed = 1;
        _Submissions[1].Number = 1;
        SetCurrentSubmission(1);
    }

    StartCommand(c.command, c.section, c.onDocument ? "Письмо.pdf" : nullptr);
    ASSERT_EQ(dialogs.size(), 1u);
    const fs::path start = WidePath(dialogs[0].folder);
    fs::path expected;
    switch (c.start) {
    case Start::Documents: expected = WidePath(UserDocumentsFolder()); break;
    case Start::ProjectFolder: expected = folder; break;
    case Start::DocumentFolder: expected = folder / "Модуль 1"; break;
    case Start::RememberedFolder: expected = remembered; break;
    }
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(start, expected, error)) << start << " instead of " << expected;
    EXPECT_FALSE(fs::equivalent(start, folder / "elsewhere", error)) << "the program's current folder";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StartFolderTable,
    ::testing::Values(StartCase{"LoadFirstTime", Setup::NoProject, Remembered::Nothing, IDM_LOAD_PROJECT, 0, false,
                                Start::Documents},
                      StartCase{"LoadFirstTimeWithAProjectOpen", Setup::StoredProject, Remembered::Nothing,
                                IDM_LOAD_PROJECT, 0, false, Start::ProjectFolder},
                      StartCase{"LoadWhereLastLoaded", Setup::StoredProject, Remembered::LoadFolder, IDM_LOAD_PROJECT,
                                0, false, Start::RememberedFolder},
                      StartCase{"ImportFirstTime", Setup::StoredProject, Remembered::Nothing, IDM_IMPORT_XML, 0, false,
                                Start::Documents},
                      StartCase{"ImportWhereLastImported", Setup::StoredProject, Remembered::ImportFolder,
                                IDM_IMPORT_XML, 0, false, Start::RememberedFolder},
                      StartCase{"SaveAsInTheProjectFolder", Setup::StoredProject, Remembered::LoadFolder,
                                IDM_SAVE_PROJECT_AS, 0, false, Start::ProjectFolder},
                      StartCase{"SaveNeverStoredWhereProjectsWereLoaded", Setup::NeverStoredProject,
                                Remembered::LoadFolder, IDM_SAVE_PROJECT, 0, false, Start::RememberedFolder},
                      StartCase{"SaveNeverStoredFirstTime", Setup::NeverStoredProject, Remembered::Nothing,
                                IDM_SAVE_PROJECT, 0, false, Start::Documents},
                      StartCase{"ExportInTheProjectFolder", Setup::StoredProject, Remembered::ImportFolder,
                                IDM_EXPORT_XML, 0, false, Start::ProjectFolder},
                      StartCase{"AttachToAnEmptySection", Setup::StoredProject, Remembered::Nothing, ID_ADD_DOCUMENTS,
                                1002, false, Start::ProjectFolder},
                      StartCase{"AttachWhereTheSectionsLastDocumentIs", Setup::StoredProject, Remembered::LoadFolder,
                                ID_ADD_DOCUMENTS, 1001, false, Start::DocumentFolder},
                      StartCase{"ReplaceWhereTheSectionsLastDocumentIs", Setup::StoredProject, Remembered::Nothing,
                                ID_REPLACE_DOCUMENT, 1001, true, Start::DocumentFolder}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

class StartFolders : public MainWindowFixture {};

// Load and import remember the folder of what was chosen, across runs of the program; a
// remembered folder that is gone gives way to the next choice.
TEST_F(StartFolders, LoadAndImportRememberTheFolderOfTheirChoice)
{
    OpenShown();
    InstallMainCommands(window);
    const fs::path project = WriteProject();
    const fs::path other = folder / "Другие проекты";
    fs::create_directories(other);
    fs::copy_file(project, other / "Копия.PRD");

    NextFileName(other / "Копия.PRD");
    window->MenuAction(IDM_LOAD_PROJECT)->trigger();
    ASSERT_EQ(_ProjectPath, PathToWide(other / "Копия.PRD"));
    EXPECT_EQ(Persistent_LoadText(kValueLoadFolder), PathToWide(other));
    window->MenuAction(IDM_LOAD_PROJECT)->trigger();   // cancelled: the folder stays
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].folder, PathToWide(other));
    EXPECT_EQ(Persistent_LoadText(kValueLoadFolder), PathToWide(other));

    // Another run of the program: the same folder.
    CloseWindow();
    ResetProjectState();
    OpenShown();
    InstallMainCommands(window);
    window->MenuAction(IDM_LOAD_PROJECT)->trigger();
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[2].folder, PathToWide(other));

    // Gone: the project's folder again, first time round.
    fs::remove_all(other);
    NextFileName(project);
    window->MenuAction(IDM_LOAD_PROJECT)->trigger();
    ASSERT_EQ(dialogs.size(), 4u);
    EXPECT_EQ(dialogs[3].folder, UserDocumentsFolder());
    ASSERT_TRUE(_ProjectCreated);

    // The import keeps a folder of its own.
    const fs::path xmls = folder / "Входящие";
    fs::create_directories(xmls);
    std::ofstream(xmls / "пусто.xml") << "<?xml version=\"1.0\"?>";
    BoxAnswerer boxes;
    NextFileName(xmls / "пусто.xml");
    window->MenuAction(IDM_IMPORT_XML)->trigger();
    ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active; }));
    EXPECT_EQ(Persistent_LoadText(kValueImportFolder), PathToWide(xmls));
    EXPECT_EQ(Persistent_LoadText(kValueLoadFolder), PathToWide(folder));
}

}   // namespace
