// What each command's file dialog lists: the real dialog, opened by the command as the user
// opens it, shows under its first-chosen filter exactly the files that filter names. And what
// names typed into it give: every one is attached.
#include "MainWindowTestSupport.h"

#include <QAbstractItemModel>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QListView>

#include <set>

#include "dossier/DossierModel.h"
#include "dossierui/TreeCommands.h"
#include "shell/MainCommands.h"
#include "shell/MainStatusBar.h"
#include "support/FileDialogTyping.h"
#include "support/ModalWait.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;

namespace {

enum class Setup { StoredProject, FollowUp };

struct FilterCase {
    const char* name;
    Setup setup;
    int command;       // a menu command, or a context-menu command on a dossier item
    int section;       // the section whose context menu is used (0: a menu command)
    bool onDocument;   // the context menu of the section's document
    int exportMode;
    std::set<std::string> listed;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// The files beside the project that the dialogs may list; the project itself and its document
// doc.pdf are there too.
const char* const kFiles[] = {"Письмо.pdf", "Отчёт.DOCX", "Подпись.pdf.sig", "Заметки.txt",
                              "index.xml",  "Досье.XML",  "Досье.zip",       "Прочее.PRD.bak"};

const std::set<std::string> kDocuments = {"doc.pdf", "Письмо.pdf", "Отчёт.DOCX", "Подпись.pdf.sig"};
const std::set<std::string> kProjects = {"Проект.PRD"};
const std::set<std::string> kXml = {"index.xml", "Досье.XML"};
const std::set<std::string> kZip = {"Досье.zip"};

class FileDialogFilterTable : public CommandFixture, public ::testing::WithParamInterface<FilterCase> {
protected:
    void TearDown() override
    {
        _ExportMode = 1;
        CommandFixture::TearDown();
    }

