// Branches of substances and solvents: copies, labels, relabelling, refusals, the
// "API"/"SOLVENT" fill and the record lookups.
#include "TreeTestSupport.h"

#include <cstring>
#include <set>

#include "dossier/SubstanceBranches.h"
#include "support/ModelWalk.h"
#include "support/CaseName.h"

using tinyxml2::XMLElement;

namespace {

// Wide copies of the four branch prefixes, so that labels can be built with + as prefix + "
// [label]".
const std::wstring k23S = kPrefix2_3_S;
const std::wstring k32S = kPrefix3_2_S;
const std::wstring k23P = kPrefix2_3_P;
const std::wstring k32P = kPrefix3_2_P;

// Shorthand for the UTF-8 form that Find and the model's attributes take.
std::string U8(const std::wstring& text) { return WideToUtf8(text); }

// A new project with one anonymous substance record, as a new project starts.
class SubstanceTest : public TreeFixture {
protected:
    // Starts every test from a new project whose substance list holds exactly record 1 and whose
    // solvent list is empty. Record 1 stands for the template's own substance branches, so
    // substance number 2 is the first one that makes copies.
    void SetUp() override
    {
        TreeFixture::SetUp();
        ASSERT_TRUE(CreateNewProject());
        _Substantion.assign(1, SubstanceEntry{});
        _Substantion[0].rec.Number = 1;
        _Solvent.clear();
    }

