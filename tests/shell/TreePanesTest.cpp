// The tree panes' rules: item colours, dropped files, a submission made current, folder images.
#include "dossierui/TreeTestSupport.h"

#include <fstream>

#include "dossier/Submissions.h"
#include "shell/TreePanes.h"

using tinyxml2::XMLElement;
namespace fs = std::filesystem;

namespace {

// ---- Colours ----

struct ColorCase {
    // Test name printed by the generator at the end of the table, so each row shows up in the test
    // output under its own name.
    const char* name;
    const char* xml;   // the element (a branch with children when it needs them)
    // Drawing state bits (DRAW_SELECTED, DRAW_FOCUSED, DRAW_HOT) combined with |, passed as they
    // are to getItemTextColor.
    unsigned state;
    // Solvent count passed through; the product-head rows show that 1 gives no colour while 2
    // gives one.
    int solvents;
    // The user's colour setting: the mandatory rows depend on it, while the head rows are coloured
    // even when it is false.
    bool colored;
    // std::nullopt means no rule applied and the tree keeps its own text colour.
    std::optional<TextColor> expected;
};

class ColorTable : public ::testing::TestWithParam<ColorCase> {};

// Only the first element of the parsed text is judged; the mandatory set {1001, 1002} is the same
// for every row, so code '01001' counts as mandatory while '01005' does not.
TEST_P(ColorTable, FirstRuleThatAppliesDecides)
{
    const ColorCase& c = GetParam();
    tinyxml2::XMLDocument doc;
    // A row whose text fails to parse stops here, before a null element could be judged.
    ASSERT_EQ(doc.Parse(c.xml), tinyxml2::XML_SUCCESS);
    const std::set<int> mandatory = {1001, 1002};
    EXPECT_EQ(getItemTextColor(doc.FirstChildElement(), c.state, c.solvents, c.colored, mandatory), c.expected);
}

// No _Document child, so this mandatory section counts as empty.
const char* kEmptyMandatory = "<Item code='01001' name='x'></Item>";
// One _Document child is enough to count the mandatory section as filled.
const char* kFilledMandatory = "<Item code='01001' name='x'><_Document code='1001' FileName='a.pdf'/></Item>";
// A head with a negative code that holds an Item child, the branch form the xml field asks for
// when a rule needs children.
const char* kSubstanceHead = "<modul code='-09003' name='3.2.S x'><Item code='12001' name='y'/></modul>";
// A product head with no children; whether it gets a colour depends on the solvent count instead.
const char* kProductHead = "<modul code='09011' name='2.3.P общее описание лекарственного препарата'/>";

// Each row checks which rule wins, for example: DRAW_SELECTED without DRAW_FOCUSED leaves the
// substance head in its plain colour, while for the product head DRAW_SELECTED alone gives the
// selected colour even with DRAW_HOT set.
INSTANTIATE_TEST_SUITE_P(
    Rules, ColorTable,
    ::testing::Values(ColorCase{"mandatory_empty", kEmptyMandatory, 0, 0, true, TextColor{255, 0, 0}},
                      ColorCase{"mandatory_empty_selected", kEmptyMandatory, DRAW_SELECTED | DRAW_FOCUSED, 0, true,
                                TextColor{255, 255, 0}},
                      ColorCase{"mandatory_empty_hot", kEmptyMandatory, DRAW_HOT, 0, true, TextColor{255, 55, 55}},
                      ColorCase{"mandatory_filled", kFilledMandatory, 0, 0, true, TextColor{0, 55, 255}},
                      ColorCase{"mandatory_filled_hot", kFilledMandatory, DRAW_HOT, 0, true, TextColor{0, 255, 0}},
                      ColorCase{"mandatory_uncoloured", kEmptyMandatory, 0, 0, false, std::nullopt},
                      ColorCase{"not_mandatory", "<Item code='01005' name='x'/>", 0, 0, true, std::nullopt},
                      ColorCase{"substance_head", kSubstanceHead, 0, 0, false, TextColor{0, 255, 0}},
                      ColorCase{"substance_head_selected", kSubstanceHead, DRAW_SELECTED | DRAW_FOCUSED, 0, false,
                                TextColor{0, 255, 255}},
                      ColorCase{"substance_head_selected_only", kSubstanceHead, DRAW_SELECTED, 0, false,
                                TextColor{0, 255, 0}},
                      ColorCase{"substance_document", "<_Document code='9003'/>", 0, 0, true, std::nullopt},
                      ColorCase{"product_head_one_solvent", kProductHead, 0, 1, false, std::nullopt},
                      ColorCase{"product_head_two_solvents", kProductHead, 0, 2, false, TextColor{0, 155, 0}},
                      ColorCase{"product_head_selected_bit", kProductHead, DRAW_SELECTED | DRAW_HOT, 2, false,
                                TextColor{0, 255, 255}},
                      ColorCase{"product_head_hot", kProductHead, DRAW_HOT, 2, false, TextColor{0, 0, 255}}),
    [](const ::testing::TestParamInfo<ColorCase>& info) { return std::string(info.param.name); });

// ---- Dropped files ----

TEST(DroppedFileRules, TypesThatMayBeAttached)
{
    // Accepted are .pdf, .doc and .docx, and a .sig layered on one of them, with case ignored;
    // refused are a bare .sig, a .sig on another type, no extension, and a dot that is only in a
    // folder name.
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"/p/x.pdf.sig", true}, {L"/p/x.PDF", true},      {L"/p/x.docx", true},
        {L"/p/x.Doc.SIG", true}, {L"/p/x.txt", false},     {L"/p/x.sig", false},
        {L"/p/noext", false},    {L"/p/a.b/x.sig", false}, {L"/p/x.txt.sig", false},
    };
    // The path is printed on a failure so the failing row can be named.
    for (const auto& [path, accepted] : cases)
        EXPECT_EQ(IsDroppableDocument(path), accepted) << WideToUtf8(path);
}

