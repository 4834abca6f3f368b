// The dossier tree's context menu and commands, the reaction to a selection, and opening
// documents through the desktop.
#include "TreeTestSupport.h"

#include <algorithm>
#include <fstream>

#include "dossier/Attach.h"
#include "dossier/DocumentOperations.h"
#include "dossierui/TreeCommands.h"
#include "preview/PreviewCache.h"
#include "windowservices/ShellActions.h"

using tinyxml2::XMLElement;
namespace fs = std::filesystem;

namespace {

// Runs each test against a stored project named "commands-project", so the attached files sit in a
// real project folder (folder_).
class TreeCommandsTest : public StoredProjectFixture {
protected:
    TreeCommandsTest() : StoredProjectFixture("commands-project") {}

    // Clears the shell-action and context-menu responders before the base teardown, because a
    // test's responder captures that test's locals by reference and must not be called after the
    // test ends.
    void TearDown() override
    {
        SetShellActionResponder({});
        SetContextMenuResponder({});
        StoredProjectFixture::TearDown();
    }

    // Writes a small file whose content starts with "%PDF" into the project folder and adds it
    // through AddDoc with operation "new" to the given element (default: the fixture's section),
    // in the current sub-sequence. It then returns the element that Find locates by that file
    // name.
    XMLElement* Attach(const std::string& name, XMLElement* to = nullptr)
    {
        XMLElement* target = to ? to : section;
        const fs::path p = folder_ / name;
        std::ofstream(p) << "%PDF";
        EXPECT_TRUE(AddDoc(view.get(), ItemOf(target), target, getItemCode(target), Utf8ToWide(p.string()).c_str(),
                           _curSubSequence.c_str(), L"new", 1, "id", "2024-03-05"));
        return Find(kAttrFileName, name.c_str());
    }
    // The document entries of the menu, without the expand entries and separators.
    std::vector<int> DocumentEntries(const std::vector<HTREEITEM>& selected, HTREEITEM item)
    {
        // ContextMenuEntries gives ids in menu order, including separators and expand entries. The
        // filter keeps only the document ids and keeps their order, so each table row also checks
        // the order of the entries.
        std::vector<int> entries = ContextMenuEntries(view.get(), selected, item);
        const std::vector<int> documentIds = {ID_ADD_DOCUMENTS,   ID_JOIN_DOCUMENTS,   ID_REPLACE_DOCUMENT,
                                              ID_DELETE_DOCUMENT, ID_DELETE_DOCUMENTS, ID_OPEN_DOCUMENT,
                                              ID_SHOW_IN_FOLDER};
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](int id) {
                                         return std::find(documentIds.begin(), documentIds.end(), id) ==
                                                documentIds.end();
                                     }),
                      entries.end());
        return entries;
    }
};

// Each value sets up which submission records exist and which one is current when the tree is
// rebuilt.
enum class Situation { Initial, FollowUp, ClosedFollowUp, EarlierShown };

// Initial gives one record, with 0 current. FollowUp and ClosedFollowUp give two records, the
// second numbered 1 and closed only in ClosedFollowUp, with 1 current. EarlierShown gives the same
// two open records but keeps 0 current, so a later submission exists while an earlier one is
// shown.
void Apply(Situation s)
{
    switch (s) {
    case Situation::Initial:
        _Submissions.assign(1, TSubmission{});
        SetCurrentSubmission(0);
        break;
    case Situation::FollowUp:
    case Situation::ClosedFollowUp:
        _Submissions.assign(2, TSubmission{});
        _Submissions[1].Number = 1;
        _Submissions[1].Closed = s == Situation::ClosedFollowUp ? 1 : 0;
        SetCurrentSubmission(1);
        break;
    case Situation::EarlierShown:
        _Submissions.assign(2, TSubmission{});
        _Submissions[1].Number = 1;
        SetCurrentSubmission(0);
        break;
    }
}

struct MenuCase {
    const char* name;
    Situation situation;
    // Chooses the tree item the menu is asked on; Root is the first element of the project XML.
    enum Target { Section, Document, Withdrawn, LaterDocument, Root } target;
    std::vector<int> entries;
};

class MenuTable : public TreeCommandsTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuTable, DocumentEntriesBySituation)
{
    const MenuCase& c = GetParam();
    XMLElement* doc = Attach("a.pdf");
    XMLElement* withdrawn = Attach("w.pdf");
    // Marks this document as withdrawn, which leaves only the open and show entries in every
    // situation the table tries.
    withdrawn->SetAttribute(kAttrOperationAtt, "delete");
    XMLElement* later = Attach("later.pdf");
    // Moves this document to submission 1; the SEQOPR000 attribute gives it an operation in
    // submission 0 as well.
    later->SetAttribute(kAttrSubSequenceInt, "1");
    later->SetAttribute("SEQOPR000", "new");   // listed while 0000 is shown
    // The situation is applied after attaching and before the rebuild, and item handles are looked
    // up only after the rebuild, as the multi-select test also does after its rebuild.
    Apply(c.situation);
    rebuild_Tree(nullptr);

