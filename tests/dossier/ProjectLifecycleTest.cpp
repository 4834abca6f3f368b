// A new project, the save-path dialog, saving and the question before an operation that
// needs the project folder.
#include "TreeTestSupport.h"

#include <atomic>
#include <deque>
#include <optional>

#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/Submissions.h"
#include "dossier/SubstanceBranches.h"
#include "resources/EmbeddedResources.h"
#include "support/NewProject.h"
#include "support/PrivateSettings.h"
#include "windowservices/FileDialogs.h"

namespace fs = std::filesystem;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// Expected question text for purpose 0 (documents). Per the OtherPurposeDialogCancelled case,
// purpose 7 gets this same text, so a purpose that is neither import nor export is asked about
// documents.
const std::wstring kAskDocuments =
    L"Перед добавлением документов в досье, проект нужно сохранить на диск. Добавляемые документы должны быть "
    L"внутри папки проекта.\nХотите сохранить проект сейчас?";
// Expected question text when EnsureProjectSaved is called with purpose 1, import.
const std::wstring kAskImport =
    L"Перед импортом данных из XML, проект нужно сохранить на диск. \nХотите сохранить проект сейчас?";
// Expected question text when EnsureProjectSaved is called with purpose 2, export.
const std::wstring kAskExport =
    L"Перед экспортом данных в XML, проект нужно сохранить на диск. \nХотите сохранить проект сейчас?";

// Reads a whole file in binary mode so that later saves can be checked byte for byte against a
// snapshot.
std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sibling indexes from the document down to the element: its place in the model.
std::vector<int> PlaceOf(const XMLNode* node)
{
    // Indexes are collected from the node upward and inserted at the front, so the outermost index
    // comes first.
    std::vector<int> place;
    // The loop stops at the node whose parent is null, the document itself, so the document adds
    // no index. A root element that is the document's first child gives {0}.
    for (; node && node->Parent(); node = node->Parent()) {
        int index = 0;
        // Every earlier sibling node is counted, not only elements, so comments or declarations
        // before an element shift its index.
        for (const XMLNode* s = node->PreviousSibling(); s; s = s->PreviousSibling())
            ++index;
        place.insert(place.begin(), index);
    }
    return place;
}

// The place of the first element named exactly so in the built-in template.
std::vector<int> TemplatePlace(const std::wstring& name)
{
    // The embedded template is parsed on its own, giving positions that do not depend on anything
    // the code under test did to _ProjectXML.
    tinyxml2::XMLDocument doc;
    const std::string_view xml = FindBinResource(IDR_DOSSIER_TEMPLATE);
    // On a parse failure the result is an empty place, which cannot match a real element, because
    // PlaceOf gives any element inside a document at least one index.
    if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS)
        return {};
    // Names are compared as UTF-8 because tinyxml2 stores attribute values as narrow strings.
    const std::string wanted = WideToUtf8(name);
    // This is a depth-first walk with an explicit stack. The next sibling is pushed before the
    // first child, so the child is popped first and elements are visited in document order. Null
    // pushes are dropped by the check below.
    std::vector<XMLElement*> stack{doc.FirstChildElement()};
    while (!stack.empty()) {
        XMLElement* e = stack.back();
        stack.pop_back();
        if (!e)
            continue;
        // Only an exact match of the name attribute counts. The first match in document order
        // wins.
        if (const char* n = e->Attribute(kAttrName); n && wanted == n)
            return PlaceOf(e);
        stack.push_back(e->NextSiblingElement());
        stack.push_back(e->FirstChildElement());
    }
    return {};
}

