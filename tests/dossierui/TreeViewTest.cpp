// The dossier tree: icons, listing by submission and filter, searches, deletion,
// expansion counts, the new project's tree, icon refresh and the background rebuild.
#include "TreeTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstring>
#include <functional>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "dossierui/TreeIcons.h"
#include "windowservices/WindowThread.h"
#include "support/CaseName.h"

using tinyxml2::XMLElement;

namespace {

// ---- Icons of documents, elements and submissions ----

enum class State {
    LastOpen,         // one submission, open; the document's is 0
    LastClosed,       // one submission, closed
    Earlier,          // document of submission 0, current and last is 1
    ViewingEarlier,   // document of submission 1 viewed while 0 is current
    FollowUp,         // document of submission 1, the current, last and open one
    NoRecords,        // no submission record: the single open submission 0
};

void ApplyState(State state, int& s)
{
    switch (state) {
    case State::LastOpen:
        _Submissions.assign(1, TSubmission{});
        SetCurrentSubmission(0);
        s = 0;
        break;
    case State::LastClosed:
        _Submissions.assign(1, TSubmission{});
        _Submissions[0].Closed = 1;
        SetCurrentSubmission(0);
        s = 0;
        break;
    case State::Earlier:
        _Submissions.assign(2, TSubmission{});
        SetCurrentSubmission(1);
        s = 0;
        break;
    case State::ViewingEarlier:
        _Submissions.assign(2, TSubmission{});
        SetCurrentSubmission(0);
        s = 1;
        break;
    case State::FollowUp:
        _Submissions.assign(2, TSubmission{});
        SetCurrentSubmission(1);
        s = 1;
        break;
    case State::NoRecords:
        _Submissions.clear();
        SetCurrentSubmission(0);
        s = 0;
        break;
    }
}

struct DocIconCase {
    const char* ext;
    const char* op;
    State state;
    int expected;
};

void PrintTo(const DocIconCase& c, std::ostream* os)
{
    static const char* const kStates[] = {"LastOpen",       "LastClosed", "Earlier",
                                          "ViewingEarlier", "FollowUp",   "NoRecords"};
    std::string ext = c.ext ? (*c.ext ? "" : "empty") : "null";
    for (const char* e = c.ext; e && *e; ++e)
        ext += *e == '.' ? std::string(" dot ") : std::string(1, *e);
    *os << "ext " << ext << " op " << (c.op ? c.op : "null") << " " << kStates[static_cast<int>(c.state)];
}

class DocumentIconTest : public TreeFixture, public ::testing::WithParamInterface<DocIconCase> {};

TEST_P(DocumentIconTest, TypeSignatureLockAndOperationPickTheIcon)
{
    const DocIconCase& c = GetParam();
    int s = 0;
    ApplyState(c.state, s);
    EXPECT_EQ(GetDocumentIcon(c.ext, s, c.op), c.expected)
        << "ext=" << (c.ext ? c.ext : "(null)") << " op=" << (c.op ? c.op : "(null)");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DocumentIconTest,
    ::testing::Values(
        // Without submission records the tree follows the document rules: one open submission 0.
        DocIconCase{"pdf", "new", State::NoRecords, 4}, DocIconCase{"docx", "append", State::NoRecords, 18},
        // Plain documents of the last, open submission.
        DocIconCase{"pdf", "new", State::LastOpen, 4}, DocIconCase{"PDF", "append", State::LastOpen, 7},
        DocIconCase{"pdf", "delete", State::LastOpen, 8}, DocIconCase{"Pdf", "replace", State::LastOpen, 9},
        DocIconCase{"pdf", "frobnicate", State::LastOpen, 4}, DocIconCase{"pdf", nullptr, State::LastOpen, 4},
        DocIconCase{"doc", "new", State::LastOpen, 3}, DocIconCase{"docx", "append", State::LastOpen, 18},
        DocIconCase{"DOCX", "delete", State::LastOpen, 19}, DocIconCase{"doc", "replace", State::LastOpen, 20},
        DocIconCase{"doc", "REPLACE", State::LastOpen, 3}, DocIconCase{"docx", "unknown", State::LastOpen, 3},
        // A dot in the type marks a signed document; the part before the last dot is the type.
        DocIconCase{"pdf.p7s", "new", State::LastOpen, 10}, DocIconCase{"pdf.sig", "append", State::LastOpen, 11},
        DocIconCase{"PDF.SIG", "delete", State::LastOpen, 12}, DocIconCase{"pdf.p7s", "replace", State::LastOpen, 13},
        DocIconCase{"pdf.", "new", State::LastOpen, 10}, DocIconCase{"docx.sig", "new", State::LastOpen, 21},
        DocIconCase{"doc.p7s", "append", State::LastOpen, 22}, DocIconCase{"docx.sig", "delete", State::LastOpen, 23},
        DocIconCase{"doc.sig", "replace", State::LastOpen, 24},
        // Locked: closed last submission, an earlier document, or an earlier submission viewed.
        DocIconCase{"pdf", "new", State::LastClosed, 14}, DocIconCase{"pdf", "replace", State::LastClosed, 17},
        DocIconCase{"docx", "append", State::LastClosed, 26}, DocIconCase{"doc", "delete", State::LastClosed, 27},
        DocIconCase{"pdf.sig", "append", State::LastClosed, 15},
        DocIconCase{"docx.p7s", "replace", State::LastClosed, 28}, DocIconCase{"pdf", "append", State::Earlier, 15},
        DocIconCase{"doc", "new", State::Earlier, 25}, DocIconCase{"docx", "replace", State::Earlier, 28},
        DocIconCase{"pdf", "new", State::ViewingEarlier, 14}, DocIconCase{"docx", "delete", State::ViewingEarlier, 27},
        // A follow-up submission is open: nothing locked.
        DocIconCase{"pdf", "append", State::FollowUp, 7}, DocIconCase{"doc", "replace", State::FollowUp, 20},
        // Other types.
        DocIconCase{"txt", "new", State::LastOpen, 6}, DocIconCase{"xml", "append", State::LastClosed, 6},
        DocIconCase{"", "new", State::LastOpen, 6}, DocIconCase{nullptr, "new", State::LastOpen, 6},
        DocIconCase{"sig", "new", State::LastOpen, 6}, DocIconCase{"p7s.pdf", "new", State::LastOpen, 6},
        DocIconCase{"pdfx", "new", State::LastOpen, 6}),
    PrintedCaseName());

struct ElementIconCase {
    const char* xml;
    int expected;
};

void PrintTo(const ElementIconCase& c, std::ostream* os) { *os << c.xml; }

class ElementIconTest : public TreeFixture, public ::testing::WithParamInterface<ElementIconCase> {};

TEST_P(ElementIconTest, RefreshIconOfAnElement)
{
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(GetParam().xml), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(GetElementIcon(doc.FirstChildElement()), GetParam().expected) << GetParam().xml;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ElementIconTest,
    ::testing::Values(ElementIconCase{"<_Document extention='pdf' SubSequenceInt='0' OperationAtt='append'/>", 7},
                      ElementIconCase{"<_Document extention='doc' SubSequenceInt='0' OperationAtt='new' verified='1'/>",
                                      3},
                      ElementIconCase{"<_Document SubSequenceInt='0' OperationAtt='new'/>", -1},
                      ElementIconCase{"<_Document extention='pdf' OperationAtt='new'/>", -1},
                      ElementIconCase{"<_Document extention='pdf' SubSequenceInt='0'/>", -1},
                      ElementIconCase{"<_Document extention='pdf' SubSequenceInt='-1' OperationAtt='new'/>", -1},
                      ElementIconCase{"<_Document extention='txt' SubSequenceInt='0' OperationAtt='new'/>", -1},
                      ElementIconCase{"<modul name='x'/>", -1}, ElementIconCase{"<modul name='x' verified='1'/>", 30},
                      ElementIconCase{"<Item code='01001' verified='0'/>", 29},
                      ElementIconCase{"<Item verified='2'/>", 29}),
    PrintedCaseName());

TEST(ElementIconNullTest, NullGivesLeaveAsIs) { EXPECT_EQ(GetElementIcon(nullptr), -1); }

struct SubmissionIconCase {
    int count;
    int cur;
    bool lastClosed;
    bool currentClosed;
    int number;
    int expected;
};

void PrintTo(const SubmissionIconCase& c, std::ostream* os)
{
    *os << "count " << c.count << " current " << c.cur << (c.lastClosed ? " last closed" : "")
        << (c.currentClosed ? " current closed" : "") << " number " << c.number;
}

class SubmissionIconTest : public TreeFixture, public ::testing::WithParamInterface<SubmissionIconCase> {};

TEST_P(SubmissionIconTest, CurrentLastAndEarlierSubmissions)
{
    const SubmissionIconCase& c = GetParam();
    UseSubmissions(c.count, c.cur, c.lastClosed);
    if (c.currentClosed)
        _Submissions[c.cur].Closed = 1;
    EXPECT_EQ(GetSubmissionIcon(c.number), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SubmissionIconTest,
    ::testing::Values(SubmissionIconCase{1, 0, false, false, 0, 2}, SubmissionIconCase{1, 0, true, false, 0, 3},
                      SubmissionIconCase{3, 2, false, false, 2, 2}, SubmissionIconCase{3, 2, false, false, 1, 4},
                      SubmissionIconCase{3, 2, false, false, 0, 4}, SubmissionIconCase{3, 0, false, false, 0, 2},
                      SubmissionIconCase{3, 0, false, false, 2, 3}, SubmissionIconCase{3, 0, true, false, 2, 4},
                      SubmissionIconCase{3, 0, false, true, 0, 3}, SubmissionIconCase{3, 0, false, false, 1, 4}),
    PrintedCaseName());

// ---- Listing by submission ----

// A document added in 0 and replaced in 1 (its earlier file kept as a child), and one added in 2
// with a child of its own.
const char* kSubmissionModel = R"(<root>
 <modul name="Модуль 1">
  <Item code="01001" name="Раздел с заменой">
   <_Document code="1001" FileName="new.docx" extention="docx" SubSequence="0001" SubSequenceInt="1" OperationAtt="replace" SEQOPR000="new" SEQNAME000="old.pdf" DocId="id-new">
    <_Document code="1001" FileName="old.pdf" extention="pdf" SubSequenceInt="1" OperationAtt="delete" SEQOPR001="delete" DocId="id-old"/>
   </_Document>
  </Item>
  <Item code="01002" name="Раздел позднего">
   <_Document code="1002" FileName="late.pdf" extention="pdf" SubSequenceInt="2" OperationAtt="new" SEQOPR002="new" DocId="id-late">
    <_Document code="1002" FileName="under-late.pdf" extention="pdf" SubSequenceInt="0" OperationAtt="new"/>
   </_Document>
  </Item>
  <Item code="01003" name="Пустой раздел"/>
 </modul>
</root>)";

struct ListingCase {
    const char* name;
    int count;
    int cur;
    bool lastClosed;
    std::vector<TreeRow> rows;
    const char* logged;   // a line the listing must log, or null
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class ListingTest : public TreeFixture, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingTest, DocumentsAppearAsTheyStoodInTheCurrentSubmission)
{
    const ListingCase& c = GetParam();
    UseSubmissions(c.count, c.cur, c.lastClosed);
    LoadModel(kSubmissionModel);
    EXPECT_EQ(Rows(), c.rows) << c.name;
    if (c.logged) {
        EXPECT_NE(NewLog().find(c.logged), std::string::npos) << c.logged;
    }
}

const std::wstring kRoot = kRootLabel;

INSTANTIATE_TEST_SUITE_P(Table, ListingTest,
                         ::testing::Values(
                             // Submission 0 of three: the replaced document shows its earlier file, "new", grey;
                             // the kept file and the document of submission 2 did not exist yet.
                             ListingCase{"viewing 0",
                                         3,
                                         0,
                                         false,
                                         {{0, kRoot, 0},
                                          {1, Lre(L"Модуль 1"), 0},
                                          {2, Lre(L"Раздел с заменой"), 5},
                                          {3, Lre(L"old.pdf"), 14},
                                          {2, Lre(L"Раздел позднего"), 2},
                                          {2, Lre(L"Пустой раздел"), 2}},
                                         "child != NULL. replace case\n"},
                             // Submission 1 of three: the document of submission 2 and its child stay out.
                             ListingCase{"viewing 1 of 3",
                                         3,
                                         1,
                                         false,
                                         {{0, kRoot, 0},
                                          {1, Lre(L"Модуль 1"), 0},
                                          {2, Lre(L"Раздел с заменой"), 5},
                                          {3, Lre(L"new.docx"), 28},
                                          {4, Lre(L"old.pdf"), 16},
                                          {2, Lre(L"Раздел позднего"), 2},
                                          {2, Lre(L"Пустой раздел"), 2}},
                                         "checkPrevSubSegs false\n"},
                             // The last submission, open: own name and operation, not grey.
                             ListingCase{"last open",
                                         2,
                                         1,
                                         false,
                                         {{0, kRoot, 0},
                                          {1, Lre(L"Модуль 1"), 0},
                                          {2, Lre(L"Раздел с заменой"), 5},
                                          {3, Lre(L"new.docx"), 20},
                                          {4, Lre(L"old.pdf"), 8},
                                          {2, Lre(L"Раздел позднего"), 2},
                                          {2, Lre(L"Пустой раздел"), 2}},
                                         nullptr},
                             // The last submission, closed: the same, grey.
                             ListingCase{"last closed",
                                         2,
                                         1,
                                         true,
                                         {{0, kRoot, 0},
                                          {1, Lre(L"Модуль 1"), 0},
                                          {2, Lre(L"Раздел с заменой"), 5},
                                          {3, Lre(L"new.docx"), 28},
                                          {4, Lre(L"old.pdf"), 16},
                                          {2, Lre(L"Раздел позднего"), 2},
                                          {2, Lre(L"Пустой раздел"), 2}},
                                         nullptr}),
                         PrintedCaseName());

// ---- Filters ----

const char* kFilterModel = R"(<root>
 <modul name="A">
  <Item code="01001" name="С документом"><_Document FileName="a.pdf" extention="pdf" SubSequenceInt="0" OperationAtt="new"/></Item>
  <Item code="01002" name="Пустой"/>
 </modul>
 <modul name="B">
  <Item code="01003" name="С документом 2"><_Document FileName="b.doc" extention="doc" SubSequenceInt="0" OperationAtt="new"/></Item>
 </modul>
</root>)";