    // "name" of the element children of the element with the code, in model order.
    static std::vector<std::wstring> ModelChildren(const char* code)
    {
        std::vector<std::wstring> names;
        XMLElement* parent = Find("code", code);
        for (XMLElement* e = parent ? parent->FirstChildElement() : nullptr; e; e = e->NextSiblingElement())
            names.push_back(Utf8ToWide(e->Attribute(kAttrName)));
        return names;
    }
    static std::vector<std::wstring> ModelChildrenNamed(const std::wstring& name)
    {
        std::vector<std::wstring> names;
        XMLElement* parent = Find(kAttrName, U8(name).c_str());
        for (XMLElement* e = parent ? parent->FirstChildElement() : nullptr; e; e = e->NextSiblingElement())
            names.push_back(Utf8ToWide(e->Attribute(kAttrName)));
        return names;
    }
    // Identity of every element that carries the attribute: its code, or its name without one.
    static std::set<std::string> Marked(const char* attribute)
    {
        std::set<std::string> ids;
        WalkFrom(_ProjectXML.FirstChildElement(), [&](XMLElement* e) {
            if (e->Attribute(attribute))
                ids.insert(e->Attribute(kAttrCode) ? e->Attribute(kAttrCode) : e->Attribute(kAttrName));
        });
        return ids;
    }
};

// Numbers 1, 2, 3 named "3", "2", "1", as a new project with three substances does.
TEST_F(SubstanceTest, ThreeSubstancesInModelOrderAndTreeOrder)
{
    // Names run opposite to numbers, so the checks below can tell model order, which follows the
    // numbers, from tree order.
    AddOrUpdateSubstance(1, L"3", L"", view.get(), false);
    AddOrUpdateSubstance(2, L"2", L"", view.get(), false);
    AddOrUpdateSubstance(3, L"1", L"", view.get(), false);

    ASSERT_EQ(_Substantion.size(), 3u);
    const std::vector<std::wstring> model = ModelChildren("09002");
    ASSERT_GE(model.size(), 4u);
    // In the model the copies stand in number order, record 1's "[3]" first, all ahead of the
    // product branch.
    EXPECT_EQ(std::vector<std::wstring>(model.begin(), model.begin() + 4),
              (std::vector<std::wstring>{k23S + L" [3]", k23S + L" [2]", k23S + L" [1]", k23P}));
    const std::vector<std::wstring> tree = TreeChildren(Find("code", "09002"));
    ASSERT_GE(tree.size(), 4u);
    // Right after adding, the tree shows the newest copy first, the reverse of the model order.
    EXPECT_EQ(std::vector<std::wstring>(tree.begin(), tree.begin() + 4),
              (std::vector<std::wstring>{Lre(k23S + L" [1]"), Lre(k23S + L" [2]"), Lre(k23S + L" [3]"), Lre(k23P)}));

    const std::wstring module32 = L"3.2 основные сведения";
    const std::vector<std::wstring> model32 = ModelChildrenNamed(module32);
    ASSERT_GE(model32.size(), 3u);
    EXPECT_EQ(std::vector<std::wstring>(model32.begin(), model32.begin() + 3),
              (std::vector<std::wstring>{k32S + L" [3]", k32S + L" [2]", k32S + L" [1]"}));

    // Each record holds its own two branches, numbered by position.
    const wchar_t* names[] = {L"3", L"2", L"1"};
    // Record i holds Number i + 1 and its own two items, each labelled with its own name.
    for (int i = 0; i < 3; ++i) {
        const SubstanceEntry& e = _Substantion[i];
        EXPECT_EQ(e.rec.Number, i + 1);
        EXPECT_EQ(FieldToWide(e.rec.Name, 1024), names[i]);
        EXPECT_EQ(LabelOf(e.item2_3_S), Lre(k23S + L" [" + names[i] + L"]"));
        EXPECT_EQ(LabelOf(e.item3_2_S), Lre(k32S + L" [" + names[i] + L"]"));
    }
    // Each copy brings its Items along, below its own tree item.
    EXPECT_EQ(ChildCount(_Substantion[2].item2_3_S), 7);
    // The 2.3 copy's Items sit directly under its tree item; for the 3.2 copy the count is taken
    // one level further down, under the item GetChild returns.
    EXPECT_EQ(ChildCount(view->GetChild(_Substantion[2].item3_2_S)), 3);

    // A rebuild shows the model's order and binds the records again.
    rebuild_Tree(nullptr);
    // After a rebuild the tree follows the model order, and each record is bound again to its own
    // branches.
    const std::vector<std::wstring> rebuilt = TreeChildren(Find("code", "09002"));
    EXPECT_EQ(std::vector<std::wstring>(rebuilt.begin(), rebuilt.begin() + 3),
              (std::vector<std::wstring>{Lre(k23S + L" [3]"), Lre(k23S + L" [2]"), Lre(k23S + L" [1]")}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(LabelOf(_Substantion[i].item2_3_S), Lre(k23S + L" [" + names[i] + L"]"));
        EXPECT_EQ(LabelOf(_Substantion[i].item3_2_S), Lre(k32S + L" [" + names[i] + L"]"));
    }
}

TEST_F(SubstanceTest, FirstSolventNamesTheProductBranchesAndTheNextGetsCopies)
{
    // On an empty solvent list, solvent 1 renames the product's own branch with code 09011 so that
    // it carries "[A:B]", name and producer joined by a colon, rather than making a copy.
    AddOrUpdateSubstance(1, L"A", L"B", view.get(), true);

    ASSERT_EQ(_Solvent.size(), 1u);
    EXPECT_EQ(_Solvent[0].rec.Number, 1);
    EXPECT_EQ(Utf8ToWide(Find("code", "09011")->Attribute(kAttrName)), k23P + L" [A:B]");
    EXPECT_NE(Find(kAttrName, U8(k32P + L" [A:B]").c_str()), nullptr);
    EXPECT_EQ(LabelOf(_Solvent[0].item2_3_S), Lre(k23P + L" [A:B]"));
    EXPECT_EQ(LabelOf(_Solvent[0].item3_2_S), Lre(k32P + L" [A:B]"));
    EXPECT_EQ(TreeView_GetNode(view.get(), _Solvent[0].item2_3_S), Find("code", "09011"));

    // Solvent 2 gets a copy placed right after the product branch in the model, yet first among
    // the tree children.
    AddOrUpdateSubstance(2, L"C", L"", view.get(), true);
    ASSERT_EQ(_Solvent.size(), 2u);
    XMLElement* product = Find("code", "09011");
    XMLElement* copy = product->NextSiblingElement();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Utf8ToWide(copy->Attribute(kAttrName)), k23P + L" [C]");
    EXPECT_EQ(TreeChildren(Find("code", "09002")).front(), Lre(k23P + L" [C]"));
    EXPECT_EQ(LabelOf(_Solvent[1].item2_3_S), Lre(k23P + L" [C]"));
    EXPECT_EQ(LabelOf(_Solvent[1].item3_2_S), Lre(k32P + L" [C]"));
}

struct RefusalCase {
    bool solvent;
    int solventsBefore;   // solvent records made first
    // Number passed to AddOrUpdateSubstance; numbers from 1 to the list's size + 1 are accepted,
    // so 1 is accepted on an empty list.
    int number;
};

// gtest uses this to print a failing parameter, for example "solvent 4 after 2 solvents".
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << (c.solvent ? "solvent " : "substance ") << c.number << " after " << c.solventsBefore << " solvents";
}

class RefusalTest : public SubstanceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, NumbersWithoutAPreviousRecordAreRefused)
{
    const RefusalCase& c = GetParam();
    // Builds solvents 1 to solventsBefore first, so number solventsBefore + 1 would be the next
    // accepted one.
    for (int i = 1; i <= c.solventsBefore; ++i)
        AddOrUpdateSubstance(i, L"S", L"", view.get(), true);
    // SubstanceList picks the list the refused number is aimed at, so only that list's size is
    // compared.
    std::vector<SubstanceEntry>& list = SubstanceList(c.solvent);
    const std::size_t sizeBefore = list.size();
    const std::size_t elementsBefore = ModelElementCount();
    const int itemsBefore = ItemCount();

    // A producer is given, so a record made by mistake would carry the label "X:Y" and
    // FindSubstance would find it.
    AddOrUpdateSubstance(c.number, L"X", L"Y", view.get(), c.solvent);