class DropTest : public StoredProjectFixture {
protected:
    DropTest() : StoredProjectFixture("drop-project") {}
};

// Every file of one drop goes to the item under the point; a refused one does not stop the rest.
TEST_F(DropTest, EveryFileOfADropGoesToTheItemUnderThePoint)
{
    // The widget is made tall and fully expanded so the section's row lies inside it; a collapsed
    // branch would give visualItemRect an empty rectangle and the drop no item.
    QTreeWidget* widget = W();
    widget->resize(800, 4000);
    widget->expandAll();
    const QPoint point = widget->visualItemRect(Q(ItemOf(section))).center();

    // two.txt is refused by its type and /outside/three.pdf fails to be added (the AddDocInTree
    // fail line), yet four.docx.sig after them is still attached.
    DropFilesOnDossierTree(view.get(), point, true,
                           {Make("one.pdf"), Make("two.txt"), L"/outside/three.pdf", Make("four.docx.sig")});

    // The section's document children, in order, are read back from the model rather than from the
    // widget.
    std::vector<std::string> names;
    for (XMLElement* e = section->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument))
        names.push_back(e->Attribute(kAttrFileName));
    EXPECT_EQ(names, (std::vector<std::string>{"one.pdf", "four.docx.sig"}));
    // A drop onto a stored project attaches the files without saving the project.
    EXPECT_EQ(_ProjectSaved, 0);
    const std::string log = NewLog();
    EXPECT_NE(log.find("WM_DROPFILES: extention .txt is not supported\n"), std::string::npos);
    EXPECT_NE(log.find("AddDocInTree fail\n"), std::string::npos);
    EXPECT_NE(log.find(" WM_DROPFILES Finished\n"), std::string::npos);
}

// One drop is one run of adds: a file it already attached counts as a duplicate.
TEST_F(DropTest, TheSameFileTwiceInOneDrop)
{
    QTreeWidget* widget = W();
    widget->resize(800, 4000);
    widget->expandAll();
    const QPoint point = widget->visualItemRect(Q(ItemOf(section))).center();

    // ONE.PDF differs from one.pdf only by case and is taken as the same file, while two.pdf after
    // it is still added.
    DropFilesOnDossierTree(view.get(), point, true, {Make("one.pdf"), Make("ONE.PDF"), Make("two.pdf")});

    std::vector<std::string> names;
    for (XMLElement* e = section->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument))
        names.push_back(e->Attribute(kAttrFileName));
    EXPECT_EQ(names, (std::vector<std::string>{"one.pdf", "two.pdf"}));
    // The recorded boxes are read under the services' own mutex.
    std::lock_guard lock(services.mutex);
    // Exactly one box: the duplicate, naming the file as it was dropped.
    ASSERT_EQ(services.boxes.size(), 1u);
    EXPECT_EQ(services.boxes[0].text,
              L"Документ \"ONE.PDF\" уже был представлен в этом разделе и не может быть добавлен повторно!\n");
}