    // The files (not folders) the dialog's list shows, once its folder has been read.
    static std::set<std::string> Listed(QFileDialog* d, const std::set<std::string>& expected)
    {
        auto* list = d->findChild<QListView*>(QStringLiteral("listView"));
        if (!list) {
            ADD_FAILURE() << "no list in the dialog";
            return {};
        }
        const auto read = [list] {
            std::set<std::string> names;
            QAbstractItemModel* model = list->model();
            const QModelIndex root = list->rootIndex();
            for (int r = 0; r < model->rowCount(root); ++r) {
                const QModelIndex index = model->index(r, 0, root);
                if (!fs::is_directory(model->data(index, QFileSystemModel::FilePathRole).toString().toStdString()))
                    names.insert(model->data(index, Qt::DisplayRole).toString().toStdString());
            }
            return names;
        };
        // The dialog reads the folder on a thread of its own.
        WaitWithEvents(
            [&] {
                const std::set<std::string> now = read();
                return std::includes(now.begin(), now.end(), expected.begin(), expected.end());
            },
            std::chrono::seconds(5));
        WaitWithEvents([] { return false; }, std::chrono::milliseconds(200));
        return read();
    }
};

TEST_P(FileDialogFilterTable, DefaultFilterListsTheFilesItNames)
{
    const FilterCase& c = GetParam();
    WriteProject();
    for (const char* name : kFiles)
        std::ofstream(folder / name) << "x";
    // Load and import start where they were last used: here.
    Persistent_SaveText(kValueLoadFolder, PathToWide(folder));
    Persistent_SaveText(kValueImportFolder, PathToWide(folder));
    _ExportMode = c.exportMode;
    if (c.setup == Setup::FollowUp) {
        _Submissions.assign(2, TSubmission{});
        _Submissions[0].Closed = 1;
        _Submissions[1].Number = 1;
        SetCurrentSubmission(1);
    }
    SetFileDialogResponder({});   // the real dialog

    QString filter;
    std::set<std::string> listed;
    bool shown = false;
    OnNextModal<QFileDialog>([&](QFileDialog* d) {
        shown = true;
        filter = d->selectedNameFilter();
        listed = Listed(d, c.listed);
        SaveArtifact(d->grab().toImage(), QStringLiteral("file-dialog-filter-%1.png").arg(QString::fromLatin1(c.name)));
        d->reject();
    });
    StartCommand(c.command, c.section, c.onDocument ? "doc.pdf" : nullptr);
    ASSERT_TRUE(WaitWithEvents([&] { return shown && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(listed, c.listed) << filter.toStdString();
    // Cancelled: nothing changed, no job left running.
    ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active; }));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FileDialogFilterTable,
    ::testing::Values(FilterCase{"Attach", Setup::StoredProject, ID_ADD_DOCUMENTS, 1001, false, 1, kDocuments},
                      FilterCase{"Append", Setup::FollowUp, ID_JOIN_DOCUMENTS, 1001, false, 1, kDocuments},
                      FilterCase{"Replace", Setup::FollowUp, ID_REPLACE_DOCUMENT, 1001, true, 1, kDocuments},
                      FilterCase{"Load", Setup::StoredProject, IDM_LOAD_PROJECT, 0, false, 1, kProjects},
                      FilterCase{"SaveAs", Setup::StoredProject, IDM_SAVE_PROJECT_AS, 0, false, 1, kProjects},
                      FilterCase{"ExportXml", Setup::StoredProject, IDM_EXPORT_XML, 0, false, 0, kXml},
                      FilterCase{"ExportZip", Setup::StoredProject, IDM_EXPORT_XML, 0, false, 1, kZip},
                      FilterCase{"Import", Setup::StoredProject, IDM_IMPORT_XML, 0, false, 1, kXml}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// ---- Names typed into "Добавить документ(ы)" ----

struct TypedCase {
    const char* name;
    QString typed;
    std::set<std::string> attached;    // beside doc.pdf: all of these
    const char* refused;               // the name whose box ends the command, or null
    std::set<std::string> mayAttach;   // with a refused name: those the dialog may give before it
};
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class TypedNamesTable : public CommandFixture, public ::testing::WithParamInterface<TypedCase> {};

// Every name typed into «Имя файла» is attached. The first one refused gets its box and ends
// the command; those the dialog gave before it stay, and then mark the project.
TEST_P(TypedNamesTable, EveryTypedNameIsAttached)
{
    const TypedCase& c = GetParam();
    WriteProject();
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
        std::ofstream(folder / name, std::ios::binary) << SamplePdf();
    SetFileDialogResponder({});   // the real dialog
    BoxAnswerer boxes;

    bool shown = false;
    OnNextModal<QFileDialog>([&](QFileDialog* d) {
        shown = true;
        TypeFileNameAndEnter(d, c.typed);
    });
    StartCommand(ID_ADD_DOCUMENTS, 1001, nullptr);
    ASSERT_TRUE(WaitWithEvents([&] { return shown && !QApplication::activeModalWidget(); }));

    // The section's documents after doc.pdf, each once, each with its tree item.
    const HTREEITEM section = TreeView_FindCode(RightTreeView, nullptr, 1001);
    std::vector<std::string> listed;
    for (const auto& [path, element] : getListDocuments(TreeView_BoundElement(RightTreeView, section)))
        listed.push_back(path);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), "doc.pdf");
    const std::set<std::string> attached(listed.begin() + 1, listed.end());
    EXPECT_EQ(attached.size(), listed.size() - 1) << "a file attached twice";
    for (const std::string& name : attached)
        EXPECT_NE(TreeView_FindFileName(RightTreeView, section, name.c_str()), nullptr) << name;
    EXPECT_EQ(_NFiles, static_cast<int>(listed.size()));
    if (c.refused) {
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(W(boxes.seen[0].text),
                  L"Документ \"" + Utf8ToWide(c.refused) +
                      L"\" уже был представлен в этом разделе и не может быть добавлен повторно!\n");
        EXPECT_TRUE(std::includes(c.mayAttach.begin(), c.mayAttach.end(), attached.begin(), attached.end()))
            << ::testing::PrintToString(attached);
    } else {
        EXPECT_TRUE(boxes.seen.empty()) << W(boxes.seen.front().text);
        EXPECT_EQ(attached, c.attached);
    }
    // Whatever was attached marks the project; nothing attached leaves it as stored.
    EXPECT_EQ(_ProjectSaved, attached.empty() ? 1 : 0);
    if (!attached.empty())
        EXPECT_EQ(W(window->Status()->PartText(SB_PART_STATE)), kStateModified);
    // The tree's items catch up in batches.
    EXPECT_TRUE(WaitWithEvents([this] { return window->DossierTree()->PendingChanges() == 0; }));
    SaveArtifact(window->grab().toImage(), QStringLiteral("attach-typed-%1.png").arg(QString::fromLatin1(c.name)));
}

INSTANTIATE_TEST_SUITE_P(
    Typed, TypedNamesTable,
    ::testing::Values(
        TypedCase{"One", QStringLiteral("b.pdf"), {"b.pdf"}, nullptr, {}},
        TypedCase{"Three", QStringLiteral("\"a.pdf\" \"b.pdf\" \"c.pdf\""), {"a.pdf", "b.pdf", "c.pdf"}, nullptr, {}},
        TypedCase{"ThreeAndABlank",
                  QStringLiteral("\"c.pdf\" \"a.pdf\" \"b.pdf\" "),
                  {"a.pdf", "b.pdf", "c.pdf"},
                  nullptr,
                  {}},
        TypedCase{"OneRefused", QStringLiteral("\"a.pdf\" \"doc.pdf\" \"c.pdf\""), {}, "doc.pdf", {"a.pdf", "c.pdf"}}),
    [](const ::testing::TestParamInfo<TypedCase>& info) { return std::string(info.param.name); });

}   // namespace