    EXPECT_NE(NewLog().find("WROND SUBSTANTION ID\n"), std::string::npos);
    EXPECT_EQ(list.size(), sizeBefore);
    EXPECT_EQ(ModelElementCount(), elementsBefore);
    EXPECT_EQ(ItemCount(), itemsBefore);
    EXPECT_EQ(FindSubstance(L"X", L"Y", c.solvent), nullptr);
}

// Refused: any number below 1 and any beyond size + 1. With one substance record 3 is too high;
// with no solvents record 1 is implied and 3 is too high; after two solvents 4 and 0 are refused.
INSTANTIATE_TEST_SUITE_P(Table, RefusalTest,
                         ::testing::Values(RefusalCase{false, 0, 0}, RefusalCase{false, 0, -1},
                                           RefusalCase{false, 0, 3},   // size + 2
                                           RefusalCase{true, 0, 0}, RefusalCase{true, 0, -5},
                                           RefusalCase{true, 0, 3},   // empty list: record 1 is implied
                                           RefusalCase{true, 2, 4}, RefusalCase{true, 2, 0}),
                         PrintedCaseName());

TEST_F(SubstanceTest, RelabelRenamesModelAndTreeTogether)
{
    // Record 1's own template branches are renamed in place; with a producer the label reads
    // "[X:P]".
    AddOrUpdateSubstance(1, L"X", L"P", view.get(), false);
    EXPECT_EQ(LabelOf(_Substantion[0].item2_3_S), Lre(k23S + L" [X:P]"));

    // The same label again changes nothing.
    AddOrUpdateSubstance(1, L"X", L"P", view.get(), false);
    EXPECT_NE(NewLog().find("no need change\n"), std::string::npos);

    // With an empty producer no colon is added, and both branches (codes 09003 and -09003), both
    // tree items and the record's fields change together.
    AddOrUpdateSubstance(1, L"Ы", L"", view.get(), false);
    EXPECT_EQ(Utf8ToWide(Find("code", "09003")->Attribute(kAttrName)), k23S + L" [Ы]");
    EXPECT_EQ(Utf8ToWide(Find("code", "-09003")->Attribute(kAttrName)), k32S + L" [Ы]");
    EXPECT_EQ(LabelOf(_Substantion[0].item2_3_S), Lre(k23S + L" [Ы]"));
    EXPECT_EQ(LabelOf(_Substantion[0].item3_2_S), Lre(k32S + L" [Ы]"));
    EXPECT_EQ(FieldToWide(_Substantion[0].rec.Name, 1024), L"Ы");
    EXPECT_EQ(FieldToWide(_Substantion[0].rec.Producer, 1024), L"");

    // Back to an empty label: the bare prefixes.
    AddOrUpdateSubstance(1, L"", L"", view.get(), false);
    EXPECT_EQ(Utf8ToWide(Find("code", "09003")->Attribute(kAttrName)), k23S);
    EXPECT_EQ(LabelOf(_Substantion[0].item2_3_S), Lre(k23S));
}

TEST_F(SubstanceTest, LabelTooLongForTheModelIsRefusedWhole)
{
    AddOrUpdateSubstance(1, L"X", L"", view.get(), false);
    // 'Ж' takes two bytes in UTF-8, so 600 of them make 1200 bytes.
    const std::wstring longName(600, L'Ж');   // 1200 bytes of UTF-8

    AddOrUpdateSubstance(1, longName.c_str(), L"", view.get(), false);

    // Nothing is half done: the model, the tree and the record all keep "X".
    EXPECT_EQ(Utf8ToWide(Find("code", "09003")->Attribute(kAttrName)), k23S + L" [X]");
    EXPECT_EQ(Utf8ToWide(Find("code", "-09003")->Attribute(kAttrName)), k32S + L" [X]");
    EXPECT_EQ(LabelOf(_Substantion[0].item2_3_S), Lre(k23S + L" [X]"));
    EXPECT_EQ(LabelOf(_Substantion[0].item3_2_S), Lre(k32S + L" [X]"));
    EXPECT_EQ(FieldToWide(_Substantion[0].rec.Name, 1024), L"X");
    // Still bound and renamable afterwards.
    AddOrUpdateSubstance(1, L"Z", L"", view.get(), false);
    EXPECT_EQ(LabelOf(_Substantion[0].item2_3_S), Lre(k23S + L" [Z]"));
}

TEST_F(SubstanceTest, BranchHiddenByTheFilterLeavesNoItemInTheRecord)
{
    AddOrUpdateSubstance(1, L"1", L"", view.get(), false);
    // With _FilterItems = 2 a fresh copy holds no documents and is hidden, so record 2 gets no
    // items, while its model copy and its name are still made.
    _FilterItems = 2;   // only branches with documents: a fresh copy is hidden
    AddOrUpdateSubstance(2, L"2", L"", view.get(), false);

    ASSERT_EQ(_Substantion.size(), 2u);
    EXPECT_EQ(_Substantion[1].item2_3_S, nullptr);
    EXPECT_EQ(_Substantion[1].item3_2_S, nullptr);
    EXPECT_NE(Find(kAttrName, U8(k23S + L" [2]").c_str()), nullptr);
    EXPECT_EQ(TreeView_FindLabel(view.get(), nullptr, k23S + L" [2]"), nullptr);
    EXPECT_EQ(FieldToWide(_Substantion[1].rec.Name, 1024), L"2");
}