TEST_F(DropTest, NothingOutsideTheTree)
{
    // A point above and left of the viewport hits no item, so nothing is attached and the log
    // records the failed point lookup.
    DropFilesOnDossierTree(view.get(), QPoint(-5, -5), false, {Make("one.pdf")});
    EXPECT_EQ(Find(kAttrFileName, "one.pdf"), nullptr);
    EXPECT_NE(NewLog().find("WM_DROPFILES: DragQueryPoint fail!"), std::string::npos);
}

// ---- Submissions ----

TEST_F(TreeFixture, SelectingAnotherSubmissionMakesItCurrentAndRebuilds)
{
    ASSERT_TRUE(CreateNewProject());
    // The checks below show two submissions with submission 1 current after this call.
    UseSubmissions(2, 1);
    QtTreeView left;
    // The left tree is built by hand: a root, then one item per submission carrying SubmissionData
    // of its index.
    HTREEITEM root = left.InsertItem(nullptr, false, L"Последовательность подач", IMG_FOLDER_OPEN, nullptr);
    HTREEITEM first = left.InsertItem(root, false, L"0", 2, SubmissionData(0));
    HTREEITEM second = left.InsertItem(root, false, L"1", 2, SubmissionData(1));

    // Selecting the root, and then the submission that is already current, neither changes the
    // current one nor starts a background rebuild.
    OnSubmissionSelected(&left, view.get(), root);
    OnSubmissionSelected(&left, view.get(), second);   // already current
    EXPECT_EQ(_curSubSequenceInt, 1);
    EXPECT_FALSE(_background_thread_active);

    // Another submission becomes current: its sequence text is the number padded to four digits (0
    // gives "0000"), and a rebuild starts.
    OnSubmissionSelected(&left, view.get(), first);
    EXPECT_EQ(_curSubSequenceInt, 0);
    EXPECT_EQ(_curSubSequence, L"0000");
    // The rebuild runs on a background thread; PumpUntil lets events run until it ends, and only
    // then are the icons and item count checked.
    ASSERT_TRUE(PumpUntil([] { return !_background_thread_active; }));
    // Both items' images are refreshed to the icon of their submission once the current one
    // changes.
    EXPECT_EQ(Image(left.ToQt(first)), GetSubmissionIcon(0));
    EXPECT_EQ(Image(left.ToQt(second)), GetSubmissionIcon(1));
    EXPECT_GT(ItemCount(), 300);   // the dossier tree came back from the rebuild
}

TEST_F(TreeFixture, FolderImagesFollowExpansion)
{
    QtTreeView& v = *view;
    HTREEITEM folder = v.InsertItem(nullptr, false, L"f", IMG_FOLDER, nullptr);
    HTREEITEM section = v.InsertItem(nullptr, false, L"s", IMG_SECTION, nullptr);
    // Expanding turns IMG_FOLDER into its open image, while an item with another image, such as
    // IMG_SECTION, keeps it.
    OnFolderExpanded(&v, folder, true, false);
    OnFolderExpanded(&v, section, true, false);
    TreeViewOps::ItemInfo info;
    ASSERT_TRUE(v.GetItem(folder, info));
    EXPECT_EQ(info.image, IMG_FOLDER_OPEN);
    ASSERT_TRUE(v.GetItem(section, info));
    EXPECT_EQ(info.image, IMG_SECTION);
    OnFolderExpanded(&v, folder, false, true);   // the submissions tree keeps the open image
    ASSERT_TRUE(v.GetItem(folder, info));
    EXPECT_EQ(info.image, IMG_FOLDER_OPEN);
    // In the dossier tree (last argument false) collapsing goes back to the closed image.
    OnFolderExpanded(&v, folder, false, false);
    ASSERT_TRUE(v.GetItem(folder, info));
    EXPECT_EQ(info.image, IMG_FOLDER);
}

}   // namespace