struct FilterCase {
    int filter;
    std::vector<TreeRow> rows;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << "filter " << c.filter; }

class FilterTest : public TreeFixture, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, FilterHidesElementsWithEverythingBelowThem)
{
    _FilterItems = GetParam().filter;
    LoadModel(kFilterModel);
    EXPECT_EQ(Rows(), GetParam().rows) << "filter " << GetParam().filter;
    if (GetParam().filter == 1) {
        EXPECT_NE(NewLog().find("WARNING! !checkFilter: return\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FilterTest,
                         ::testing::Values(FilterCase{0,
                                                      {{0, kRoot, 0},
                                                       {1, Lre(L"A"), 0},
                                                       {2, Lre(L"С документом"), 5},
                                                       {3, Lre(L"a.pdf"), 4},
                                                       {2, Lre(L"Пустой"), 2},
                                                       {1, Lre(L"B"), 0},
                                                       {2, Lre(L"С документом 2"), 5},
                                                       {3, Lre(L"b.doc"), 3}}},
                                           // Only empty: no document, no section holding one.
                                           FilterCase{1, {{0, kRoot, 0}, {1, Lre(L"A"), 0}, {2, Lre(L"Пустой"), 2}}},
                                           // Only with documents: empty sections go.
                                           FilterCase{2,
                                                      {{0, kRoot, 0},
                                                       {1, Lre(L"A"), 0},
                                                       {2, Lre(L"С документом"), 5},
                                                       {3, Lre(L"a.pdf"), 4},
                                                       {1, Lre(L"B"), 0},
                                                       {2, Lre(L"С документом 2"), 5},
                                                       {3, Lre(L"b.doc"), 3}}}),
                         PrintedCaseName());

// ---- Verified marks and elements of other kinds ----

TEST_F(TreeFixture, VerifiedMarksAndForeignElements)
{
    LoadModel(R"(<root>
 <modul name="V" verified="1">
  <Item code="01001" name="Обязательный с документом" verified="1"><_Document FileName="a.pdf" extention="pdf" SubSequenceInt="0" OperationAtt="new"/></Item>
  <Item code="01002" name="Обязательный пустой" verified="0"/>
 </modul>
 <modul name="N" verified="0"><note/></modul>
</root>)");
    const std::vector<TreeRow> expected = {{0, kRoot, 0},
                                           {1, Lre(L"V"), 30},
                                           {2, Lre(L"Обязательный с документом"), 30},
                                           {3, Lre(L"a.pdf"), 4},
                                           {2, Lre(L"Обязательный пустой"), 29},
                                           {1, Lre(L"N"), 29},
                                           {2, L"note", 0}};
    EXPECT_EQ(Rows(), expected);

    // A foreign element is listed without a bound element.
    HTREEITEM note = TreeView_FindLabel(view.get(), nullptr, L"ote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(TreeView_GetNode(view.get(), note), nullptr);
    EXPECT_EQ(TreeView_GetCode(view.get(), note), 0);
}

// What one insertion returns: the new item, the parent (document node; hidden by the filter,
// with the flag set) or nothing (a node of another kind; a document not listed).
TEST_F(TreeFixture, InsertElementItemResults)
{
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(
        doc.Parse("<root><Item name='empty'/>text<!--note--><modul name='m'/>"
                  "<_Document FileName='later.pdf' extention='pdf' SubSequenceInt='1' OperationAtt='new'/></root>"),
        tinyxml2::XML_SUCCESS);
    tinyxml2::XMLNode* item = doc.FirstChildElement()->FirstChild();
    tinyxml2::XMLNode* text = item->NextSibling();
    tinyxml2::XMLNode* comment = text->NextSibling();
    tinyxml2::XMLNode* modul = comment->NextSibling();
    tinyxml2::XMLNode* later = modul->NextSibling();
    ASSERT_TRUE(text->ToText() && comment->ToComment() && later->ToElement());

    enum class Result { NewItem, Parent, None };
    struct Case {
        const char* what;
        tinyxml2::XMLNode* node;
        int filter;
        bool atFront;
        Result result;
        bool hidden;
        TreeRow row;   // the new item's row (depth 0 below the parent)
    };
    const Case cases[] = {
        {"document node", &doc, 0, false, Result::Parent, false, {}},
        {"text node", text, 0, false, Result::NewItem, false, {0, L"text", IMG_SECTION}},
        {"comment", comment, 0, false, Result::None, false, {}},
        {"section at the front", item, 0, true, Result::NewItem, false, {0, Lre(L"empty"), IMG_SECTION}},
        {"hidden by the filter", item, 2, false, Result::Parent, true, {}},
        {"document of a later submission", later, 0, false, Result::None, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view->DeleteAllItems();
        HTREEITEM parent = view->InsertItem(nullptr, false, L"parent", IMG_FOLDER, nullptr);
        view->InsertItem(parent, false, L"sibling", IMG_FOLDER, nullptr);
        _FilterItems = c.filter;
        bool hidden = false;

        HTREEITEM result = InsertElementItem(view.get(), parent, c.node, hidden, 0, c.atFront);

        EXPECT_EQ(hidden, c.hidden);
        QTreeWidgetItem* p = Q(parent);
        switch (c.result) {
        case Result::Parent:
        case Result::None:
            EXPECT_EQ(result, c.result == Result::Parent ? parent : nullptr);
            EXPECT_EQ(p->childCount(), 1);
            break;
        case Result::NewItem: {
            ASSERT_EQ(p->childCount(), 2);
            QTreeWidgetItem* added = p->child(c.atFront ? 0 : 1);
            EXPECT_EQ(result, H(added));
            EXPECT_EQ(Rows(added->parent())[c.atFront ? 0 : 1], c.row);
            const bool bound = c.node->ToElement() != nullptr;
            EXPECT_EQ(TreeView_GetNode(view.get(), result), bound ? c.node->ToElement() : nullptr);
            break;
        }
        }
    }
}

// ---- Searches, reads, deletion ----

class SearchTest : public TreeFixture {
protected:
    void SetUp() override
    {
        TreeFixture::SetUp();
        UseSubmissions(2, 1);
        ASSERT_TRUE(CreateNewProject());
        // Three documents in section 01001, the last one's name written composed (й).
        XMLElement* section = Find("code", "01001");
        ASSERT_NE(section, nullptr);
        for (const char* name : {"first.pdf", "second.docx", "\u0441\u043f\u0440\u0430\u0432\u043a\u0430 \u0439.pdf"}) {
            XMLElement* d = section->InsertNewChildElement(kTagDocument);
            d->SetAttribute(kAttrCode, "1001");
            d->SetAttribute(kAttrFileName, name);
            d->SetAttribute(kAttrDocId, (std::string("id-") + name).c_str());
            d->SetAttribute(kAttrExtention, std::strchr(name, '.') + 1);
            d->SetAttribute(kAttrSubSequenceInt, "1");
            d->SetAttribute(kAttrOperationAtt, "new");
        }
        rebuild_Tree(nullptr);
    }
};

TEST_F(SearchTest, FindsByLabelCodeElementDocIdAndFileName)
{
    TreeViewOps* t = view.get();
    HTREEITEM root = t->GetRoot();
    const std::wstring letter = Lre(L"1.0 Сопроводительное письмо");
    struct Case {
        const char* what;
        HTREEITEM found;
        std::wstring label;   // empty: nothing found
    };
    const Case cases[] = {
        {"label, other case (Cyrillic)", TreeView_FindLabel(t, root, L"1.0 СОПРОВОДИТЕЛЬНОЕ ПИСЬМО"), letter},
        {"label after first blank", TreeView_FindLabel(t, root, L"сопроводительное ПИСЬМО", true), letter},
        {"label after blank, whole text", TreeView_FindLabel(t, root, L"1.0 Сопроводительное письмо", true), L""},
        {"label is not a prefix match", TreeView_FindLabel(t, root, L"1.0"), L""},
        {"label from the whole tree", TreeView_FindLabel(t, nullptr, L"1.0 сопроводительное письмо"), letter},
        {"code", TreeView_FindCode(t, root, 1001), letter},
        {"negative code", TreeView_FindCode(t, root, -9003), Lre(L"3.2.S активная фармацевтическая субстанция (АФС)")},
        {"missing code", TreeView_FindCode(t, root, 99999), L""},
        {"element", TreeView_FindNode(t, root, Find("code", "25001")), Lre(L"1.1 Содержание")},
        {"DocId", TreeView_FindDocId(t, root, "id-second.docx"), Lre(L"second.docx")},
        {"DocId missing", TreeView_FindDocId(t, root, "id-none"), L""},
        {"file name", TreeView_FindFileName(t, root, "first.pdf"), Lre(L"first.pdf")},
        {"file name, other case", TreeView_FindFileName(t, root, "FIRST.PDF"), L""},
        {"file name, decomposed (и + breve)",
         TreeView_FindFileName(t, root, "\u0441\u043f\u0440\u0430\u0432\u043a\u0430 \u0438\u0306.pdf"),
         Lre(L"\u0441\u043f\u0440\u0430\u0432\u043a\u0430 \u0439.pdf")},
    };
    for (const Case& c : cases) {
        if (c.label.empty()) {
            EXPECT_EQ(c.found, nullptr) << c.what << " found " << WideToUtf8(LabelOf(c.found));
        } else {
            EXPECT_EQ(LabelOf(c.found), c.label) << c.what;
        }
    }

    // The item itself is never a match, only items below it.
    HTREEITEM letterItem = TreeView_FindCode(t, root, 1001);
    EXPECT_EQ(TreeView_FindLabel(t, letterItem, L"1.0 Сопроводительное письмо"), nullptr);
    EXPECT_EQ(LabelOf(TreeView_FindLabel(t, letterItem, L"second.docx")), Lre(L"second.docx"));
    // A search below an item stays below it: section 01002 is a sibling of 01001.
    EXPECT_EQ(TreeView_FindCode(t, letterItem, 1002), nullptr);
}

TEST_F(SearchTest, ReadsOfItemsAndHandlesThatAreGone)
{
    TreeViewOps* t = view.get();
    HTREEITEM root = t->GetRoot();
    EXPECT_EQ(TreeView_GetNode(t, root), _ProjectXML.FirstChildElement());
    EXPECT_EQ(TreeView_GetCode(t, TreeView_FindCode(t, root, 1001)), 1001);
    EXPECT_EQ(TreeView_GetCode(t, TreeView_FindLabel(t, root, L"1 административная информация")), -1);
    EXPECT_EQ(TreeView_GetCode(t, TreeView_FindCode(t, root, -9003)), -9003);

    // A handle of a deleted item is refused, not followed.
    HTREEITEM gone = TreeView_FindCode(t, root, 25001);
    ASSERT_NE(gone, nullptr);
    t->DeleteItem(gone);
    EXPECT_EQ(TreeView_GetNode(t, gone), nullptr);
    EXPECT_NE(NewLog().find("CANNOT GET Node!\n"), std::string::npos);
    EXPECT_EQ(TreeView_GetCode(t, gone), 0);
    EXPECT_EQ(t->GetChild(gone), nullptr);
    EXPECT_EQ(t->GetParent(gone), nullptr);
}

// A slot freed by a delete is reused by the next insert; the old handle must reach nothing.
TEST_F(TreeFixture, StaleHandleAfterDeleteAndInsertReadsNothing)
{
    QtTreeView& v = *view;
    HTREEITEM top = v.InsertItem(nullptr, false, L"top", IMG_FOLDER, nullptr);
    HTREEITEM gone = v.InsertItem(top, false, L"gone", IMG_PDF, nullptr);
    v.DeleteItem(gone);
    HTREEITEM fresh = v.InsertItem(top, false, L"fresh", IMG_WORD, nullptr);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(fresh, gone);

    TreeViewOps::ItemInfo info;
    EXPECT_FALSE(v.GetItem(gone, info));
    EXPECT_EQ(v.GetParent(gone), nullptr);
    EXPECT_EQ(v.GetNextSibling(gone), nullptr);
    EXPECT_EQ(v.ToQt(gone), nullptr);
    v.SetItemImage(gone, IMG_VERIFIED, nullptr);
    v.SetItemText(gone, L"changed");
    v.DeleteItem(gone);

    ASSERT_TRUE(v.GetItem(fresh, info));
    EXPECT_EQ(info.label, L"fresh");
    EXPECT_EQ(info.image, IMG_WORD);
    EXPECT_EQ(v.GetChild(top), fresh);
    EXPECT_EQ(Rows(), (std::vector<TreeRow>{{0, L"top", IMG_FOLDER}, {1, L"fresh", IMG_WORD}}));
    EXPECT_EQ(QtTreeView::FromQt(Q(fresh)), fresh);
}

// A job works on the view's own items without the window thread: it reads back at once what it
// wrote, and the widget shows it after the window thread has caught up.
TEST_F(TreeFixture, JobReadsWhatItWroteAndTheWidgetCatchesUp)
{
    QtTreeView& v = *view;
    constexpr int kItems = 2000;
    std::vector<HTREEITEM> written;
    bool readBack = true;
    std::thread job([&] {
        HTREEITEM top = v.InsertItem(nullptr, false, L"top", IMG_FOLDER, nullptr);
        for (int i = 0; i < kItems; ++i) {
            written.push_back(v.InsertItem(top, i % 2 == 0, std::to_wstring(i), IMG_PDF, nullptr));
            v.Expand(top, true);
        }
        v.SetItemImage(written[5], IMG_VERIFIED, nullptr);
        v.DeleteItem(written[7]);
        // Every read of the job sees its own writes, in constant time per step.
        int seen = 0;
        for (HTREEITEM c = v.GetChild(top); c; c = v.GetNextSibling(c))
            ++seen;
        TreeViewOps::ItemInfo info;
        readBack = seen == kItems - 1 && v.GetItem(written[5], info) && info.image == IMG_VERIFIED &&
                   !v.GetItem(written[7], info) && v.GetChild(top) == written[kItems - 2];
    });
    job.join();   // nothing here pumps events: the job never needed the window thread
    EXPECT_TRUE(readBack);
    EXPECT_GT(v.PendingChanges(), 0u);

    const std::vector<TreeRow> rows = Rows();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kItems));
    EXPECT_EQ(rows[1].label, std::to_wstring(kItems - 2));   // the last one put at the front
    EXPECT_EQ(rows.back().label, std::to_wstring(kItems - 1));
    EXPECT_TRUE(Q(v.GetRoot())->isExpanded());
    EXPECT_EQ(Image(Q(written[5])), IMG_VERIFIED);
    EXPECT_EQ(v.PendingChanges(), 0u);
}

// A job's flushes show its items at once but leave the column's width until they pause: it is
// fitted once for the burst, and then fits the longest name. A change made on the window thread
// is fitted with its flush.
TEST_F(TreeFixture, ColumnFittedOnceWhenTheJobsFlushesPause)
{
    QTreeWidget* tree = W();
    tree->resize(300, 200);
    tree->show();
    const HTREEITEM top = view->InsertItem(nullptr, false, L"Модуль 1", IMG_FOLDER, nullptr);
    view->Flush();
    const int fits = view->ColumnFits();
    const int narrow = tree->columnWidth(0);

    const auto addFromJob = [&](int from, int count) {
        std::thread job([&] {
            for (int i = from; i < from + count; ++i)
                view->InsertItem(top, false,
                                 L"Отчёт о доклиническом исследовании " + std::to_wstring(i) +
                                     std::wstring(static_cast<std::size_t>(i), L'я') + L".pdf",
                                 IMG_PDF, nullptr);
            view->Expand(top, true);
        });
        job.join();
        // Shown by the view's own timer, as the program's loop brings it.
        EXPECT_TRUE(PumpUntil([&] { return view->PendingChanges() == 0; }));
    };
    // The view fits 150 ms after a job's last flush. A machine that stalls the test longer than
    // that between the two bursts has rightly seen them pause, and may fit after each.
    constexpr qint64 kSettleMs = 150;
    QElapsedTimer bursts;
    bursts.start();
    addFromJob(0, 20);
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 20);
    if (bursts.elapsed() < kSettleMs)
        EXPECT_EQ(view->ColumnFits(), fits);   // the burst goes on: not yet
    addFromJob(20, 20);
    const bool oneBurst = bursts.elapsed() < kSettleMs;
    ASSERT_TRUE(PumpUntil([&] { return view->ColumnFits() > fits && tree->columnWidth(0) >= ColumnNeeded(tree); }));
    tree->scrollToItem(tree->topLevelItem(0)->child(39));
    if (oneBurst)
        EXPECT_EQ(view->ColumnFits(), fits + 1);
    EXPECT_LE(view->ColumnFits(), fits + 2);
    EXPECT_GT(tree->columnWidth(0), narrow);
    EXPECT_GE(tree->columnWidth(0), ColumnNeeded(tree));
    const int afterJob = view->ColumnFits();
    const std::filesystem::path dir = VELMORA_ARTIFACT_DIR;
    std::filesystem::create_directories(dir);
    // Scrolled to the column's right end: the longest name ends inside it.
    tree->horizontalScrollBar()->setValue(tree->horizontalScrollBar()->maximum());
    EXPECT_TRUE(tree->grab().save(QString::fromStdString((dir / "tree-column-after-job.png").string())));

    // The window thread's own change.
    view->InsertItem(top, false, L"Итоговый отчёт с самым длинным названием из всех документов раздела.pdf", IMG_PDF,
                     nullptr);
    view->Flush();
    EXPECT_EQ(view->ColumnFits(), afterJob + 1);
    EXPECT_GE(tree->columnWidth(0), ColumnNeeded(tree));
    // Below a collapsed item a new name takes no room: nothing to fit.
    view->Expand(top, false);
    view->Flush();
    const int collapsed = view->ColumnFits();
    view->InsertItem(top, false, std::wstring(300, L'ж'), IMG_PDF, nullptr);
    view->Flush();
    EXPECT_EQ(view->ColumnFits(), collapsed);
}

// After a job, the column fits every row that can be seen, however far down, and narrows again
// when the widest goes: 2,000 short names before a long section title leave it whole.
TEST_F(TreeFixture, ColumnFitsEveryShownRowAfterAJob)
{
    QTreeWidget* tree = W();
    tree->resize(300, 200);
    tree->show();
    const std::wstring longTitle =
        L"3.2.P.5.4 Анализ серий: результаты испытаний трёх промышленных серий лекарственного препарата";
    HTREEITEM longSection = nullptr;
    const int before = view->ColumnFits();
    std::thread job([&] {
        const HTREEITEM top = view->InsertItem(nullptr, false, L"Модуль 3", IMG_FOLDER, nullptr);
        const HTREEITEM section = view->InsertItem(top, false, L"3.2.P.1 Описание", IMG_FOLDER, nullptr);
        for (int i = 0; i < 2000; ++i)
            view->InsertItem(section, false, L"\u202a" + std::to_wstring(i) + L".pdf", IMG_PDF, nullptr);
        longSection = view->InsertItem(top, false, longTitle, IMG_FOLDER, nullptr);
        view->Expand(section, true);
        view->Expand(top, true);
    });
    job.join();
    ASSERT_TRUE(PumpUntil([&] { return view->PendingChanges() == 0 && view->ColumnFits() > before; }));
    QTreeWidgetItem* longItem = Q(longSection);
    ASSERT_NE(longItem, nullptr);
    const int needed = ColumnNeeded(tree);
    EXPECT_GE(tree->columnWidth(0), needed);
    // Every width the fit kept on a row is the style's for that row.
    int kept = 0, wrong = 0;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        const QVariant width = (*it)->data(0, QtTreeView::WidthRole);
        kept += width.isValid() ? 1 : 0;
        wrong += width.isValid() && width.toInt() != tree->sizeHintForIndex(tree->indexFromItem(*it)).width();
    }
    EXPECT_GT(kept, 0);
    EXPECT_EQ(wrong, 0);
    // The long title ends inside the column: nothing of it is cut.
    const QRect rect = tree->visualItemRect(longItem);
    EXPECT_GE(tree->columnWidth(0), rect.left() + tree->horizontalScrollBar()->value() +
                                        tree->sizeHintForIndex(tree->indexFromItem(longItem)).width());
    tree->scrollToItem(longItem);
    tree->horizontalScrollBar()->setValue(tree->horizontalScrollBar()->maximum());
    const std::filesystem::path dir = VELMORA_ARTIFACT_DIR;
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(tree->grab().save(QString::fromStdString((dir / "tree-column-after-2000-short-names.png").string())));

    // The next job takes the long title away: the column narrows to what is left.
    const int wide = tree->columnWidth(0);
    const int fits = view->ColumnFits();
    std::thread second([&] { view->DeleteItem(longSection); });
    second.join();
    ASSERT_TRUE(PumpUntil([&] { return view->PendingChanges() == 0 && view->ColumnFits() > fits; }));
    EXPECT_LT(tree->columnWidth(0), wide);
    EXPECT_EQ(tree->columnWidth(0), ColumnNeeded(tree));
}

// A fit lays out only the labels that could be wider than the widest it found; whatever the
// widest label is made of, the column fits it exactly, among many rows that look wider than they
// are (narrow letters) and beside rows as wide as it but for a pixel.
TEST_F(TreeFixture, ColumnFitsTheWidestLabelWhateverItIsMadeOf)
{
    QTreeWidget* tree = W();
    tree->resize(300, 200);
    tree->show();
    const struct {
        const char* name;
        std::wstring widest;
    } cases[] = {
        {"pairs set closer", L"AVAVAVAVAVAV Ty To Yo We Wa LT.pdf"},
        {"narrow letters", L"iiiiiiiiiiiiiiiiiiiiiiiiiiiiiii.llllllllllll.pdf"},
        {"wide letters", L"ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ.pdf"},
        {"direction marks inside", L"AV\u202eAVAV\u202cTo\u2067Ty\u2069 Wa.pdf"},
        {"ligatures", L"office fifty affluent ffl ffi fi fl.pdf"},
        {"another script", L"שלום עולם מסמך ראשון.pdf"},
        {"another font's letters", L"说明书说明书说明书说明书.pdf"},
        {"combining marks", L"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301.pdf"},
        {"a tab and a line break", L"a\tb\tc\td short\nand the second line is the longer one.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view->DeleteAllItems();
        const HTREEITEM top = view->InsertItem(nullptr, false, L"Модуль 3", IMG_FOLDER, nullptr);
        const HTREEITEM section = view->InsertItem(top, false, L"3.2.P.1", IMG_FOLDER, nullptr);
        const std::wstring label = L"\u202a" + c.widest;
        view->InsertItem(section, false, label, IMG_PDF, nullptr);
        view->Expand(section, true);
        view->Expand(top, true);
        view->Flush();
        const int alone = tree->columnWidth(0);
        ASSERT_EQ(alone, ColumnNeeded(tree));
        // Rows of narrow letters a little narrower than it, a level up, and the same label cut
        // short by a letter beside it.
        view->DeleteAllItems();
        const HTREEITEM top2 = view->InsertItem(nullptr, false, L"Модуль 3", IMG_FOLDER, nullptr);
        const HTREEITEM section2 = view->InsertItem(top2, false, L"3.2.P.1", IMG_FOLDER, nullptr);
        const QFontMetrics metrics(tree->font());
        std::wstring narrow = L"\u202a";
        while (metrics.horizontalAdvance(QString::fromStdWString(narrow + L"ii")) + 2 * tree->indentation() + 60 <
               alone)
            narrow += L"i";
        for (int i = 0; i < 300; ++i)
            view->InsertItem(top2, false, narrow + (i % 2 ? L"l" : L"."), IMG_PDF, nullptr);
        view->InsertItem(section2, false, label.substr(0, label.size() - 1), IMG_PDF, nullptr);
        view->InsertItem(section2, false, label, IMG_PDF, nullptr);
        view->Expand(section2, true);
        view->Expand(top2, true);
        view->Flush();
        EXPECT_EQ(tree->columnWidth(0), ColumnNeeded(tree));
        EXPECT_EQ(tree->columnWidth(0), alone);
    }
}

// An add looks only at the rows it adds beside the last width; whatever else changed since the
// last fit still counts: a row the user brought into view, a rename that narrows, a row that goes.
TEST_F(TreeFixture, ColumnAfterAnAddFitsEveryShownRow)
{
    QTreeWidget* tree = W();
    tree->resize(300, 200);
    tree->show();
    const HTREEITEM closed = view->InsertItem(nullptr, false, L"Модуль 2", IMG_FOLDER, nullptr);
    const HTREEITEM hiddenLong = view->InsertItem(
        closed, false, L"2.7.4 Краткое изложение клинических данных по безопасности препарата.pdf", IMG_PDF, nullptr);
    const HTREEITEM open = view->InsertItem(nullptr, false, L"Модуль 1", IMG_FOLDER, nullptr);
    view->InsertItem(open, false, L"1.0 Письмо.pdf", IMG_PDF, nullptr);
    view->Expand(open, true);
    view->Flush();
    const int first = tree->columnWidth(0);
    EXPECT_EQ(first, ColumnNeeded(tree));
    const auto addShort = [&](int n) {
        view->InsertItem(open, false, L"1." + std::to_wstring(n) + L".pdf", IMG_PDF, nullptr);
        view->Flush();
    };
    const std::wstring shortName = L"2.7.4.pdf";
    const std::vector<std::pair<const char*, std::function<void()>>> steps{
        {"a short add", [] {}},
        // As a click on the item's arrow does.
        {"the user opened a section", [&] { tree->expandItem(Q(closed)); }},
        {"the widest row was renamed shorter", [&] { view->SetItemImage(hiddenLong, IMG_PDF, &shortName); }},
        {"the user closed a section", [&] { tree->collapseItem(Q(closed)); }},
        {"a row went", [&] { view->DeleteItem(view->GetChild(open)); }},
    };
    int n = 1;
    for (const auto& [what, change] : steps) {
        SCOPED_TRACE(what);
        change();
        view->Flush();
        addShort(++n);
        EXPECT_EQ(tree->columnWidth(0), ColumnNeeded(tree));
    }
}

// An add judges most short names without laying them out; a name that may come near the widest
// row, by its letters, its length or its depth, is measured, so the column still fits it exactly.
TEST_F(TreeFixture, ColumnAfterAnAddFitsNamesNearTheWidest)
{
    QTreeWidget* tree = W();
    tree->resize(300, 200);
    tree->show();
    const std::wstring widest = L"\x202A"
                                L"Отчёт о валидации аналитической методики.pdf";
    const std::size_t letters = widest.size() - 1;
    const std::vector<std::pair<const char*, std::wstring>> names{
        {"the same name and one letter more", widest + L"x"},
        {"as many wide Latin letters", std::wstring(letters, L'W')},
        {"as many wide Cyrillic letters", std::wstring(letters, L'Щ')},
        {"capitals", L"\x202A"
                     L"ОТЧЁТ О ВАЛИДАЦИИ АНАЛИТИЧЕСКОЙ МЕТОДИКИ.PDF"},
        {"kerned pairs",
         [&] {
             std::wstring pairs = L"\x202A";
             for (std::size_t i = 0; i < letters; ++i)
                 pairs += i % 2 ? L'V' : L'A';
             return pairs;
         }()},
        {"combining accents", L"\x202A" + std::wstring(letters, L'e') + L"\x0301\x0301\x0301\x0301"},
        {"another script", L"\x202A" + std::wstring(letters, L'\x05D0')},
        {"a tab and a line break", L"\x202A"
                                   L"Отчёт о валидации\tаналитической\nметодики и ещё.pdf"},
    };
    for (const auto& [what, name] : names) {
        SCOPED_TRACE(what);
        for (const bool deeper : {false, true}) {
            view->DeleteAllItems();
            const HTREEITEM top = view->InsertItem(nullptr, false, L"Модуль 3", IMG_FOLDER, nullptr);
            const HTREEITEM inner = view->InsertItem(top, false, L"3.2.S", IMG_FOLDER, nullptr);
            view->InsertItem(top, false, widest, IMG_PDF, nullptr);
            view->InsertItem(inner, false,
                             L"\x202A"
                             L"3.2.S.1.pdf",
                             IMG_PDF, nullptr);
            view->Expand(top, true);
            view->Expand(inner, true);
            view->Flush();
            ASSERT_EQ(tree->columnWidth(0), ColumnNeeded(tree));
            // Short names first, then the one near the widest, in one add as a multi-add makes.
            for (int i = 0; i < 5; ++i)
                view->InsertItem(deeper ? inner : top, false, L"\x202A" + std::to_wstring(i) + L".pdf", IMG_PDF,
                                 nullptr);
            view->InsertItem(deeper ? inner : top, false, name, IMG_PDF, nullptr);
            view->Flush();
            EXPECT_EQ(tree->columnWidth(0), ColumnNeeded(tree)) << (deeper ? "one level deeper" : "beside the widest");
        }
    }
}

// The check in the widget layer fires when a widget is reached off the window thread (in
// the other tests its handler fails the test, so every job above ran without touching one).
TEST_F(TreeFixture, WidgetReachedOffTheWindowThreadIsCaught)
{
    static std::atomic<int> fired{0};
    fired = 0;
    const WindowThreadViolationHandler previous = SetWindowThreadViolationHandler([](const char*) { ++fired; });
    view->InsertItem(nullptr, false, L"x", IMG_FOLDER, nullptr);
    std::thread offThread([&] { view->Flush(); });
    offThread.join();
    SetWindowThreadViolationHandler(previous);
    EXPECT_GE(fired.load(), 1);
    EXPECT_NE(NewLog().find("ERROR! widget touched off the window thread: QtTreeView::Flush\n"), std::string::npos);
}

// A view that throws while selecting the root: the flag that keeps the selection handler from
// opening the dossier properties must not stay set.
TEST_F(TreeFixture, RootSelectionFlagIsClearedWhenSelectingThrows)
{
    struct ThrowingSelect : QtTreeView {
        void Select(HTREEITEM) override { throw std::runtime_error("select failed"); }
    } throwing;
    RightTreeView = &throwing;
    ASSERT_EQ(_ProjectXML.Parse("<root><modul name='1'/></root>"), tinyxml2::XML_SUCCESS);
    EXPECT_THROW(rebuild_Tree(nullptr), std::runtime_error);
    RightTreeView = view.get();
    EXPECT_FALSE(_DONT_SELECT_ROOT_NOW);
    EXPECT_FALSE(_TreeRebuilding);
}

TEST_F(SearchTest, DeleteNodeRemovesElementItemAndRecordHandles)
{
    TreeViewOps* t = view.get();
    HTREEITEM branch = TreeView_FindCode(t, nullptr, -9003);
    HTREEITEM inside = TreeView_FindCode(t, branch, 12001);
    HTREEITEM other = TreeView_FindCode(t, nullptr, 9003);
    ASSERT_NE(inside, nullptr);
    _Substantion.resize(2);
    _Substantion[0].item2_3_S = other;
    _Substantion[0].item3_2_S = branch;
    _Substantion[1].item3_2_S = inside;
    const int before = ItemCount();
    const int itemsBelow = static_cast<int>(Rows(Q(branch)).size());

    TreeView_DeleteNode(t, branch);

    EXPECT_EQ(Find("code", "-09003"), nullptr);
    EXPECT_EQ(Find("code", "12001"), nullptr);
    EXPECT_EQ(TreeView_FindCode(t, nullptr, -9003), nullptr);
    EXPECT_EQ(ItemCount(), before - itemsBelow - 1);
    EXPECT_EQ(_Substantion[0].item3_2_S, nullptr);
    EXPECT_EQ(_Substantion[1].item3_2_S, nullptr);
    EXPECT_EQ(_Substantion[0].item2_3_S, other);   // not below the deleted item
}

// Deleting the selected item moves the selection when the widget catches up, after the element
// has gone from the model: a handler of that change reads nothing of the going item, neither
// through its handle nor through its data.
TEST_F(SearchTest, SelectionHandlerDuringDeletionReadsNothingOfTheGoingItem)
{
    TreeViewOps* t = view.get();
    HTREEITEM doomed = TreeView_FindDocId(t, nullptr, "id-first.pdf");
    ASSERT_NE(doomed, nullptr);
    t->Select(doomed);
    int changes = 0;
    std::vector<void*> read;
    QObject::connect(W(), &QTreeWidget::currentItemChanged, W(), [&](QTreeWidgetItem*, QTreeWidgetItem* previous) {
        ++changes;
        if (!previous)
            return;
        if (XMLElement* e = TreeView_GetNode(t, QtTreeView::FromQt(previous)))
            read.push_back(e);
        if (const auto data = previous->data(0, QtTreeView::DataRole).value<quintptr>())
            read.push_back(reinterpret_cast<void*>(data));
    });

    TreeView_DeleteNode(t, doomed);
    view->Flush();

    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(Find(kAttrDocId, "id-first.pdf"), nullptr);
    EXPECT_EQ(TreeView_FindDocId(t, nullptr, "id-first.pdf"), nullptr);
}

// The main window's tree widget can outlive the view object made on it; it must go on
// following its model (rows added and removed after the view object has gone).
TEST(QtTreeViewTest, WidgetThatOutlivesTheViewStillFollowsItsModel)
{
    QWidget window;
    QTreeWidget* widget = nullptr;
    {
        QtTreeView view(&window);
        widget = view.widget();
        view.InsertItem(nullptr, false, L"first", IMG_FOLDER, nullptr);
    }
    ASSERT_EQ(widget->parent(), &window);
    widget->resize(300, 200);
    window.show();
    QCoreApplication::processEvents();

    auto* added = new QTreeWidgetItem(QStringList{QStringLiteral("added")});
    widget->addTopLevelItem(added);
    QCoreApplication::processEvents();
    const QRect before = widget->visualItemRect(added);
    EXPECT_TRUE(before.isValid());

    delete widget->topLevelItem(0);
    QCoreApplication::processEvents();
    const QRect after = widget->visualItemRect(added);
    EXPECT_TRUE(after.isValid());
    EXPECT_LT(after.top(), before.top());   // moved up into the place of the removed row
}

TEST(TreeIconsTest, ThirtyOneDistinctPictures)
{
    std::set<std::vector<uchar>> seen;
    for (int i = 0; i < kTreeIconCount; ++i) {
        QImage image = DrawTreeIcon(i).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(kTreeIconSize, kTreeIconSize));
        std::vector<uchar> bytes(image.constBits(), image.constBits() + image.sizeInBytes());
        EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](uchar b) { return b != 0; })) << "icon " << i;
        EXPECT_TRUE(seen.insert(bytes).second) << "icon " << i << " repeats an earlier one";
    }
    // The icons the rows take, asked for out of order, are the pictures of their own index.
    for (int i : {7, 0, 30, 7, 15, 1}) {
        EXPECT_EQ(TreeIcon(i).pixmap(kTreeIconSize).toImage(), QPixmap::fromImage(DrawTreeIcon(i)).toImage())
            << "icon " << i;
    }
    EXPECT_TRUE(TreeIcon(kTreeIconCount).isNull());
    EXPECT_TRUE(TreeIcon(-1).isNull());
}

