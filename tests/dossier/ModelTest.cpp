// The dossier model: building a new model, accessors, fill state and filter,
// numbering and the small helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectState.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/TempFolder.h"
#include "resources/EmbeddedResources.h"
#include "support/MemoryTreeView.h"
#include "support/RecordingServices.h"
#include "windowservices/BackgroundJobs.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Fixture for every model test; the tests write into the shared globals _break_background_thread,
// _FilterItems and _ProjectXML, so each test starts from a cleared state, and the fixture tracks
// how far into the log earlier output reaches.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Any of these left over from an earlier test would change results here: a set cancel flag
        // makes SetLineNumbers return 0, and a non-zero filter hides elements in checkFilter.
        _break_background_thread = false;
        _FilterItems = 0;
        _ProjectXML.Clear();
        logPath_ = WideToUtf8(GetTempFolder()) + "Velmora_Log.txt";
        TraceText("");   // the log exists from here on
        // Recording the log's current size as the mark makes TakeLog return only what this test
        // writes, not output left by earlier tests in the same file.
        logMark_ = ReadLog().size();
    }
    // Clearing again on the way out keeps a failed test's cancel flag, filter or model from
    // reaching the next test.
    void TearDown() override
    {
        _break_background_thread = false;
        _FilterItems = 0;
        _ProjectXML.Clear();
    }

    std::string ReadLog() const
    {
        // Binary mode keeps the byte count equal to the file size, so comparing it with logMark_
        // is not thrown off by newline translation.
        std::ifstream in(std::filesystem::path(logPath_), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // What the log got since the last call (or since the test began).
    std::string TakeLog()
    {
        const std::string all = ReadLog();
        // If the log got shorter than the mark, the whole content counts as new; calling substr
        // with a start past the end would throw out_of_range.
        const std::string fresh = all.size() >= logMark_ ? all.substr(logMark_) : all;
        logMark_ = all.size();
        return fresh;
    }

    // Parses text into doc; fails the test when it does not parse.
    static void Load(XMLDocument& doc, const char* xml)
    {
        // A fatal assertion here leaves only Load, not the calling test, so the caller carries on
        // with a document that may be empty.
        ASSERT_EQ(doc.Parse(xml), tinyxml2::XML_SUCCESS) << doc.ErrorStr();
    }

    // First element (pre-order) whose "id" attribute equals id.
    static XMLElement* ById(XMLDocument& doc, const char* id)
    {
        // Walks with an explicit stack in pre-order: the sibling is pushed before the first child,
        // so the child is popped first. For root with children A and B, the visit order is root,
        // A, A's subtree, then B.
        std::vector<XMLElement*> stack;
        if (XMLElement* e = doc.FirstChildElement())
            stack.push_back(e);
        while (!stack.empty()) {
            XMLElement* e = stack.back();
            stack.pop_back();
            // This overload returns non-null only when the attribute exists and its value equals
            // id.
            if (e->Attribute("id", id))
                return e;
            if (XMLElement* s = e->NextSiblingElement())
                stack.push_back(s);
            if (XMLElement* c = e->FirstChildElement())
                stack.push_back(c);
        }
        return nullptr;
    }

    // Built in SetUp; ReadLog reads this file.
    std::string logPath_;
    // Byte offset in the log up to which output has already been taken.
    std::size_t logMark_ = 0;
};

// ---- A new project's model --------------------------------------------------

TEST_F(ModelTest, CreateNewProjectBuildsAndNumbersTheTemplate)
{
    // services records every status and progress call the model makes while it is in scope.
    RecordingServices services;
    // A non-zero count shows that CreateNewProject resets the file count to 0.
    _NFiles = 12;
    // Zeroed first so the 370 checked below comes from this run alone.
    _NodeCount = 0;

    ASSERT_TRUE(CreateNewProject());

    // 370 elements are numbered, from root (1) to the last section (370). The progress range
    // equals that count, and the bar ends hidden at position 0.
    EXPECT_EQ(_NodeCount, 370);
    EXPECT_EQ(_NFiles, 0);
    EXPECT_EQ(services.status[SB_PART_FILES], L"0");
    EXPECT_EQ(services.status[SB_PART_OPERATION], L"Создание нового проекта...");
    EXPECT_EQ(services.progressMax, 370);
    EXPECT_EQ(services.progressPos, 0);
    EXPECT_FALSE(services.progressVisible);

    const tinyxml2::XMLDeclaration* decl =
        _ProjectXML.FirstChild() ? _ProjectXML.FirstChild()->ToDeclaration() : nullptr;
    ASSERT_NE(decl, nullptr);
    // The declaration is compared word for word with the template's own text.
    EXPECT_STREQ(decl->Value(), "version = '1.0' enconding = 'utf-8'");

    XMLElement* root = _ProjectXML.FirstChildElement();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Name(), "root");
    EXPECT_STREQ(root->Attribute("line_number"), "1");

    // The numbers follow document order; line_number comes after the template's attributes.
    const XMLElement* first = root->FirstChildElement();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->Attribute("line_number"), "2");
    const XMLElement* firstItem = first->FirstChildElement();
    ASSERT_NE(firstItem, nullptr);
    EXPECT_STREQ(firstItem->Attribute("code"), "01001");
    EXPECT_STREQ(firstItem->Attribute("line_number"), "3");
    // line_number must be the third attribute: it is added after the template's "code" and "name"
    // and does not replace either of them.
    const tinyxml2::XMLAttribute* a = firstItem->FirstAttribute();
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->Name(), "code");
    ASSERT_NE(a->Next(), nullptr);
    EXPECT_STREQ(a->Next()->Name(), "name");
    ASSERT_NE(a->Next()->Next(), nullptr);
    EXPECT_STREQ(a->Next()->Next()->Name(), "line_number");

    // The last section of the last module carries the highest number, which equals _NodeCount.
    // This shows the numbering reached the end of the template.
    const XMLElement* lastTop = root->LastChildElement();
    ASSERT_NE(lastTop, nullptr);
    const XMLElement* last = lastTop->LastChildElement();
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->Attribute("code"), "25008");
    EXPECT_STREQ(last->Attribute("line_number"), "370");

    // A new model holds no documents.
    EXPECT_EQ(CountProjectFiles(), 0);
}