// A new substance while the filter hides every empty branch: its copy still reaches the model,
// after the previous record's branch found there.
TEST_F(SubstanceTest, CopyMadeWhileTheFilterHidesThePreviousBranch)
{
    AddOrUpdateSubstance(1, L"1", L"", view.get(), false);
    _FilterItems = 2;
    // Rebuilding under the filter unbinds record 1, so the new copy must find the previous branch
    // in the model, not through record 1's item.
    rebuild_Tree(nullptr);   // the branches are hidden now, so no record holds an item
    ASSERT_EQ(_Substantion[0].item2_3_S, nullptr);
    const int itemsBefore = ItemCount();

    AddOrUpdateSubstance(2, L"2", L"", view.get(), false);

    ASSERT_EQ(_Substantion.size(), 2u);
    XMLElement* first = Find(kAttrName, U8(k23S + L" [1]").c_str());
    ASSERT_NE(first, nullptr);
    // The new copy lands right after record 1's branch in the model.
    ASSERT_NE(first->NextSiblingElement(), nullptr);
    EXPECT_EQ(Utf8ToWide(first->NextSiblingElement()->Attribute(kAttrName)), k23S + L" [2]");
    EXPECT_NE(Find(kAttrName, U8(k32S + L" [2]").c_str()), nullptr);
    EXPECT_EQ(_Substantion[1].item2_3_S, nullptr);
    EXPECT_EQ(ItemCount(), itemsBefore);   // the hidden copy got no item, nor anything else
    EXPECT_EQ(TreeView_FindLabel(view.get(), nullptr, k23S + L" [2]"), nullptr);

    // Clearing the filter and rebuilding shows the copy and binds record 2 to it.
    _FilterItems = 0;
    rebuild_Tree(nullptr);
    EXPECT_EQ(LabelOf(_Substantion[1].item2_3_S), Lre(k23S + L" [2]"));
}

// A name that a relabel would refuse is refused when the copy is made, too.
TEST_F(SubstanceTest, LabelTooLongForACopyIsRefused)
{
    const std::size_t elementsBefore = ModelElementCount();
    const std::wstring longName(600, L'Ж');

    // The same refusal is checked twice: through AddOrUpdateSubstance, and by calling
    // InsertSubstanceBranches directly with a copy of record 1 as the previous record.
    AddOrUpdateSubstance(2, longName.c_str(), L"", view.get(), false);
    SubstanceEntry prev = _Substantion[0];
    SubstanceEntry rec{};
    InsertSubstanceBranches(&prev, &rec, 2, longName.c_str(), L"", view.get(), false);

    EXPECT_EQ(_Substantion.size(), 1u);
    EXPECT_EQ(ModelElementCount(), elementsBefore);
    EXPECT_EQ(rec.item2_3_S, nullptr);
    // A refused copy leaves rec untouched: it has no item and its number is still 0.
    EXPECT_EQ(rec.rec.Number, 0);
}

// The substance list never starts empty in a project; when it does, only record 1 (the
// template's own branches) has something to stand for.
TEST_F(SubstanceTest, EmptySubstanceListTakesOnlyNumberOne)
{
    _Substantion.clear();
    const std::size_t elementsBefore = ModelElementCount();

    // With no record at all, 2 has no previous record and is refused; 1 is then accepted and bound
    // to the template's own branch.
    AddOrUpdateSubstance(2, L"X", L"", view.get(), false);
    EXPECT_TRUE(_Substantion.empty());
    EXPECT_EQ(ModelElementCount(), elementsBefore);
    EXPECT_NE(NewLog().find("WROND SUBSTANTION ID\n"), std::string::npos);

    AddOrUpdateSubstance(1, L"X", L"", view.get(), false);
    ASSERT_EQ(_Substantion.size(), 1u);
    EXPECT_EQ(TreeView_GetNode(view.get(), _Substantion[0].item2_3_S), Find("code", "09003"));
}