// ---- Rebuild as a background job ----

TEST_F(TreeFixture, RebuildAsJobShowsProgressAndGivesControlsBack)
{
    ASSERT_TRUE(CreateNewProject());
    W()->clear();   // the job must bring the items back
    services.calls.clear();
    services.enableCalls.clear();
    services.maxProgressPos = 0;

    RebuildTreeAsync();
    ASSERT_TRUE(PumpUntil([] { return !_background_thread_active; }));

    EXPECT_EQ(ItemCount(), 370);
    EXPECT_FALSE(_TreeRebuilding);
    std::lock_guard lock(services.mutex);
    EXPECT_GT(services.maxProgressPos, 0);
    EXPECT_EQ(services.progressMax, 100);
    EXPECT_EQ(services.progressPos, 0);
    EXPECT_FALSE(services.progressVisible);
    EXPECT_EQ(services.status[SB_PART_OPERATION], L"");
    ASSERT_FALSE(services.enableCalls.empty());
    EXPECT_FALSE(services.enableCalls.front());
    EXPECT_TRUE(services.enableCalls.back());
    EXPECT_NE(std::find(services.calls.begin(), services.calls.end(), L"status 5 Перестройка каталога..."),
              services.calls.end());
    EXPECT_NE(std::find(services.calls.begin(), services.calls.end(), L"progress shown"), services.calls.end());
}