class LifecycleTest : public TreeFixture {
protected:
    void SetUp() override
    {
        TreeFixture::SetUp();
        // A memory-backed left tree is installed as the global LeftTreeView, so LeftLabels can
        // read what the code under test put there.
        left = std::make_unique<MemoryTreeView>();
        LeftTreeView = left.get();
        // Each test gets its own numbered temp subfolder. remove_all clears whatever an earlier
        // run left under the same number, so stale files cannot make an exists check pass.
        static std::atomic<int> counter{0};
        folder = fs::path(WideToUtf8(GetTempFolder())) / ("lifecycle-" + std::to_string(++counter));
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The responder logs every request and then takes the next queued answer. A queued path is
        // accepted. A queued nullopt, or an empty queue, leaves the result default-constructed,
        // which the tests rely on as a cancel.
        SetFileDialogResponder([this](const FileDialogRequest& request) {
            requests.push_back(request);
            FileDialogResult result;
            if (!names.empty()) {
                if (names.front()) {
                    result.accepted = true;
                    result.paths = {*names.front()};
                }
                names.pop_front();
            }
            return result;
        });
    }
    void TearDown() override
    {
        // The responder captures this, so it is cleared before the fixture goes away to keep a
        // later dialog from calling into a dead fixture.
        SetFileDialogResponder({});
        LeftTreeView = nullptr;
        left.reset();
        // NewProjectTable sets this flag true, so it is put back here and does not leak into later
        // tests.
        _background_thread_active = false;
        TreeFixture::TearDown();
    }

    // The next answer of the file dialog: a path, or cancel.
    void Name(const fs::path& path) { names.push_back(PathToWide(path)); }
    // Queues a cancel. Each queued answer is consumed by exactly one dialog, in the order queued.
    void CancelDialog() { names.push_back(std::nullopt); }

    // Creates the subfolder if needed and returns its path, so a save dialog answer can point into
    // an existing directory.
    fs::path Dir(const char* name)
    {
        fs::create_directories(folder / name);
        return folder / name;
    }

    // Lists only two levels: every top item followed by its direct children. Deeper items are not
    // included.
    std::vector<std::wstring> LeftLabels() const
    {
        std::vector<std::wstring> labels;
        auto label = [&](HTREEITEM item) {
            TreeViewOps::ItemInfo info;
            left->GetItem(item, info);
            return info.label;
        };
        // Children are pushed right after their parent, so the order is parent, children, next
        // parent.
        for (HTREEITEM top = left->GetRoot(); top; top = left->GetNextSibling(top)) {
            labels.push_back(label(top));
            for (HTREEITEM child = left->GetChild(top); child; child = left->GetNextSibling(child))
                labels.push_back(label(child));
        }
        return labels;
    }

    PrivateSettings settings;
    std::unique_ptr<MemoryTreeView> left;
    fs::path folder;
    // Pending dialog answers, consumed from the front. nullopt stands for cancel.
    std::deque<std::optional<std::wstring>> names;
    // Every dialog request in call order. Tests compare its size before and after a call to count
    // dialogs.
    std::vector<FileDialogRequest> requests;
};

// ---- A new project ----

struct NewCase {
    const char* name;
    // Passed to StartNewProject as the number of substance records to create.
    int substances;
    std::vector<std::wstring> names;   // record i's name
};
// gtest prints a case by this name instead of dumping the struct bytes.
void PrintTo(const NewCase& c, std::ostream* os) { *os << c.name; }

class NewProjectTable : public LifecycleTest, public ::testing::WithParamInterface<NewCase> {};