    XMLElement* target = c.target == MenuCase::Section         ? section
                         : c.target == MenuCase::Document      ? doc
                         : c.target == MenuCase::Withdrawn     ? withdrawn
                         : c.target == MenuCase::LaterDocument ? later
                                                               : _ProjectXML.FirstChildElement();
    HTREEITEM item = ItemOf(target);
    ASSERT_NE(item, nullptr);
    // A single selection: the selected list holds just the item the menu is asked on.
    EXPECT_EQ(DocumentEntries({item}, item), c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MenuTable,
    ::testing::Values(
        MenuCase{"section_initial", Situation::Initial, MenuCase::Section, {ID_ADD_DOCUMENTS}},
        MenuCase{"section_follow_up", Situation::FollowUp, MenuCase::Section, {ID_JOIN_DOCUMENTS}},
        MenuCase{"section_closed", Situation::ClosedFollowUp, MenuCase::Section, {}},
        MenuCase{"section_earlier", Situation::EarlierShown, MenuCase::Section, {}},
        MenuCase{"document_initial",
                 Situation::Initial,
                 MenuCase::Document,
                 {ID_DELETE_DOCUMENT, ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER}},
        MenuCase{"document_follow_up",
                 Situation::FollowUp,
                 MenuCase::Document,
                 {ID_REPLACE_DOCUMENT, ID_DELETE_DOCUMENT, ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER}},
        MenuCase{
            "document_closed", Situation::ClosedFollowUp, MenuCase::Document, {ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER}},
        MenuCase{"withdrawn_initial", Situation::Initial, MenuCase::Withdrawn, {ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER}},
        MenuCase{
            "withdrawn_follow_up", Situation::FollowUp, MenuCase::Withdrawn, {ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER}},
        // A document of the last submission seen while 0000 is shown is read-only.
        MenuCase{"later_document_earlier_shown",
                 Situation::EarlierShown,
                 MenuCase::LaterDocument,
                 {ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER}},
        MenuCase{"root", Situation::Initial, MenuCase::Root, {}}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

TEST_F(TreeCommandsTest, SeveralSelectedOfferOnlyTheirDeletionWhenOneMayGo)
{
    XMLElement* a = Attach("a.pdf");
    XMLElement* b = Attach("b.pdf");
    const std::vector<HTREEITEM> both = {ItemOf(a), ItemOf(b)};
    // This is the unfiltered menu, so the two separators are part of the expected result.
    EXPECT_EQ(ContextMenuEntries(view.get(), both, both[0]),
              (std::vector<int>{ID_DELETE_DOCUMENTS, ID_SEPARATOR, ID_SEPARATOR}));

    // In a follow-up the same two documents offer no entries at all, and the menu code logs why.
    Apply(Situation::FollowUp);
    rebuild_Tree(nullptr);
    const std::vector<HTREEITEM> again = {ItemOf(a), ItemOf(b)};
    EXPECT_TRUE(ContextMenuEntries(view.get(), again, again[0]).empty());
    EXPECT_NE(NewLog().find("There is not selected DOCUMENTS\n"), std::string::npos);
}

// Every selected document goes, also those above the item the menu was asked on; one answer
// decides about all files.
TEST_F(TreeCommandsTest, MultiDeleteTakesEverySelectedItem)
{
    Attach("a.pdf");
    Attach("b.pdf");
    Attach("c.pdf");
    const std::vector<HTREEITEM> selected = {ItemOf(Find(kAttrFileName, "a.pdf")), ItemOf(Find(kAttrFileName, "b.pdf")),
                                             ItemOf(Find(kAttrFileName, "c.pdf"))};
    // Queues one IDYES for the confirmation box. The command is asked on the last of the three
    // items, yet all three are removed with that single answer.
    services.Answer(IDYES);

    RunTreeCommand(view.get(), ID_DELETE_DOCUMENTS, selected[2], selected);

    EXPECT_EQ(section->FirstChildElement(kTagDocument), nullptr);
    EXPECT_FALSE(Exists("a.pdf") || Exists("b.pdf") || Exists("c.pdf"));
    // No project files are counted afterwards, and the deletion did not save the project.
    EXPECT_EQ(_NFiles, 0);
    EXPECT_EQ(_ProjectSaved, 0);
    // With its documents gone, the section goes back to the plain section icon.
    EXPECT_EQ(Image(Q(ItemOf(section))), IMG_SECTION);
    std::lock_guard lock(services.mutex);
    ASSERT_EQ(services.boxes.size(), 1u);
    // One YES/NO box for three files, not one box per file.
    EXPECT_EQ(services.boxes[0].flags, static_cast<unsigned>(MB_YESNO));
}

TEST_F(TreeCommandsTest, DeleteWithdrawsInAFollowUpAndNothingWhileAnEarlierOneIsShown)
{
    XMLElement* doc = Attach("a.pdf");
    Apply(Situation::FollowUp);
    rebuild_Tree(nullptr);
    // In a follow-up a delete only marks the document as withdrawn: the file stays on disk and the
    // file count still matches the folder.
    RunTreeCommand(view.get(), ID_DELETE_DOCUMENT, ItemOf(doc), {});
    EXPECT_STREQ(doc->Attribute(kAttrOperationAtt), "delete");
    EXPECT_EQ(Q(ItemOf(doc))->text(0).toStdWString(), L"a.pdf");   // no U+202A
    EXPECT_TRUE(Exists("a.pdf"));
    EXPECT_EQ(_NFiles, CountProjectFiles());

    // Attach uses the current sub-sequence, which is 1 here, so this document belongs to
    // submission 1.
    XMLElement* later = Attach("later.pdf");   // submission 1
    later->SetAttribute("SEQOPR000", "new");
    // With submission 0 shown, deleting the later document changes neither its operation nor its
    // presence in the model.
    SetCurrentSubmission(0);
    rebuild_Tree(nullptr);
    RunTreeCommand(view.get(), ID_DELETE_DOCUMENT, ItemOf(later), {});
    EXPECT_STREQ(later->Attribute(kAttrOperationAtt), "new");
    EXPECT_NE(Find(kAttrFileName, "later.pdf"), nullptr);
}

TEST_F(TreeCommandsTest, SelectionShowsTheCodeAndLeavesTheRootAlone)
{
    // Selecting a section writes its code into the status bar's code part.
    OnDossierSelect(nullptr, section, true);
    {
        std::lock_guard lock(services.mutex);
        EXPECT_EQ(services.status[SB_PART_CODE], L"01001");
    }
    // While the flag is set, selecting the root only logs the flag's name and leaves the status
    // bar as it was. The flag is reset right away so the next calls see the normal path.
    _DONT_SELECT_ROOT_NOW = true;
    OnDossierSelect(nullptr, _ProjectXML.FirstChildElement(), true);
    _DONT_SELECT_ROOT_NOW = false;
    EXPECT_NE(NewLog().find("_DONT_SELECT_ROOT_NOW\n"), std::string::npos);
    {
        std::lock_guard lock(services.mutex);
        EXPECT_EQ(services.status[SB_PART_CODE], L"01001");   // untouched
    }
    // With the last argument false, selecting the root empties the code part of the status bar.
    OnDossierSelect(nullptr, _ProjectXML.FirstChildElement(), false);
    std::lock_guard lock(services.mutex);
    EXPECT_EQ(services.status[SB_PART_CODE], L"");
}

// With previews on, a fresh BMP is shown at once and a section clears the pane.
TEST_F(TreeCommandsTest, SelectionShowsAFreshPreview)
{
    XMLElement* doc = Attach("a.pdf");
    std::vector<std::wstring> shown;
    // Records each path the preview pane is given, and "(clear)" when it gets null.
    SetPreviewLoader([&](const std::wstring* bmp) { shown.push_back(bmp ? *bmp : L"(clear)"); });
    _ShowPreview = true;
    // The cache path that the selection looks up for a.pdf in this project folder.
    const std::wstring bmp = COMMFC_GetBmpCachePath(L"a.pdf", _ProjectFolder, 1);
    ASSERT_FALSE(bmp.empty());
    std::ofstream(WidePath(bmp)) << "BM";   // newer than the document, not empty

    OnDossierSelect(nullptr, doc, true);
    OnDossierSelect(nullptr, section, true);
    _ShowPreview = false;
    SetPreviewLoader({});
    // The document shows its BMP first; then selecting the section clears the pane.
    EXPECT_EQ(shown, (std::vector<std::wstring>{bmp, L"(clear)"}));
}

TEST_F(TreeCommandsTest, DocumentsGoToTheDesktopAsPathsInsideTheFolder)
{
    // A name with a comma and quotes checks that the desktop receives the path as it is, not as
    // split or quoted text.
    XMLElement* doc = Attach("a, \"b\".pdf");
    std::vector<std::pair<ShellAction, fs::path>> asked;
    SetShellActionResponder([&](ShellAction a, const fs::path& p) { asked.emplace_back(a, p); });

    OpenDocumentInExplorer(doc, ID_SHOW_IN_FOLDER);
    OpenDocumentInExplorer(doc, ID_OPEN_DOCUMENT);
    // A stored path leading out of the project folder makes the third request produce no desktop
    // call, so only two are recorded.
    doc->SetAttribute(kAttrFilePath, "../outside.pdf");
    OpenDocumentInExplorer(doc, ID_OPEN_DOCUMENT);

    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].first, ShellAction::ShowInFolder);
    // Show-in-folder receives the project folder joined with the unchanged file name.
    EXPECT_EQ(asked[0].second, folder_ / "a, \"b\".pdf");
    EXPECT_EQ(asked[1].first, ShellAction::Open);
}

}   // namespace