// Printing the model twice and comparing the text shows that creation depends only on the
// template. The Clear between runs matches what the fixture does between tests.
TEST_F(ModelTest, CreateNewProjectTwiceGivesTheSameModel)
{
    ASSERT_TRUE(CreateNewProject());
    tinyxml2::XMLPrinter first;
    _ProjectXML.Print(&first);
    const std::string once = first.CStr();

    _ProjectXML.Clear();
    ASSERT_TRUE(CreateNewProject());
    tinyxml2::XMLPrinter second;
    _ProjectXML.Print(&second);
    EXPECT_EQ(once, second.CStr());
}

// The file count is reset and shown before the template is parsed; the progress range
// is the count of the numbering that precedes it.
TEST_F(ModelTest, CreateNewProjectOrderOfWindowCalls)
{
    // The calls are compared in order: first the file count, then the operation text, and last the
    // progress bar being hidden.
    RecordingServices services;
    _NFiles = 5;
    ASSERT_TRUE(CreateNewProject());
    EXPECT_EQ(services.calls,
              (std::vector<std::wstring>{L"status 1 0", L"status 5 Создание нового проекта...", L"progress hidden"}));
    EXPECT_EQ(services.progressMax, 370);
}

// The template's close tag does not match its open modul, so parsing fails. The view already holds
// one item, "earlier", which must survive untouched.
TEST_F(ModelTest, TemplateThatDoesNotParseLeavesTheTreeAsItWas)
{
    RecordingServices services;
    MemoryTreeView view;
    // RightTreeView is cleared before any assertion, so a failed assertion cannot leave the global
    // pointing at this local view.
    RightTreeView = &view;
    view.InsertItem(nullptr, false, L"earlier", 0, nullptr);
    _NFiles = 5;
    _NodeCount = 99;

    EXPECT_FALSE(
        CreateNewProjectFromTemplate("<?version = '1.0' enconding = 'utf-8'?>\r\n<root><modul name='x'></root>"));
    RightTreeView = nullptr;

    EXPECT_EQ(_NFiles, 0);
    // The file count reset is the only window call; the operation status and the progress updates
    // never happen.
    EXPECT_EQ(services.calls, std::vector<std::wstring>{L"status 1 0"});
    // _NodeCount keeps its earlier 99, because numbering never ran.
    EXPECT_EQ(_NodeCount, 99);
    HTREEITEM top = view.GetRoot();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(view.GetNextSibling(top), nullptr);
    TreeViewOps::ItemInfo info;
    ASSERT_TRUE(view.GetItem(top, info));
    EXPECT_EQ(info.label, L"earlier");
    EXPECT_EQ(view.GetChild(top), nullptr);
    const std::string log = TakeLog();
    EXPECT_EQ(log.rfind("ERROR! ", 0), 0u) << log;
    // The parse error is read from _ProjectXML, the document the template was parsed into, and it
    // must appear in the log line.
    EXPECT_NE(log.find(_ProjectXML.ErrorStr()), std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
}

// An empty template is rejected before any window call, so the file count stays at 5 and only the
// one log line is written.
TEST_F(ModelTest, MissingTemplateChangesNothing)
{
    RecordingServices services;
    _NFiles = 5;
    EXPECT_FALSE(CreateNewProjectFromTemplate({}));
    EXPECT_TRUE(services.calls.empty());
    EXPECT_EQ(_NFiles, 5);
    EXPECT_EQ(TakeLog(), "CANNOT FIND XML IN RESOURCE!\n");
}

// ---- Accessors ----------------------------------------------------------------

constexpr const char* kAccessorXml = "<root>"
                                     "<modul id='plain' name='branch'>"
                                     "<Item id='s1' code='01001' name='1.0 письмо'></Item>"
                                     "<Item id='neg' code='-09003' name='x'></Item>"
                                     "<Item id='bad' code='abc' name='y'></Item>"
                                     "<Item id='huge' code='99999999999' name='z'></Item>"
                                     "</modul>"
                                     "<modul id='coded' name='2.3 общее резюме по качеству' code='09002' verified='1'/>"
                                     "<Item id='nameless' code='1' verified='0'/>"
                                     "<_Document id='doc' code='1001' FilePath='a/b.pdf' verified='x'/>"
                                     "</root>";

// getItemCode turns the "code" attribute into a number. Leading zeros are dropped ("01001" gives
// 1001), and a missing attribute or a null node gives -1. Text that is not a number gives 0, not
// -1, and a value too large to fit becomes INT_MAX.
TEST_F(ModelTest, GetItemCode)
{
    XMLDocument doc;
    Load(doc, kAccessorXml);
    struct Case {
        const char* id;   // nullptr: a null node
        int expected;
    };
    const Case cases[] = {
        {"s1", 1001},  {"neg", -9003}, {"coded", 9002},   {"plain", -1},
        {"doc", 1001}, {"bad", 0},     {"huge", INT_MAX}, {nullptr, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getItemCode(c.id ? ById(doc, c.id) : nullptr), c.expected) << (c.id ? c.id : "NULL");

    // Nodes that are not elements.
    EXPECT_EQ(getItemCode(&doc), -1);
    XMLDocument text;
    Load(text, "<Item code='5'>text</Item>");
    EXPECT_EQ(getItemCode(text.FirstChildElement()->FirstChild()), -1);
}

// getVerified returns -1 when the attribute is absent and the number otherwise. So "1" gives 1,
// while "0" and the non-number "x" both give 0. getNodeName returns null when there is no "name",
// even on a section.
TEST_F(ModelTest, ElementTypeNameAttributeAndVerified)
{
    XMLDocument doc;
    Load(doc, kAccessorXml);
    struct Case {
        const char* id;
        const char* type;
        const char* name;
        int verified;
    };
    const Case cases[] = {
        {"plain", "modul", "branch", -1}, {"coded", "modul", "2.3 общее резюме по качеству", 1},
        {"s1", "Item", "1.0 письмо", -1}, {"nameless", "Item", nullptr, 0},
        {"doc", "_Document", nullptr, 0},
    };
    for (const Case& c : cases) {
        const XMLElement* e = ById(doc, c.id);
        ASSERT_NE(e, nullptr) << c.id;
        EXPECT_STREQ(getElemType(e), c.type) << c.id;
        EXPECT_STREQ(getNodeName(e), c.name) << c.id;
        EXPECT_EQ(getVerified(e), c.verified) << c.id;
    }
    EXPECT_EQ(getElemType(nullptr), nullptr);
    EXPECT_EQ(getElemType(&doc), nullptr);
    EXPECT_EQ(getNodeName(nullptr), nullptr);
    EXPECT_EQ(getVerified(nullptr), -1);
    EXPECT_EQ(getVerified(&doc), -1);

    const XMLElement* e = ById(doc, "coded");
    EXPECT_STREQ(getAttributeValue(e, "code"), "09002");
    // getAttributeValue matches names exactly, so "Code" does not find "code".
    EXPECT_EQ(getAttributeValue(e, "Code"), nullptr);   // names are case-sensitive
    EXPECT_EQ(getAttributeValue(e, "missing"), nullptr);
    EXPECT_EQ(getAttributeValue(e, nullptr), nullptr);
    EXPECT_EQ(getAttributeValue(nullptr, "code"), nullptr);
}

// getDocPath reads FilePath only from _Document elements. A section that carries FilePath still
// gets null, and an empty attribute comes back as "" rather than null.
TEST_F(ModelTest, GetDocPath)
{
    XMLDocument doc;
    Load(doc, "<root><Item id='sec' code='01001' name='s' FilePath='not/a/doc.pdf'>"
              "<_Document id='d' code='1001' FilePath='docs/файл.pdf'/>"
              "<_Document id='nopath' code='1001'/>"
              "<_Document id='empty' code='1001' FilePath=''/>"
              "</Item></root>");
    EXPECT_EQ(getDocPath(ById(doc, "sec")), nullptr);
    EXPECT_STREQ(getDocPath(ById(doc, "d")), "docs/файл.pdf");
    EXPECT_EQ(getDocPath(ById(doc, "nopath")), nullptr);
    EXPECT_STREQ(getDocPath(ById(doc, "empty")), "");
    EXPECT_EQ(getDocPath(nullptr), nullptr);
    EXPECT_EQ(getDocPath(&doc), nullptr);
}

// getListDocuments looks only at direct children. The nested 'kept' under 'a' is not listed, a
// _Document without FilePath is skipped, and a modul is skipped even when it carries FilePath.
TEST_F(ModelTest, GetListDocuments)
{
    XMLDocument doc;
    Load(doc, "<root>"
              "<Item id='empty' code='01001' name='e'></Item>"
              "<Item id='full' code='01002' name='f'>"
              "<_Document id='a' code='1002' FilePath='a.pdf'>"
              "<_Document id='kept' code='1002' FilePath='old.pdf' OperationAtt='delete'/>"
              "</_Document>"
              "<_Document id='nopath' code='1002'/>"
              "<modul id='notdoc' name='n' FilePath='m.pdf'/>"
              "<_Document id='b' code='1002' FilePath='b.docx'/>"
              "</Item>"
              "</root>");

    EXPECT_TRUE(getListDocuments(ById(doc, "empty")).empty());
    EXPECT_TRUE(getListDocuments(nullptr).empty());
    XMLDocument text;
    Load(text, "<Item code='5'>text</Item>");
    EXPECT_TRUE(getListDocuments(text.FirstChildElement()->FirstChild()).empty());

    // The entries keep document order, and each pairs the path with its own element.
    const auto list = getListDocuments(ById(doc, "full"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, "a.pdf");
    EXPECT_EQ(list[0].second, ById(doc, "a"));
    EXPECT_EQ(list[1].first, "b.docx");
    EXPECT_EQ(list[1].second, ById(doc, "b"));
}

TEST_F(ModelTest, GetLineNumber)
{
    XMLDocument doc;
    Load(doc, "<root line_number='1'>\n"
              "  <modul id='numbered' name='m' line_number='42'>\n"
              "    <Item id='fresh' code='01001' name='i'/>\n"
              "  </modul>\n"
              "</root>");
    EXPECT_EQ(getLineNumber(nullptr), 0);
    EXPECT_EQ(getLineNumber(ById(doc, "numbered")), 42);
    EXPECT_EQ(getLineNumber(ById(doc, "fresh")), 3);   // where the parser met it
}

// What each accessor writes to the log, call by call.
TEST_F(ModelTest, AccessorLogLines)
{
    XMLDocument doc;
    Load(doc, "<root>"
              "<Item id='empty' code='01001' name='e'></Item>"
              "<Item id='textOnly' code='01002' name='t'>text</Item>"
              "<Item id='full' code='01003' name='f'>"
              "<_Document id='doc' code='1003' FilePath='a.pdf'/>"
              "<_Document id='nopath' code='1003'/>"
              "</Item>"
              "</root>");
    const tinyxml2::XMLNode* text = ById(doc, "textOnly")->FirstChild();
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(text->ToElement(), nullptr);
    // Throws away whatever loading the document logged, so the first case sees only its own
    // output.
    TakeLog();

    struct Case {
        const char* label;
        std::function<void()> call;
        const char* log;
    };
    // getDocPath logs its entry line on every call and treats a text node like null.
    // getListDocuments logs nothing for a section that has documents, and counts a section holding
    // only text as having no children.
    const Case cases[] = {
        {"path of nothing", [] { getDocPath(nullptr); }, "getDocPath>>>\ngetDocPath elem is NULL!\n"},
        {"path of a text", [&] { getDocPath(text); }, "getDocPath>>>\ngetDocPath elem is NULL!\n"},
        {"path of a section", [&] { getDocPath(ById(doc, "full")); },
         "getDocPath>>>\ngetDocPath element is not document\n"},
        {"path of a document", [&] { getDocPath(ById(doc, "doc")); }, "getDocPath>>>\n"},
        {"path missing", [&] { getDocPath(ById(doc, "nopath")); }, "getDocPath>>>\n"},
        {"list of nothing", [] { getListDocuments(nullptr); }, "getListDocuments, node is NULL!\n"},
        {"list of a text", [&] { getListDocuments(const_cast<tinyxml2::XMLNode*>(text)); },
         "getListDocuments cannot get element!\n"},
        {"list of an empty section", [&] { getListDocuments(ById(doc, "empty")); },
         "getListDocuments has not children\n"},
        {"list of a section with text only", [&] { getListDocuments(ById(doc, "textOnly")); },
         "getListDocuments has not children\n"},
        {"list of a full section", [&] { getListDocuments(ById(doc, "full")); }, ""},
        {"name of nothing", [] { getNodeName(nullptr); }, "getNodeName elem is NULL!\n"},
        {"name of a text", [&] { getNodeName(text); }, "getNodeName elem is NULL!\n"},
        {"name of a section", [&] { getNodeName(ById(doc, "full")); }, ""},
        {"quiet readers",
         [&] {
             getItemCode(nullptr);
             getVerified(text);
             getAttributeValue(nullptr, "x");
             getLineNumber(text);
             getElemType(text);
             getNodeFillState(nullptr);
         },
         ""},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_EQ(TakeLog(), c.log) << c.label;
    }
}

// ---- Fill state and filter ---------------------------------------------------

constexpr const char* kFillXml =
    "<root>"
    "<modul id='mixed' name='m'>"
    "  <Item id='empty' code='01001' name='e'></Item>"
    "  <Item id='one' code='01002' name='o'><_Document id='doc' code='1002' FilePath='a.pdf'/></Item>"
    "  <Item id='kept' code='01003' name='k'>"
    "    <_Document id='replacing' code='1003' FilePath='new.pdf'>"
    "      <_Document id='withdrawn' code='1003' FilePath='old.pdf' OperationAtt='delete'/>"
    "    </_Document>"
    "  </Item>"
    "</modul>"
    "<modul id='filled' name='f'>"
    "  <Item code='02001' name='a'><_Document code='2001' FilePath='x.pdf'/></Item>"
    "  <modul name='inner'>"
    "    <Item code='02002' name='b'><_Document code='2002' FilePath='y.pdf'/></Item>"
    "  </modul>"
    "</modul>"
    "<modul id='deepEmpty' name='d'>"
    "  <Item code='03001' name='a'><_Document code='3001' FilePath='x.pdf'/></Item>"
    "  <modul name='l1'><modul name='l2'><modul name='l3'>"
    "    <Item code='03002' name='b'><_Document code='3002' FilePath='y.pdf'/></Item>"
    "    <Item id='deepSection' code='03003' name='c'></Item>"
    "  </modul></modul></modul>"
    "</modul>"
    "<modul id='emptyBranch' name='nothing below'></modul>"
    "</root>";

// NodeFillState records whether the element is a document, whether an empty section or branch lies
// at or below it, and whether a document does. Filter 0 shows everything, filter 1 shows elements
// with hasEmpty, and filter 2 shows those with hasDocuments.
TEST_F(ModelTest, FillStateAndFilters)
{
    XMLDocument doc;
    Load(doc, kFillXml);
    struct Case {
        const char* id;
        NodeFillState state;
        bool shownAll, shownEmpty, shownFilled;
    };
    // A withdrawn document (OperationAtt='delete') still counts as a document. A _Document with a
    // child document ('replacing') is not itself isDocument. A modul with no children counts as
    // empty, like an empty section. An empty section four levels down still marks 'deepEmpty'.
    const Case cases[] = {
        {"empty", {false, true, false}, true, true, false},
        {"one", {false, false, true}, true, false, true},
        {"doc", {true, false, true}, true, false, true},
        {"kept", {false, false, true}, true, false, true},
        {"replacing", {false, false, true}, true, false, true},
        {"withdrawn", {true, false, true}, true, false, true},
        {"mixed", {false, true, true}, true, true, true},
        {"filled", {false, false, true}, true, false, true},
        {"deepEmpty", {false, true, true}, true, true, true},
        {"deepSection", {false, true, false}, true, true, false},
        {"emptyBranch", {false, true, false}, true, true, false},
    };
    for (const Case& c : cases) {
        const XMLElement* e = ById(doc, c.id);
        ASSERT_NE(e, nullptr) << c.id;
        const NodeFillState s = getNodeFillState(e);
        EXPECT_EQ(s.isDocument, c.state.isDocument) << c.id;
        EXPECT_EQ(s.hasEmpty, c.state.hasEmpty) << c.id;
        EXPECT_EQ(s.hasDocuments, c.state.hasDocuments) << c.id;

        const bool expectedShown[] = {c.shownAll, c.shownEmpty, c.shownFilled};
        for (int filter = 0; filter <= 2; ++filter) {
            _FilterItems = filter;
            bool hidden = false;
            // checkFilter reads the global _FilterItems and sets hidden when it rejects the
            // element. PassesFilter must reach the same answer from the state alone.
            const bool shown = checkFilter(e, hidden);
            EXPECT_EQ(shown, expectedShown[filter]) << c.id << " filter " << filter;
            EXPECT_EQ(hidden, !expectedShown[filter]) << c.id << " filter " << filter;
            EXPECT_EQ(PassesFilter(s, filter), expectedShown[filter]) << c.id << " filter " << filter;
        }
        // An unknown filter value lets everything through.
        _FilterItems = 7;
        bool hidden = false;
        EXPECT_TRUE(checkFilter(e, hidden)) << c.id;
        EXPECT_FALSE(hidden) << c.id;
    }

    // A passing element leaves an earlier hidden mark alone.
    _FilterItems = 2;
    bool hidden = true;
    EXPECT_TRUE(checkFilter(ById(doc, "doc"), hidden));
    EXPECT_TRUE(hidden);

    // A null node and a text node both give a state with all flags false.
    const NodeFillState none = getNodeFillState(nullptr);
    EXPECT_FALSE(none.isDocument || none.hasEmpty || none.hasDocuments);
    XMLDocument text;
    Load(text, "<Item code='5'>text</Item>");
    const NodeFillState ofText = getNodeFillState(text.FirstChildElement()->FirstChild());
    EXPECT_FALSE(ofText.isDocument || ofText.hasEmpty || ofText.hasDocuments);
}

// The fill state by its definition: every child merged in, no early stop.
NodeFillState FullScan(const tinyxml2::XMLNode* node)
{
    NodeFillState state;
    if (!node)
        return state;
    const XMLElement* first = node->FirstChildElement();
    if (!first) {
        const XMLElement* e = node->ToElement();
        if (e && std::strcmp(e->Name(), "_Document") == 0)
            state.isDocument = state.hasDocuments = true;
        else if (e)
            state.hasEmpty = true;
        return state;
    }
    for (const XMLElement* c = first; c; c = c->NextSiblingElement()) {
        if (std::strcmp(c->Name(), "_Document") == 0)
            state.hasDocuments = true;
        const NodeFillState child = FullScan(c);
        state.hasEmpty = state.hasEmpty || child.hasEmpty;
        state.hasDocuments = state.hasDocuments || child.hasDocuments;
    }
    return state;
}

// The scan that stops once both flags are known gives what a full scan gives, on the
// dossier template with documents spread differently over its five modules.
TEST_F(ModelTest, FillStateStoppingEarlyEqualsAFullScan)
{
    XMLDocument doc;
    const std::string_view xml = FindBinResource(IDR_DOSSIER_TEMPLATE);
    ASSERT_EQ(doc.Parse(xml.data(), xml.size()), tinyxml2::XML_SUCCESS);
    XMLElement* root = doc.FirstChildElement();
    ASSERT_NE(root, nullptr);

    std::vector<XMLElement*> sections;
    int module = 0;
    // module counts the top-level elements, so each one gets its own attach pattern from the
    // switch below.
    for (XMLElement* top = root->FirstChildElement(); top; top = top->NextSiblingElement(), ++module) {
        sections.clear();
        std::vector<XMLElement*> stack{top};
        while (!stack.empty()) {
            XMLElement* e = stack.back();
            stack.pop_back();
            if (std::strcmp(e->Name(), "Item") == 0)
                sections.push_back(e);
            // Children are pushed last to first, so they pop in document order and sections[]
            // follows the template's order.
            for (XMLElement* c = e->LastChildElement(); c; c = c->PreviousSiblingElement())
                stack.push_back(c);
        }
        for (std::size_t i = 0; i < sections.size(); ++i) {
            bool attach = false;
            switch (module) {
            case 0: attach = i % 2 == 0; break;                // every other section
            case 1: attach = true; break;                      // all, each keeping an earlier file
            case 2: attach = i + 1 < sections.size(); break;   // all but the last
            case 3: attach = false; break;                     // none
            // Every fifth section is skipped. With seven sections, only index 4 gets no document.
            default: attach = i % 5 != 4; break;
            }
            if (!attach)
                continue;
            XMLElement* d = sections[i]->InsertNewChildElement("_Document");
            d->SetAttribute("FilePath", "f.pdf");
            if (module == 1)
                d->InsertNewChildElement("_Document")->SetAttribute("OperationAtt", "delete");
        }
    }

    int elements = 0, both = 0, onlyEmpty = 0, onlyDocuments = 0;
    std::vector<const XMLElement*> stack{root};
    while (!stack.empty()) {
        const XMLElement* e = stack.back();
        stack.pop_back();
        ++elements;
        const NodeFillState expected = FullScan(e);
        const NodeFillState actual = getNodeFillState(e);
        // The element's line number is printed on failure, so the mismatching element can be found
        // in the template.
        ASSERT_EQ(actual.isDocument, expected.isDocument) << getLineNumber(e);
        ASSERT_EQ(actual.hasEmpty, expected.hasEmpty) << getLineNumber(e);
        ASSERT_EQ(actual.hasDocuments, expected.hasDocuments) << getLineNumber(e);
        both += expected.hasEmpty && expected.hasDocuments;
        onlyEmpty += expected.hasEmpty && !expected.hasDocuments;
        onlyDocuments += !expected.hasEmpty && expected.hasDocuments;
        for (const XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            stack.push_back(c);
    }
    // The template's 370 elements plus the inserted documents give more than 370.
    EXPECT_GT(elements, 370);
    // The model mixes all three kinds of branch, so the comparison means something.
    EXPECT_GT(both, 0);
    EXPECT_GT(onlyEmpty, 0);
    EXPECT_GT(onlyDocuments, 0);
}

// A model nested far deeper than any template must not exhaust the stack.
TEST_F(ModelTest, DeepModelIsWalkedWithoutRecursion)
{
    // 200000 nested moduls plus root and one document give 200002 elements. A walk that recursed
    // once per level would need that many stack frames.
    constexpr int kDepth = 200000;
    // The parser refuses such depth; branch copies made in memory have no such limit.
    XMLDocument& doc = _ProjectXML;
    XMLElement* parent = doc.NewElement("root");
    doc.InsertEndChild(parent);
    for (int i = 0; i < kDepth; ++i)
        parent = parent->InsertNewChildElement("modul");
    XMLElement* leaf = parent->InsertNewChildElement("_Document");
    leaf->SetAttribute("code", "1");
    leaf->SetAttribute("OperationAtt", "new");

    // Pre-order puts root at 1, the moduls at 2 through 200001, and the leaf last at 200002, which
    // is also the count returned.
    EXPECT_EQ(SetLineNumbers(doc), kDepth + 2);
    EXPECT_EQ(getLineNumber(leaf), kDepth + 2);
    const NodeFillState s = getNodeFillState(doc.FirstChildElement());
    EXPECT_TRUE(s.hasDocuments);
    // The only childless element is the document, so no empty branch is reported anywhere in the
    // chain.
    EXPECT_FALSE(s.hasEmpty);
    EXPECT_EQ(CountProjectFiles(), 1);
    // tinyxml2 frees nested children recursively; take the chain apart from the bottom.
    while (XMLElement* e = leaf->Parent() ? leaf->Parent()->ToElement() : nullptr) {
        // Each DeleteChild here frees one childless element. The loop ends when leaf's parent is
        // the document itself, and Clear then removes root.
        e->DeleteChild(leaf);
        leaf = e;
    }
    doc.Clear();
}

// ---- Numbering -----------------------------------------------------------------

TEST_F(ModelTest, SetLineNumbersPreOrderAndKeepsAttributePlace)
{
    XMLDocument doc;
    Load(doc, "<?version = '1.0' enconding = 'utf-8'?>"
              "<root>"
              "<modul id='a' line_number='999' name='m'>"
              "<Item id='b' code='01001' name='i'><_Document id='c' code='1001'/></Item>"
              "</modul>"
              "<modul id='d' name='n'/>"
              "</root>"
              "<!-- a comment is not numbered -->");
    // The stored 999 on 'a' is overwritten with 2, the place it reaches in pre-order.
    EXPECT_EQ(SetLineNumbers(doc), 5);
    const std::pair<const char*, const char*> expected[] = {{"a", "2"}, {"b", "3"}, {"c", "4"}, {"d", "5"}};
    for (const auto& [id, number] : expected)
        EXPECT_STREQ(ById(doc, id)->Attribute("line_number"), number) << id;
    EXPECT_STREQ(doc.FirstChildElement()->Attribute("line_number"), "1");

    // The existing attribute keeps its position between "id" and "name".
    const tinyxml2::XMLAttribute* attr = ById(doc, "a")->FirstAttribute();
    std::vector<std::string> names;
    for (; attr; attr = attr->Next())
        names.push_back(attr->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"id", "line_number", "name"}));

    // A second numbering rewrites the values without adding attributes.
    ById(doc, "d")->Parent()->ToElement()->InsertNewChildElement("Item");
    EXPECT_EQ(SetLineNumbers(doc), 6);
    EXPECT_STREQ(ById(doc, "d")->Attribute("line_number"), "5");
    EXPECT_STREQ(doc.FirstChildElement()->LastChildElement()->Attribute("line_number"), "6");
}

// When the cancel flag is already set, SetLineNumbers returns 0 before writing anything. The old 7
// and 8 stay, and the unnumbered Item gains no attribute.
TEST_F(ModelTest, SetLineNumbersStopsAtOnceWhenCancelled)
{
    XMLDocument doc;
    Load(doc, "<root line_number='7'><modul name='m' line_number='8'><Item code='01001'/></modul></root>");
    _break_background_thread = true;
    EXPECT_EQ(SetLineNumbers(doc), 0);
    EXPECT_STREQ(doc.FirstChildElement()->Attribute("line_number"), "7");
    EXPECT_STREQ(doc.FirstChildElement()->FirstChildElement()->Attribute("line_number"), "8");
    EXPECT_EQ(doc.FirstChildElement()->FirstChildElement()->FirstChildElement()->Attribute("line_number"), nullptr);
}

// A cancel request from another thread during the walk: the elements numbered are
// exactly the first ones in document order, and the rest keep their old numbers.
TEST_F(ModelTest, SetLineNumbersCancelledMidwayKeepsLaterNumbers)
{
    // A flat list is used so that document order matches order[]: root first, then the items in
    // the order they were inserted.
    constexpr int kItems = 300000;
    XMLDocument doc;
    XMLElement* root = doc.NewElement("root");
    doc.InsertEndChild(root);
    std::vector<XMLElement*> order{root};
    for (int i = 0; i < kItems; ++i)
        order.push_back(root->InsertNewChildElement("Item"));
    const int total = static_cast<int>(order.size());

    // The request races the walk; a run that ends before or begins after it proves
    // nothing about a partial count, so the race is run until one stops midway.
    bool stoppedMidway = false;
    for (int attempt = 0; attempt < 20 && !stoppedMidway; ++attempt) {
        // Resetting every value to "old" makes elements the walk did not reach easy to tell apart
        // on each attempt.
        for (XMLElement* e : order)
            e->SetAttribute("line_number", "old");
        _break_background_thread = false;
        std::atomic<bool> started{false};
        // The canceller waits until the walk is about to start, then sets the flag about a
        // millisecond later, which lands somewhere inside the walk.
        std::thread canceller([&started] {
            while (!started)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            _break_background_thread = true;
        });
        started = true;
        const int count = SetLineNumbers(doc);
        canceller.join();

        ASSERT_GE(count, 0);
        ASSERT_LE(count, total);
        for (int i = 0; i < total; ++i) {
            const char* value = order[static_cast<std::size_t>(i)]->Attribute("line_number");
            // With a count of 1500, order[0] through order[1499] hold "1" to "1500" and
            // order[1500] still reads "old".
            if (i < count)
                ASSERT_STREQ(value, std::to_string(i + 1).c_str()) << i;
            else
                ASSERT_STREQ(value, "old") << i;
        }
        // Only a count strictly between 0 and the total shows a partial walk; a count at either
        // end means the race was missed, and the next attempt runs.
        stoppedMidway = count > 0 && count < total;
    }
    EXPECT_TRUE(stoppedMidway);
}

// ---- Helpers -------------------------------------------------------------------

TEST(ModelHelpers, SafeAtoiSaturatesInsteadOfOverflowing)
{
    struct Case {
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"01001", 1001},
        {"-09003", -9003},
        {"+17", 17},
        {" \t\n 42", 42},
        {"12abc", 12},
        {"1 2", 1},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-99999999999999999999999999", INT_MIN},
        {"000000000000000000000000012", 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SafeAtoi(c.text), c.expected) << (c.text ? c.text : "NULL");
}

// The submission number is zero-padded to three digits, and a wider number is written in full: 42
// gives SEQOPR042, and 1000 gives SEQOPR1000.
TEST(ModelHelpers, HistoryAttributeNames)
{
    struct Case {
        int submission;
        const char* opr;
        const char* name;
    };
    const Case cases[] = {
        {0, "SEQOPR000", "SEQNAME000"},   {1, "SEQOPR001", "SEQNAME001"},      {42, "SEQOPR042", "SEQNAME042"},
        {999, "SEQOPR999", "SEQNAME999"}, {1000, "SEQOPR1000", "SEQNAME1000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SeqOprName(c.submission), c.opr);
        EXPECT_EQ(SeqNameName(c.submission), c.name);
    }
}

// Only an exact, case-sensitive match picks a specific operation. Any other text, including "",
// "DELETE" and null, maps to OP_NEW.
TEST(ModelHelpers, OperationCodes)
{
    struct Case {
        const char* op;
        int code;
    };
    const Case cases[] = {
        {"new", OP_NEW},     {"append", OP_APPEND}, {"delete", OP_DELETE}, {"replace", OP_REPLACE}, {"DELETE", OP_NEW},
        {"Replace", OP_NEW}, {"", OP_NEW},          {"deleted", OP_NEW},   {nullptr, OP_NEW},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetOperationCode(c.op), c.code) << (c.op ? c.op : "NULL");
}

}   // namespace