// Solvent 1 made on an empty list stands for the product's own branches; solvent 2 gets a copy
// named "prefix []". After a rebuild each is bound to its own, and deleting or renaming solvent
// 2's branches leaves the product's alone.
TEST_F(SubstanceTest, TwoAnonymousSolventsKeepTheirOwnBranches)
{
    // Both solvents are anonymous; solvent 2's copy is named with empty brackets, "prefix []",
    // unlike the relabel to an empty label in RelabelRenamesModelAndTreeTogether, which leaves the
    // bare prefix.
    AddOrUpdateSubstance(1, L"", L"", view.get(), true);
    AddOrUpdateSubstance(2, L"", L"", view.get(), true);
    ASSERT_EQ(_Solvent.size(), 2u);
    XMLElement* product23 = Find("code", "09011");
    XMLElement* product32 = Find(kAttrName, U8(k32P).c_str());
    ASSERT_NE(product32, nullptr);
    ASSERT_NE(Find(kAttrName, U8(k23P + L" []").c_str()), nullptr);

    // Two rebuilds in a row must bind the same elements, so the binding does not drift from one
    // rebuild to the next.
    for (int round = 0; round < 2; ++round) {   // before and after a second rebuild
        rebuild_Tree(nullptr);
        EXPECT_EQ(TreeView_GetNode(view.get(), _Solvent[0].item2_3_S), product23);
        EXPECT_EQ(TreeView_GetNode(view.get(), _Solvent[0].item3_2_S), product32);
        EXPECT_EQ(LabelOf(_Solvent[1].item2_3_S), Lre(k23P + L" []"));
        EXPECT_EQ(LabelOf(_Solvent[1].item3_2_S), Lre(k32P + L" []"));
    }

    // Renaming solvent 2 touches only its copy; the product's branches keep their bare names.
    AddOrUpdateSubstance(2, L"Вода", L"", view.get(), true);
    EXPECT_EQ(Utf8ToWide(product23->Attribute(kAttrName)), k23P);
    EXPECT_EQ(Utf8ToWide(product32->Attribute(kAttrName)), k32P);
    EXPECT_EQ(LabelOf(_Solvent[1].item2_3_S), Lre(k23P + L" [Вода]"));

    // Deleting solvent 2's tree items also removes their model elements, while the product's
    // elements stay the very same objects.
    TreeView_DeleteNode(view.get(), _Solvent[1].item2_3_S);
    TreeView_DeleteNode(view.get(), _Solvent[1].item3_2_S);
    EXPECT_EQ(Find("code", "09011"), product23);
    EXPECT_EQ(Find(kAttrName, U8(k32P).c_str()), product32);
    EXPECT_EQ(Find(kAttrName, U8(k23P + L" [Вода]").c_str()), nullptr);
    EXPECT_EQ(TreeView_GetNode(view.get(), _Solvent[0].item2_3_S), product23);
}

// Two records whose labels differ only in letter case: a rebuild and a rename must each reach
// the record's own branches, never the other record's.
TEST_F(SubstanceTest, LabelsThatDifferOnlyInCaseKeepTheirOwnBranches)
{
    AddOrUpdateSubstance(1, L"Аспирин", L"", view.get(), false);
    AddOrUpdateSubstance(2, L"аспирин", L"", view.get(), false);
    rebuild_Tree(nullptr);
    // Name of the model element behind a tree item, or "(none)" when the item has no element.
    auto branchName = [&](HTREEITEM item) {
        XMLElement* e = TreeView_GetNode(view.get(), item);
        return e ? Utf8ToWide(e->Attribute(kAttrName)) : std::wstring(L"(none)");
    };
    const wchar_t* names[] = {L"Аспирин", L"аспирин"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(branchName(_Substantion[i].item2_3_S), k23S + L" [" + names[i] + L"]") << i;
        EXPECT_EQ(branchName(_Substantion[i].item3_2_S), k32S + L" [" + names[i] + L"]") << i;
    }

    // Renaming record 2 must leave record 1's branches alone, the template's own with codes 09003
    // and -09003, even though the two labels differ only in case.
    AddOrUpdateSubstance(2, L"Б", L"", view.get(), false);
    EXPECT_EQ(Utf8ToWide(Find("code", "09003")->Attribute(kAttrName)), k23S + L" [Аспирин]");
    EXPECT_EQ(Utf8ToWide(Find("code", "-09003")->Attribute(kAttrName)), k32S + L" [Аспирин]");
    EXPECT_NE(Find(kAttrName, U8(k23S + L" [Б]").c_str()), nullptr);
    EXPECT_NE(Find(kAttrName, U8(k32S + L" [Б]").c_str()), nullptr);

    // Without a label equal in case, one equal ignoring case is still found.
    WideToField(_Substantion[0].rec.Name, 1024, L"АСПИРИН");
    // Record 1's name now matches its branch label only when case is ignored, and the rebuild must
    // still bind it.
    rebuild_Tree(nullptr);
    EXPECT_EQ(branchName(_Substantion[0].item2_3_S), k23S + L" [Аспирин]");
    EXPECT_EQ(branchName(_Substantion[0].item3_2_S), k32S + L" [Аспирин]");
}