TEST_P(NewProjectTable, RecordsBranchesSubmissionAndState)
{
    const NewCase& c = GetParam();
    // Set beforehand so the test can check that StartNewProject clears it.
    _background_thread_active = true;
    // Two leftover solvent entries; a new project must drop them.
    _Solvent.assign(2, SubstanceEntry{});
    ASSERT_TRUE(StartNewProject(c.substances));

    // Records are numbered from 1 in vector order while the names count down. With three
    // substances, record 1 is named "3" and record 3 is named "1". A single substance gets an
    // empty name.
    ASSERT_EQ(_Substantion.size(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        const SubstanceEntry& e = _Substantion[i];
        EXPECT_EQ(e.rec.Number, static_cast<int>(i) + 1);
        EXPECT_EQ(FieldToWide(e.rec.Name, 1024), c.names[i]);
        EXPECT_EQ(FieldToWide(e.rec.Producer, 1024), L"");
        // Both branch items must exist before their labels and places can be checked.
        ASSERT_TRUE(e.item2_3_S && e.item3_2_S);
        EXPECT_EQ(LabelOf(e.item2_3_S), Lre(BranchName(kPrefix2_3_S, c.names[i])));
        EXPECT_EQ(LabelOf(e.item3_2_S), Lre(BranchName(kPrefix3_2_S, c.names[i])));
        // Record 1 keeps the template's own branches; the others are copies placed elsewhere.
        const bool onTemplate = PlaceOf(TreeView_GetNode(view.get(), e.item2_3_S)) == TemplatePlace(kPrefix2_3_S) &&
                                PlaceOf(TreeView_GetNode(view.get(), e.item3_2_S)) == TemplatePlace(kPrefix3_2_S);
        // Only the first record may sit at the template's own place. Any later record found there
        // would mean a template branch was reused instead of copied.
        EXPECT_EQ(onTemplate, i == 0) << "record " << i + 1;
    }
    EXPECT_TRUE(_Solvent.empty());

    ASSERT_EQ(_Submissions.size(), 1u);
    TSubmission fresh;
    InitSubmission(fresh);
    // The whole struct is compared bytewise with a freshly initialised one, so any field or
    // padding byte that differs fails.
    EXPECT_EQ(std::memcmp(&_Submissions[0], &fresh, sizeof fresh), 0);
    EXPECT_EQ(LeftLabels().size(), 2u);
    EXPECT_EQ(_curSubSequenceInt, 0);
    EXPECT_EQ(_curSubSequence, L"0000");
    EXPECT_EQ(_curOperationAtt, L"new");

    EXPECT_TRUE(_ProjectCreated);
    // -1 is the never-stored mark. In EnsureTable it always leads to the question before an
    // operation.
    EXPECT_EQ(_ProjectSaved, -1);
    EXPECT_FALSE(_background_thread_active);
    EXPECT_EQ(services.status[SB_PART_STATE], L"Новый проект");
    EXPECT_EQ(services.status[SB_PART_OPERATION], L"");
    EXPECT_FALSE(services.progressVisible);
    EXPECT_EQ(services.progressPos, 0);
    EXPECT_EQ(services.progressMax, 100);
    // The first enable call must disable the UI and the last must re-enable it, so the work runs
    // with input blocked.
    ASSERT_FALSE(services.enableCalls.empty());
    EXPECT_FALSE(services.enableCalls.front());
    EXPECT_TRUE(services.enableCalls.back());
    EXPECT_EQ(services.title, L"");
    EXPECT_NE(NewLog().find("FillInitialSubmission>>>>\n"), std::string::npos);
}

// The lambda uses each case's name as the test suffix, for example
// Substances/NewProjectTable.RecordsBranchesSubmissionAndState/Two.
INSTANTIATE_TEST_SUITE_P(Substances, NewProjectTable,
                         ::testing::Values(NewCase{"One", 1, {L""}}, NewCase{"Two", 2, {L"2", L"1"}},
                                           NewCase{"Three", 3, {L"3", L"2", L"1"}}),
                         [](const ::testing::TestParamInfo<NewCase>& info) { return std::string(info.param.name); });

// A project that was loaded and then replaced by a new one must never be overwritten by
// the new one's first save.
TEST_F(LifecycleTest, NewProjectAfterALoadedOneAsksForANameAndLeavesTheOldFile)
{
    // The old project is built, saved through the dialog and then loaded again, so that the later
    // new project replaces a loaded one.
    ASSERT_TRUE(StartNewProject(1));
    const fs::path oldFile = Dir("old") / "Старый проект.PRD";
    Name(oldFile);
    ASSERT_TRUE(SaveCurrentProject(nullptr));
    _ProjectPath = PathToWide(oldFile);
    // The folder is stored with a trailing slash, the same form the save sets below.
    _ProjectFolder = PathToWide(oldFile.parent_path()) + L"/";
    ASSERT_TRUE(LoadProject());
    // The bytes and write time are snapshotted so the test can prove the old file is never touched
    // again.
    const std::string oldBytes = ReadBytes(oldFile);
    const auto oldTime = fs::last_write_time(oldFile);
    ASSERT_FALSE(oldBytes.empty());
    // After one save and one load, the recent list holds the old file exactly once.
    EXPECT_EQ(_recently_paths, (std::vector<std::wstring>{PathToWide(oldFile)}));

    // Starting a new project must forget the loaded file's path and folder.
    ASSERT_TRUE(StartNewProject(3));
    EXPECT_EQ(_ProjectPath, L"");
    EXPECT_EQ(_ProjectFolder, L"");
    EXPECT_EQ(services.status[SB_PART_STATE], L"Новый проект");

    // Adding documents asks first, and nothing is taken relative to the old folder.
    services.Answer(IDCANCEL);
    EXPECT_FALSE(EnsureProjectSaved(SAVE_FOR_DOCUMENTS));

    const fs::path newFile = Dir("new") / "Новый проект";
    Name(newFile);
    // The count of dialogs so far; the first save of the new project must add exactly one.
    const std::size_t asked = requests.size();
    ASSERT_TRUE(SaveCurrentProject(nullptr));
    ASSERT_EQ(requests.size(), asked + 1);
    // The typed name had no extension, so ".PRD" was appended.
    EXPECT_EQ(_ProjectPath, PathToWide(newFile) + L".PRD");
    EXPECT_EQ(_ProjectFolder, PathToWide(newFile.parent_path()) + L"/");
    EXPECT_TRUE(fs::is_regular_file(WidePath(PathToWide(newFile) + L".PRD")));
    EXPECT_EQ(ReadBytes(oldFile), oldBytes);
    EXPECT_EQ(fs::last_write_time(oldFile), oldTime);
    EXPECT_EQ(_ProjectSaved, 1);
    EXPECT_EQ(services.status[SB_PART_STATE], L"Сохранено");
    // The newest path comes first, and the old file stays in the list.
    EXPECT_EQ(_recently_paths, (std::vector<std::wstring>{_ProjectPath, PathToWide(oldFile)}));

    // Stored now: the next save writes at once.
    MarkProjectModified();
    ASSERT_TRUE(SaveCurrentProject(nullptr));
    EXPECT_EQ(requests.size(), asked + 1);
    EXPECT_EQ(ReadBytes(oldFile), oldBytes);
}

TEST_F(LifecycleTest, SaveDialogProposesTheProjectName)
{
    ASSERT_TRUE(StartNewProject(1));
    // Cancelling the first save must leave the project unsaved and without a path. The request
    // itself is then checked field by field.
    CancelDialog();
    EXPECT_FALSE(SaveCurrentProject(nullptr));
    ASSERT_EQ(requests.size(), 1u);
    const FileDialogRequest& r = requests[0];
    EXPECT_EQ(r.kind, FileDialogRequest::SaveFile);
    EXPECT_EQ(r.title, L"Выберите файл проекта регистрационного досье");
    ASSERT_EQ(r.filters.size(), 2u);
    EXPECT_EQ(r.filters[0].name, L"All");
    EXPECT_EQ(r.filters[0].pattern, L"*.*");
    EXPECT_EQ(r.filters[1].name, L"Проект рег. досье");
    EXPECT_EQ(r.filters[1].pattern, L"*.PRD");
    EXPECT_EQ(r.selectedFilter, 1);
    EXPECT_EQ(r.fileName, L"Проект регистрационного досье.PRD");
    EXPECT_EQ(r.defaultExtension, L"PRD");
    EXPECT_TRUE(r.confirmOverwrite);
    const std::string log = NewLog();
    // The log must show both the first-save branch and the cancel.
    EXPECT_NE(log.find("Save first time\n"), std::string::npos);
    EXPECT_NE(log.find("Save dialog canceled\n"), std::string::npos);
    // A cancelled first save keeps the never-stored mark -1.
    EXPECT_EQ(_ProjectSaved, -1);
    EXPECT_EQ(_ProjectPath, L"");
}

struct PathCase {
    const char* name;
    // The file name typed into the dialog, relative to the test folder.
    const wchar_t* typed;
    // The name that must end up in _ProjectPath.
    const wchar_t* stored;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class SavePathTable : public LifecycleTest, public ::testing::WithParamInterface<PathCase> {};

// Per the table, ".PRD" is appended only when the typed name has no extension at all. ".prd" and
// ".bak" are kept as typed, and a name with a space still gets ".PRD".
TEST_P(SavePathTable, ExtensionAppendedOnlyWhenMissing)
{
    const PathCase& c = GetParam();
    const fs::path dir = Dir("Мои досье");
    Name(dir / WidePath(c.typed));
    ASSERT_TRUE(ChooseProjectSavePath(nullptr));
    EXPECT_EQ(_ProjectPath, PathToWide(dir / WidePath(c.stored)));
    EXPECT_EQ(_ProjectFolder, PathToWide(dir) + L"/");
    // The log line quotes the typed path, before any extension is appended.
    EXPECT_NE(NewLog().find("Will process " + (dir / WidePath(c.typed)).string() + " file\n"), std::string::npos);
    // Choosing a path only sets the path and folder; writing happens later in the save.
    EXPECT_FALSE(fs::exists(dir / WidePath(c.stored))) << "nothing is written yet";
}

INSTANTIATE_TEST_SUITE_P(Names, SavePathTable,
                         ::testing::Values(PathCase{"NoExtension", L"Досье", L"Досье.PRD"},
                                           PathCase{"Proposed", L"Проект регистрационного досье.PRD",
                                                    L"Проект регистрационного досье.PRD"},
                                           PathCase{"OtherCase", L"досье.prd", L"досье.prd"},
                                           PathCase{"OtherExtension", L"досье.bak", L"досье.bak"},
                                           PathCase{"Blanks", L"мой проект", L"мой проект.PRD"}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// A cancelled dialog must keep both the earlier path and the earlier folder.
TEST_F(LifecycleTest, CancelledPathDialogChangesNothing)
{
    _ProjectPath = L"/x/y.PRD";
    _ProjectFolder = L"/x/";
    CancelDialog();
    EXPECT_FALSE(ChooseProjectSavePath(nullptr));
    EXPECT_EQ(_ProjectPath, L"/x/y.PRD");
    EXPECT_EQ(_ProjectFolder, L"/x/");
}

// ---- Saving ----

TEST_F(LifecycleTest, StoredProjectSavesWithoutAskingAndAFailedSaveIsLogged)
{
    // With no project at all, the save fails before any dialog.
    EXPECT_FALSE(SaveCurrentProject(nullptr));
    EXPECT_NE(NewLog().find("Project even not yet created!\n"), std::string::npos);

    ASSERT_TRUE(StartNewProject(2));
    const fs::path file = Dir("p") / "p.PRD";
    Name(file);
    ASSERT_TRUE(SaveCurrentProject(nullptr));
    MarkProjectModified();
    ASSERT_TRUE(SaveCurrentProject(nullptr));
    // One dialog in total: the second save reused the stored path.
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(_ProjectSaved, 1);

    // Counts that disagree fail the save; the file stays as it was.
    const std::string bytes = ReadBytes(file);
    MarkProjectModified();
    // Five substances claimed against the two records makes the save fail.
    _newDocInfo.nSubstantions = 5;
    EXPECT_FALSE(SaveCurrentProject(nullptr));
    EXPECT_NE(NewLog().find("SaveProject FAIL\n"), std::string::npos);
    // After the failure the project stays marked as modified (0), not saved.
    EXPECT_EQ(_ProjectSaved, 0);
    EXPECT_EQ(ReadBytes(file), bytes);
    EXPECT_EQ(requests.size(), 1u);
}

// ---- Making sure the project is stored ----

struct EnsureCase {
    const char* name;
    // Copied into _ProjectCreated.
    bool created;
    // Copied into _ProjectSaved: -1 never stored, 0 modified, 1 saved.
    int saved;
    // Whether _ProjectPath is set to a stored file, or left empty.
    bool path;
    // Whether _ProjectFolder is set, or left empty.
    bool folder;
    // Purpose passed to EnsureProjectSaved: 1 asks about import, 2 about export, any other value
    // about documents.
    int purpose;
    int answer;                     // the question's answer
    bool giveName;                  // the dialog's answer after Yes
    bool breakCounts;               // the save itself fails
    const std::wstring* question;   // null: nothing asked
    bool result;
    const char* log;   // a line the log must show, or null
};
void PrintTo(const EnsureCase& c, std::ostream* os) { *os << c.name; }

class EnsureTable : public LifecycleTest, public ::testing::WithParamInterface<EnsureCase> {};

TEST_P(EnsureTable, AsksOnlyWhenNeverStored)
{
    const EnsureCase& c = GetParam();
    // A real project is started first; the state fields are then overridden to the case's values.
    ASSERT_TRUE(StartNewProject(1));
    const fs::path dir = Dir("stored");
    const fs::path file = dir / "stored.PRD";
    _ProjectCreated = c.created;
    _ProjectSaved = c.saved;
    _ProjectPath = c.path ? PathToWide(file) : L"";
    _ProjectFolder = c.folder ? PathToWide(dir) + L"/" : L"";
    // Four substances claimed against one record makes the save after Yes fail.
    if (c.breakCounts)
        _newDocInfo.nSubstantions = 4;
    // The queued message-box answer, used only if the question is shown.
    services.Answer(c.answer);
    const fs::path chosen = Dir("chosen") / "chosen.PRD";
    // The dialog answer, used only if the question was answered Yes.
    if (c.giveName)
        Name(chosen);
    else
        CancelDialog();

    EXPECT_EQ(EnsureProjectSaved(c.purpose), c.result);
    if (c.question) {
        ASSERT_FALSE(services.boxes.empty());
        EXPECT_EQ(services.boxes[0].text, *c.question);
        EXPECT_EQ(services.boxes[0].caption, _AppTitle);
        EXPECT_EQ(services.boxes[0].flags, static_cast<unsigned>(MB_YESNOCANCEL));
        EXPECT_TRUE(services.boxes[0].owned);
    } else {
        EXPECT_TRUE(services.boxes.empty());
        EXPECT_TRUE(requests.empty());
    }
    // A dialog opens only after the question was shown and answered Yes.
    EXPECT_EQ(requests.size(), c.question && c.answer == IDYES ? 1u : 0u);
    if (c.log) {
        EXPECT_NE(NewLog().find(c.log), std::string::npos) << c.log;
    }
    // The chosen file exists only when the question led to a successful save.
    EXPECT_EQ(fs::exists(chosen), c.result && c.question != nullptr);
    if (c.result && c.question) {
        EXPECT_EQ(_ProjectSaved, 1);
        EXPECT_EQ(_ProjectPath, PathToWide(chosen));
    }
}

// Per these cases, no question is asked when the project was never created (the call fails) or
// when it is saved or modified with both path and folder set. Saved -1, an empty path or an empty
// folder each lead to the question. No and Cancel both fail with the same log line.
INSTANTIATE_TEST_SUITE_P(
    States, EnsureTable,
    ::testing::Values(
        EnsureCase{"NoProject", false, -1, true, true, 0, IDYES, true, false, nullptr, false,
                   "Project even not yet created!\n"},
        EnsureCase{"Saved", true, 1, true, true, 0, IDYES, true, false, nullptr, true, nullptr},
        EnsureCase{"ModifiedCountsAsStored", true, 0, true, true, 1, IDYES, true, false, nullptr, true, nullptr},
        EnsureCase{"NeverStoredYes", true, -1, false, false, 0, IDYES, true, false, &kAskDocuments, true, nullptr},
        EnsureCase{"LoadFailedAsksAgain", true, -1, true, true, 2, IDYES, true, false, &kAskExport, true, nullptr},
        EnsureCase{"NoFolder", true, 1, true, false, 1, IDYES, true, false, &kAskImport, true, nullptr},
        EnsureCase{"NoPath", true, 0, false, true, 0, IDYES, true, false, &kAskDocuments, true, nullptr},
        EnsureCase{"ImportNo", true, -1, false, false, 1, IDNO, true, false, &kAskImport, false, "Cancel is choosen\n"},
        EnsureCase{"ExportCancel", true, -1, false, false, 2, IDCANCEL, true, false, &kAskExport, false,
                   "Cancel is choosen\n"},
        EnsureCase{"OtherPurposeDialogCancelled", true, -1, false, false, 7, IDYES, false, false, &kAskDocuments, false,
                   "Save dialog canceled\n"},
        EnsureCase{"SaveFails", true, -1, false, false, 0, IDYES, true, true, &kAskDocuments, false,
                   "SaveProject FAIL\n"}),
    [](const ::testing::TestParamInfo<EnsureCase>& info) { return std::string(info.param.name); });

// ---- Faults of a new project ----

TEST_F(LifecycleTest, FailedModelLeavesNoProjectOpen)
{
    // A stored three-substance project is set up so the test can check that a failed replacement
    // wipes all of it.
    ASSERT_TRUE(StartNewProject(3));
    _ProjectPath = PathToWide(Dir("old") / "old.PRD");
    _ProjectFolder = PathToWide(Dir("old")) + L"/";
    _ProjectSaved = 1;

    _newDocInfo.nSubstantions = 2;
    // InitNewProject gets a factory that builds from an empty template. Its failure must reset
    // every piece of project state, including the earlier project's path and saved mark.
    EXPECT_FALSE(InitNewProject([] { return CreateNewProjectFromTemplate(""); }));
    EXPECT_NE(NewLog().find("CreateNewProject Failed!\n"), std::string::npos);
    EXPECT_FALSE(_ProjectCreated);
    EXPECT_EQ(_ProjectSaved, -1);
    EXPECT_EQ(_ProjectXML.FirstChild(), nullptr);
    EXPECT_EQ(ItemCount(), 0);
    EXPECT_TRUE(LeftLabels().empty());
    EXPECT_TRUE(_Substantion.empty());
    EXPECT_TRUE(_Submissions.empty());
    EXPECT_EQ(_ProjectPath, L"");
    EXPECT_EQ(services.status[SB_PART_STATE], L"Ошибка");
    // The UI is re-enabled even on failure.
    EXPECT_TRUE(services.enableCalls.back());
    EXPECT_FALSE(_background_thread_active);

    // Nothing is left to save or to add documents to.
    EXPECT_FALSE(SaveCurrentProject(nullptr));
    EXPECT_FALSE(EnsureProjectSaved(SAVE_FOR_DOCUMENTS));
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(services.boxes.empty());
}

// A tree view that notes, whenever a non-empty tree is emptied, which model was in
// memory at that moment (its root's name).
class ProbeTree : public MemoryTreeView {
public:
    // One root name is added each time a non-empty tree is emptied.
    std::vector<std::string> clearedUnder;

    void DeleteAllItems() override
    {
        // Clearing an already empty tree is not noted.
        if (GetRoot()) {
            const XMLElement* root = _ProjectXML.FirstChildElement();
            // The root name is read from _ProjectXML at the moment of clearing. "(no model)" is
            // noted when no root or name exists then.
            clearedUnder.push_back(root && root->Attribute(kAttrName) ? root->Attribute(kAttrName) : "(no model)");
        }
        MemoryTreeView::DeleteAllItems();
    }
};

TEST_F(LifecycleTest, TreeIsEmptiedWhileItsModelStillLives)
{
    auto owned = std::make_unique<ProbeTree>();
    ProbeTree& probe = *owned;
    // The probe replaces the fixture's right tree, so the clearing done by StartNewProject goes
    // through DeleteAllItems above.
    view = std::move(owned);
    RightTreeView = view.get();
    LoadModel("<root name=\"Старый проект\"><modul name=\"Модуль 1\" code=\"1\">"
              "<Item code=\"1010\" name=\"Письмо\"/></modul></root>");
    ASSERT_GT(ItemCount(), 0);

    EXPECT_TRUE(StartNewProject());
    // Exactly one clearing, done while the old model was still in memory. That means the tree was
    // emptied before the model was replaced.
    EXPECT_EQ(probe.clearedUnder, (std::vector<std::string>{"Старый проект"}));
    // Afterwards the tree shows the new template's items.
    EXPECT_GT(ItemCount(), 3);
}

}   // namespace