TEST_F(TreeFixture, RebuildOfAnEmptyModelLeavesAnEmptyTree)
{
    ASSERT_TRUE(CreateNewProject());
    _ProjectXML.Clear();
    RebuildTreeAsync();
    ASSERT_TRUE(PumpUntil([] { return !_background_thread_active; }));

    EXPECT_EQ(W()->topLevelItemCount(), 0);
    EXPECT_FALSE(_TreeRebuilding);
    EXPECT_NE(NewLog().find("rebuild_Tree, rootNode = NULL\n"), std::string::npos);
    std::lock_guard lock(services.mutex);
    ASSERT_FALSE(services.enableCalls.empty());
    EXPECT_TRUE(services.enableCalls.back());
}

// A rebuild binds the records to their branches again and never leaves an old handle behind,
// also when the filter hides a branch.
TEST_F(TreeFixture, RebuildRebindsRecordsAndDropsHiddenBranches)
{
    ASSERT_TRUE(CreateNewProject());
    _Substantion.resize(1);
    _Substantion[0].rec.Number = 1;
    _Solvent.resize(1);
    _Solvent[0].rec.Number = 1;
    HTREEITEM stale = view->GetRoot();
    _Substantion[0].item2_3_S = stale;
    _Solvent[0].item3_2_S = stale;

    _FilterItems = 2;   // nothing has documents: every branch is hidden
    rebuild_Tree(nullptr);
    EXPECT_EQ(_Substantion[0].item2_3_S, nullptr);
    EXPECT_EQ(_Substantion[0].item3_2_S, nullptr);
    EXPECT_EQ(_Solvent[0].item2_3_S, nullptr);
    EXPECT_EQ(_Solvent[0].item3_2_S, nullptr);
    EXPECT_NE(NewLog().find("ERROR! rebuild_Tree"), std::string::npos);

    _FilterItems = 0;
    rebuild_Tree(nullptr);
    auto label = [&](HTREEITEM item) { return item ? Q(item)->text(0).toStdWString() : L"(none)"; };
    EXPECT_EQ(label(_Substantion[0].item2_3_S), Lre(L"2.3.S общее описание активной фармацевтической субстанции"));
    EXPECT_EQ(label(_Substantion[0].item3_2_S), Lre(L"3.2.S активная фармацевтическая субстанция (АФС)"));
    EXPECT_EQ(label(_Solvent[0].item2_3_S), Lre(L"2.3.P общее описание лекарственного препарата"));
    EXPECT_EQ(label(_Solvent[0].item3_2_S), Lre(L"3.2.P лекарственный препарат"));

    ClearDossierTree();
    EXPECT_EQ(W()->topLevelItemCount(), 0);
    EXPECT_EQ(_Substantion[0].item2_3_S, nullptr);
    EXPECT_EQ(_Solvent[0].item3_2_S, nullptr);
}

}   // namespace