// Failures of a copy or a rename are logged; the model keeps what it had and the record no item.
TEST_F(SubstanceTest, CopyAndRenameFailuresAreLogged)
{
    struct Case {
        const char* what;
        // Runs on the fixture's tree before the step, to break one thing that the step needs.
        void (*prepare)(TreeViewOps* tree);
        int number;   // AddOrUpdateSubstance number; 0: relabel record 1 from old label "Q"
        const char* logged;
    };
    const Case cases[] = {
        // Record 1 is named, but its branches still carry the bare template names.
        {"previous branch not found", [](TreeViewOps*) { WideToField(_Substantion[0].rec.Name, 1024, L"X"); }, 2,
         "ERROR! previous item is NULL!\n"},
        // Record 1's item is bound to no element.
        {"previous item without element",
         [](TreeViewOps* tree) {
             // An item bound to no element becomes record 1's 2.3 item, so the copy for record 2
             // finds no parent element.
             _Substantion[0].item2_3_S = tree->InsertItem(tree->GetRoot(), false, L"\u202Aлишний", 0, nullptr);
         },
         2, "Parent Node NULL!!!\n"},
        {"old label not in the tree", [](TreeViewOps*) {}, 0, "! DONT FOUNT TREE LABEL!\n"},
        {"labelled item without element",
         [](TreeViewOps* tree) {
             // An item that carries the old label "[Q]" but is bound to no element, so the relabel
             // finds the item yet no node behind it.
             tree->InsertItem(tree->GetRoot(), true, std::wstring(1, kLRE) + kPrefix2_3_S + L" [Q]", 0, nullptr);
         },
         0, "node = NULL!!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new project, so damage done by one case does not reach the next.
        ASSERT_TRUE(CreateNewProject());
        _Substantion.assign(1, SubstanceEntry{});
        _Substantion[0].rec.Number = 1;
        c.prepare(view.get());
        const std::size_t elementsBefore = ModelElementCount();
        // Only log text written after this mark is searched, so a message from an earlier case
        // cannot satisfy this one.
        const std::size_t logMark = NewLog().size();

        if (c.number > 0) {
            AddOrUpdateSubstance(c.number, L"N", L"", view.get(), false);
            ASSERT_EQ(_Substantion.size(), 2u);   // appended all the same, without items
            EXPECT_EQ(_Substantion[1].item2_3_S, nullptr);
            EXPECT_EQ(_Substantion[1].item3_2_S, nullptr);
        } else {
            RelabelSubstanceBranches(_Substantion[0], L"N", L"P", view.get(), L"Q", false);
            // The record takes the new name and producer even so.
            EXPECT_EQ(FieldToWide(_Substantion[0].rec.Name, 1024), L"N");
            EXPECT_EQ(FieldToWide(_Substantion[0].rec.Producer, 1024), L"P");
        }
        // In every case the model keeps its element count and the template branches keep their
        // bare names.
        EXPECT_EQ(ModelElementCount(), elementsBefore);
        EXPECT_EQ(Utf8ToWide(Find("code", "09003")->Attribute(kAttrName)), k23S);
        EXPECT_EQ(Utf8ToWide(Find("code", "-09003")->Attribute(kAttrName)), k32S);
        EXPECT_NE(NewLog().substr(logMark).find(c.logged), std::string::npos) << c.logged;
    }
}

// ---- The "API"/"SOLVENT" fill ----

TEST_F(SubstanceTest, FillMarksTheElementsTheWalkReaches)
{
    // Substances 1 "A:B" and 2 "C", then solvent 1 "P:Q", which renames the product branches.
    AddOrUpdateSubstance(1, L"A", L"B", view.get(), false);
    AddOrUpdateSubstance(2, L"C", L"", view.get(), false);
    AddOrUpdateSubstance(1, L"P", L"Q", view.get(), true);

    // Record 1's branches are walked from its two items; the value written joins name and producer
    // with a comma, "A,B", where labels use a colon.
    FillSubstationNames(view.get(), _Substantion[0], kAttrAPI);
    const std::set<std::string> substance = {
        "09003", "09004", "09005", "09006",  "09007",
        "09008", "09009", "09010", "-09003", U8(L"3.2.S.1 общая информация относительно исходных материалов и сырья"),
        "12001", "12002", "12003"};
    // The expected set lists each reached element by its code, or by its name where it has no
    // code.
    EXPECT_EQ(Marked(kAttrAPI), substance);
    EXPECT_STREQ(Find("code", "12002")->Attribute(kAttrAPI), "A,B");

    // A copy of the branches is marked the same way, and only the copy.
    FillSubstationNames(view.get(), _Substantion[1], kAttrAPI);
    XMLElement* copy = TreeView_GetNode(view.get(), _Substantion[1].item3_2_S);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->Attribute(kAttrAPI), "C");
    // Find's third argument limits the search to the copy, so this 12001 is the copy's own; 12004
    // inside the copy stays unmarked.
    EXPECT_STREQ(Find("code", "12001", copy)->Attribute(kAttrAPI), "C");
    EXPECT_EQ(Find("code", "12004", copy)->Attribute(kAttrAPI), nullptr);
    EXPECT_STREQ(Find("code", "12001")->Attribute(kAttrAPI), "A,B");   // the first record's, untouched

    // The solvent fill writes a separate attribute and marks the product branches that solvent 1
    // renamed.
    FillSubstationNames(view.get(), _Solvent[0], kAttrSOLVENT);
    const std::set<std::string> solvent = {"09011",
                                           "09012",
                                           "09013",
                                           "09014",
                                           "09015",
                                           "09016",
                                           "09017",
                                           "09018",
                                           "09019",
                                           U8(k32P + L" [P:Q]"),
                                           "13001",
                                           "13002",
                                           "13003",
                                           "13004",
                                           "13005",
                                           "13006",
                                           "13007",
                                           "13008",
                                           "13009",
                                           "13010",
                                           "13011",
                                           "13012",
                                           "13013",
                                           U8(L"3.2.P.3 процесс производства лекарственного препарата"),
                                           "13014",
                                           "13015",
                                           "13016",
                                           "13017",
                                           U8(L"3.2.P.3.5 валидация производственного процесса и (или) его оценка"),
                                           "13018",
                                           "13019"};
    EXPECT_EQ(Marked(kAttrSOLVENT), solvent);
    EXPECT_STREQ(Find("code", "13019")->Attribute(kAttrSOLVENT), "P,Q");
}

TEST_F(SubstanceTest, FillNeedsALabelThatFitsFiveHundredBytes)
{
    AddOrUpdateSubstance(1, L"A", L"", view.get(), false);
    FillSubstationNames(view.get(), _Substantion[0], kAttrAPI);
    ASSERT_STREQ(Find("code", "09004")->Attribute(kAttrAPI), "A");

    struct Case {
        std::wstring name;
        bool written;
        const char* logged;
    };
    // 249 letters make 498 bytes and are written; 250 make 500 bytes and are refused with a log
    // line, and the old value stays.
    const Case cases[] = {
        {std::wstring(249, L'Ж'), true, nullptr},                                        // 498 bytes
        {std::wstring(250, L'Ж'), false, "ERROR! FillSubstationNames cannot convert"},   // 500 bytes
        {L"", false, nullptr},   // an empty label writes nothing and keeps what was written
    };
    for (const Case& c : cases) {
        // before is the value the previous case left, so the empty case expects the 249-letter
        // value to remain.
        const std::string before = Find("code", "09004")->Attribute(kAttrAPI);
        WideToField(_Substantion[0].rec.Name, 1024, c.name);
        FillSubstationNames(view.get(), _Substantion[0], kAttrAPI);
        const std::string after = Find("code", "09004")->Attribute(kAttrAPI);
        EXPECT_EQ(after, c.written ? U8(c.name) : before) << c.name.size() << " characters";
        if (c.logged) {
            EXPECT_NE(NewLog().find(c.logged), std::string::npos);
        }
    }
}

TEST_F(SubstanceTest, FillWithoutItemsWarnsForEachBranch)
{
    // The name is set without AddOrUpdateSubstance, so the record has no items: one warning comes
    // for each missing item and no element is marked.
    WideToField(_Substantion[0].rec.Name, 1024, L"A");
    FillSubstationNames(view.get(), _Substantion[0], kAttrAPI);
    const std::string log = NewLog();
    EXPECT_NE(log.find("WARNINT! FillSubstationNames item2_3_S = NULL!\n"), std::string::npos);
    EXPECT_NE(log.find("WARNINT! FillSubstationNames item3_2_S = NULL!\n"), std::string::npos);
    EXPECT_TRUE(Marked(kAttrAPI).empty());
}

// ---- Labels, names and lookups ----

TEST(SubstanceLabelTest, NameAndProducer)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* producer;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"A", L"", L"A"}, {L"", L"B", L"B"},     {L"A", L"B", L"A:B"},
        {L"", L"", L""},   {nullptr, L"B", L"B"}, {L"Аспирин", L"Завод", L"Аспирин:Завод"},
    };
    for (const Case& c : cases) {
        wchar_t buffer[kSubstanceLabelSize];
        // The label is the name, then a colon and the producer only when both are non-empty; a
        // null name counts as empty.
        MakeSubstanceLabel(buffer, c.name, c.producer);
        EXPECT_EQ(std::wstring(buffer), c.expected);
    }
    // At most 1023 characters.
    const std::wstring name(800, L'a'), producer(800, L'b');
    wchar_t buffer[kSubstanceLabelSize];
    MakeSubstanceLabel(buffer, name.c_str(), producer.c_str());
    // 800 + 1 + 800 = 1601 characters are cut to the first 1023, which keeps the colon and 222 of
    // the producer's letters.
    EXPECT_EQ(std::wstring(buffer), (name + L":" + producer).substr(0, 1023));
}

class LookupTest : public TreeFixture {
protected:
    void SetUp() override
    {
        TreeFixture::SetUp();
        // Four records numbered 1 to 4 in this order; record 3's name itself holds a comma and
        // record 4 has only a producer.
        const std::pair<const wchar_t*, const wchar_t*> records[] = {
            {L"A", L""}, {L"A", L"B"}, {L"x,y", L""}, {L"", L"B"}};
        for (const auto& [name, producer] : records) {
            SubstanceEntry e{};
            e.rec.Number = static_cast<int>(_Substantion.size()) + 1;
            WideToField(e.rec.Name, 1024, name);
            WideToField(e.rec.Producer, 1024, producer);
            _Substantion.push_back(e);
        }
    }
};

TEST_F(LookupTest, SubstanceIndexByCommaLabel)
{
    struct Case {
        const char* label;
        bool solvent;
        int expected;
    };
    // Indices are 1-based and 0 means no match. A comma separates name from producer: "A," matches
    // record 1, ",B" record 4, and the table expects "A,B,C" to give record 2. "x,y" misses record
    // 3, matching is case-sensitive, and with solvent set "A" is not found.
    const Case cases[] = {
        {"A", false, 1},  {"A,B", false, 2},   {"A,B,C", false, 2}, {"A,", false, 1},
        {",B", false, 4}, {"x,y", false, 0},   {"B", false, 0},     {"a", false, 0},
        {"", false, 0},   {nullptr, false, 0}, {"A", true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetSubstanceIndex(c.label, c.solvent), c.expected) << (c.label ? c.label : "(null)");
    // FindSubstance takes name and producer apart, so the name "x,y" is found whole; the producer
    // must match in case too.
    EXPECT_EQ(FindSubstance(L"x,y", L"", false), &_Substantion[2]);
    EXPECT_EQ(FindSubstance(L"A", L"b", false), nullptr);
}

TEST_F(TreeFixture, ModulNamesAndNameSearch)
{
    ASSERT_EQ(_ProjectXML.Parse("<root><modul name='a'><Item name='x'/><modul name='dup'/></modul>"
                                "<modul name='dup' id='later'/><modul id='nameless'/></root>"),
              tinyxml2::XML_SUCCESS);
    XMLElement* root = _ProjectXML.FirstChildElement();
    XMLElement* first = root->FirstChildElement();

    // Pre-order: descendants before later siblings; byte-for-byte names.
    XMLElement* dup = FindElementByName(first, "dup");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->Parent(), first);
    EXPECT_EQ(FindElementByName(first, "DUP"), nullptr);
    EXPECT_EQ(FindElementByName(root, "x"), first->FirstChildElement());

    struct Case {
        XMLElement* element;
        std::wstring text;
        bool changed;
        const char* logged;
    };
    XMLElement* item = first->FirstChildElement();
    XMLElement* nameless = Find("id", "nameless");
    // Only a modul with an existing name is renamed. The limit falls between 1023 and 1024 UTF-8
    // bytes, so 511 two-byte letters plus one ASCII letter fit and 512 two-byte letters do not.
    const Case cases[] = {
        {first, L"новое имя", true, nullptr},
        {item, L"y", false, "IT IS NOT MODUL!\n"},
        {nameless, L"y", false, "name IS NOT FOUND!\n"},
        {first, std::wstring(512, L'Ж'), false, nullptr},         // 1024 bytes do not fit
        {first, std::wstring(511, L'Ж') + L"z", true, nullptr},   // 1023 bytes do
    };
    for (const Case& c : cases) {
        const char* before = c.element->Attribute(kAttrName);
        const std::string old = before ? before : "";
        EXPECT_EQ(SetModulName(c.element, c.text.c_str()), c.changed);
        const char* now = c.element->Attribute(kAttrName);
        // On refusal the old name stays, and "nameless" still has no name afterwards.
        EXPECT_EQ(now ? std::string(now) : std::string(), c.changed ? U8(c.text) : old);
        if (c.logged) {
            EXPECT_NE(NewLog().find(c.logged), std::string::npos) << c.logged;
        }
    }
    EXPECT_EQ(nameless->Attribute(kAttrName), nullptr);
}

TEST(BranchTemplateTest, BothTemplatesHoldTheirTwoBranches)
{
    ASSERT_TRUE(LoadBranchTemplate(false));
    ASSERT_TRUE(LoadBranchTemplate(true));
    struct Case {
        tinyxml2::XMLDocument* doc;
        std::wstring first, second;
    };
    const Case cases[] = {{&_SubstanceTemplateXML, k23S, k32S}, {&_SolventTemplateXML, k23P, k32P}};
    for (const Case& c : cases) {
        // Each template must hold exactly two modul elements under its root, named with its two
        // branch prefixes in that order.
        XMLElement* root = c.doc->FirstChildElement(kTagRoot);
        ASSERT_NE(root, nullptr);
        XMLElement* a = root->FirstChildElement(kTagModul);
        ASSERT_NE(a, nullptr);
        XMLElement* b = a->NextSiblingElement(kTagModul);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Utf8ToWide(a->Attribute(kAttrName)), c.first);
        EXPECT_EQ(Utf8ToWide(b->Attribute(kAttrName)), c.second);
        EXPECT_EQ(b->NextSiblingElement(), nullptr);
    }
}

}   // namespace
