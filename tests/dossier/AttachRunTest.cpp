// The duplicate check of a multi-file add: its paths are gathered once per run, yet it must
// decide, ask and attach exactly as the walk over the section does, and each run must meet the
// model as the commands between runs left it.
#include "TreeTestSupport.h"

#include <cctype>
#include <clocale>
#include <functional>

#include "dossier/Attach.h"
#include "dossier/AttachRun.h"
#include "dossier/DocumentOperations.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "windowservices/FileDialogs.h"

using tinyxml2::XMLElement;

namespace {

class AttachRunTest : public StoredProjectFixture {
protected:
    AttachRunTest() : StoredProjectFixture("attach-run-project") {}

    void TearDown() override
    {
        SetFileDialogResponder({});
        StoredProjectFixture::TearDown();
    }

    // What an add leaves: the boxes asked, the documents of the section (identifiers and dates,
    // which are made afresh, left out) and the file count.
    struct Outcome {
        std::vector<std::wstring> boxes;
        std::string documents;
        int files = 0;
        bool operator==(const Outcome&) const = default;
    };

    Outcome Observe(XMLElement* node)
    {
        Outcome o;
        {
            std::lock_guard lock(services.mutex);
            for (const RecordedBox& b : services.boxes)
                o.boxes.push_back(std::to_wstring(b.flags) + L" " + b.text);
            services.boxes.clear();
        }
        tinyxml2::XMLPrinter printer(nullptr, true);
        for (XMLElement* e = node->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument)) {
            tinyxml2::XMLDocument copy;
            XMLElement* c = e->DeepClone(&copy)->ToElement();
            for (const char* a : {kAttrDocId, kAttrModDocId, kAttrCreationDate, kAttrLineNumber})
                c->DeleteAttribute(a);
            c->Accept(&printer);
        }
        o.documents = printer.CStr();
        o.files = _NFiles;
        return o;
    }

    std::vector<std::wstring> Paths(const std::vector<std::string>& rels)
    {
        std::vector<std::wstring> paths;
        for (const std::string& rel : rels)
            paths.push_back(Make(rel));
        return paths;
    }

    // The multi-file add command on node, the dialog answered with these files.
    void MultiAdd(XMLElement* node, const std::vector<std::string>& rels)
    {
        const std::vector<std::wstring> paths = Paths(rels);
        SetFileDialogResponder([&](const FileDialogRequest&) {
            FileDialogResult result;
            result.accepted = true;
            result.paths = paths;
            return result;
        });
        AddDocumentsCommand(view.get(), ItemOf(node), node, getItemCode(node));
        SetFileDialogResponder({});
    }

    // The same files added one by one with no run, stopping at the first refusal as the
    // command does: the walk over the section decides each.
    void AddOneByOne(XMLElement* node, const std::vector<std::string>& rels)
    {
        HTREEITEM item = ItemOf(node);
        for (const std::wstring& path : Paths(rels))
            if (!AddDoc(view.get(), item, node, getItemCode(node), path.c_str(), _curSubSequence.c_str(),
                        _curOperationAtt.c_str(), 1, "id", "2024-01-01"))
                break;
    }

    // The documents of node in model order, by stored path.
    static std::vector<std::string> PathsIn(XMLElement* node)
    {
        std::vector<std::string> paths;
        for (XMLElement* e = node->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument))
            paths.push_back(e->Attribute(kAttrFilePath));
        return paths;
    }

    std::size_t BoxesAsked()
    {
        std::lock_guard lock(services.mutex);
        const std::size_t n = services.boxes.size();
        services.boxes.clear();
        return n;
    }

    void FreshProject()
    {
        ASSERT_TRUE(CreateNewProject());
        section = Find(kAttrCode, "01001");
        ASSERT_NE(section, nullptr);
        UseSubmissions(1, 0);
        _NFiles = 0;
        _curOperationAtt = L"new";
    }
};

struct RunCase {
    const char* name;
    std::vector<std::string> before;   // attached in submission 0
    bool join;                         // added in follow-up 1 ("append"), else "new" in 0
    std::vector<std::string> chosen;
    std::vector<int> answers;
    std::vector<std::string> after;   // paths of the section afterwards
    std::size_t boxes;
};

const RunCase kRunCases[] = {
    {"same file twice in one choice", {}, false, {"a.pdf", "a.pdf", "b.pdf"}, {}, {"a.pdf"}, 1},
    {"Latin letters without case", {}, false, {"A.PDF", "a.pdf"}, {}, {"A.PDF"}, 1},
    {"already in the section",
     {"x.pdf", "a.pdf"},
     false,
     {"b.pdf", "A.pdf", "c.pdf"},
     {},
     {"x.pdf", "a.pdf", "b.pdf"},
     1},
    {"Cyrillic letters keep their case", {"Б.pdf"}, false, {"б.pdf", "Б.PDF"}, {}, {"Б.pdf", "б.pdf"}, 1},
    {"subfolder", {"a.pdf"}, false, {"sub/a.pdf", "SUB/A.pdf"}, {}, {"a.pdf", "sub/a.pdf"}, 1},
    {"join, Yes to each",
     {"a.pdf"},
     true,
     {"b.pdf", "A.pdf", "a.pdf", "c.pdf"},
     {IDYES, IDYES},
     {"a.pdf", "b.pdf", "c.pdf"},
     2},
    {"join, No stops", {"a.pdf"}, true, {"b.pdf", "a.pdf", "c.pdf"}, {IDNO}, {"a.pdf", "b.pdf"}, 1},
    {"join a file added earlier in the choice", {}, true, {"d.pdf", "D.pdf", "e.pdf"}, {IDYES}, {"d.pdf", "e.pdf"}, 1},
};

TEST_F(AttachRunTest, MultiAddDecidesAsTheWalkOverTheSection)
{
    for (const RunCase& c : kRunCases) {
        SCOPED_TRACE(c.name);
        Outcome outcomes[2];
        for (const bool oneByOne : {false, true}) {
            FreshProject();
            AddOneByOne(section, c.before);
            if (c.join) {
                UseSubmissions(2, 1);
                _curOperationAtt = L"append";
            }
            BoxesAsked();
            for (int answer : c.answers)
                services.Answer(answer);
            if (oneByOne)
                AddOneByOne(section, c.chosen);
            else
                MultiAdd(section, c.chosen);
            EXPECT_EQ(PathsIn(section), c.after);
            outcomes[oneByOne] = Observe(section);
            EXPECT_EQ(outcomes[oneByOne].boxes.size(), c.boxes);
            EXPECT_EQ(_NFiles, CountProjectFiles());
        }
        EXPECT_EQ(outcomes[0], outcomes[1]);
    }
}

// Between two multi-adds the model changes through every command that adds, renames, removes
// or replaces documents or whole branches; each add sees the model as it is then.
TEST_F(AttachRunTest, EachMultiAddMeetsTheModelAsItIsNow)
{
    MultiAdd(section, {"a.pdf", "b.pdf", "c.pdf"});
    ASSERT_EQ(PathsIn(section), (std::vector<std::string>{"a.pdf", "b.pdf", "c.pdf"}));
    EXPECT_EQ(BoxesAsked(), 0u);

    // A replacement within submission 0 changes the document's path.
    services.Answer(IDNO);   // keep the former file
    XMLElement* a = Find(kAttrFilePath, "a.pdf", section);
    ASSERT_TRUE(ReplaceDocument(view.get(), ItemOf(a), a, Make("x.pdf").c_str()));
    BoxesAsked();
    MultiAdd(section, {"X.PDF"});
    EXPECT_EQ(BoxesAsked(), 1u);
    MultiAdd(section, {"a.pdf"});
    EXPECT_EQ(BoxesAsked(), 0u);
    EXPECT_EQ(PathsIn(section), (std::vector<std::string>{"x.pdf", "b.pdf", "c.pdf", "a.pdf"}));

    // A document of the open submission 0 is removed outright.
    XMLElement* b = Find(kAttrFilePath, "b.pdf", section);
    DeleteDocument(view.get(), b, ItemOf(b), IDNO);
    MultiAdd(section, {"b.pdf"});
    EXPECT_EQ(BoxesAsked(), 0u);
    EXPECT_EQ(PathsIn(section), (std::vector<std::string>{"x.pdf", "c.pdf", "a.pdf", "b.pdf"}));

    // Saved and loaded: every element is new.
    _Substantion.assign(1, SubstanceEntry{});
    _Substantion[0].rec.Number = 1;
    _newDocInfo.nSubstantions = 1;
    ASSERT_TRUE(SaveProject()) << NewLog();
    ASSERT_TRUE(LoadProject());
    section = Find(kAttrCode, "01001");
    ASSERT_NE(section, nullptr);
    MultiAdd(section, {"d.pdf", "C.pdf"});
    EXPECT_EQ(BoxesAsked(), 1u);
    EXPECT_EQ(PathsIn(section), (std::vector<std::string>{"x.pdf", "c.pdf", "a.pdf", "b.pdf", "d.pdf"}));

    // In a follow-up: a withdrawn document keeps its path in the section.
    UseSubmissions(2, 1);
    _curOperationAtt = L"append";
    rebuild_Tree(nullptr);
    XMLElement* c = Find(kAttrFilePath, "c.pdf", section);
    SetDocOperation(view.get(), ItemOf(section), c, "delete", true, nullptr);
    services.Answer(IDNO);
    MultiAdd(section, {"c.pdf"});
    EXPECT_EQ(BoxesAsked(), 1u);

    // A replacement in the follow-up, then its undoing: the document's path goes and comes back.
    XMLElement* x = Find(kAttrFilePath, "x.pdf", section);
    ASSERT_TRUE(ReplaceDocument(view.get(), ItemOf(x), x, Make("y.pdf").c_str()));
    BoxesAsked();
    services.Answer(IDNO);
    MultiAdd(section, {"y.pdf"});
    EXPECT_EQ(BoxesAsked(), 1u);
    ASSERT_TRUE(DeleteReplaced(view.get(), x, ItemOf(x)));
    EXPECT_STREQ(x->Attribute(kAttrFilePath), "x.pdf");
    BoxesAsked();
    services.Answer(IDNO);
    MultiAdd(section, {"x.pdf"});
    EXPECT_EQ(BoxesAsked(), 1u);
    MultiAdd(section, {"Y.pdf"});
    EXPECT_EQ(BoxesAsked(), 0u);
    EXPECT_EQ(PathsIn(section), (std::vector<std::string>{"x.pdf", "c.pdf", "a.pdf", "b.pdf", "d.pdf", "Y.pdf"}));
    EXPECT_EQ(_NFiles, CountProjectFiles());

    // A new project: nothing of the former one counts.
    FreshProject();
    MultiAdd(section, {"x.pdf", "c.pdf"});
    EXPECT_EQ(BoxesAsked(), 0u);
    EXPECT_EQ(PathsIn(section), (std::vector<std::string>{"x.pdf", "c.pdf"}));
}

// The tree's rebuild reads the paths of every section it walks, before any add asks for them:
// whatever changes a path between the rebuild and a section's first add must reach what it read.
TEST_F(AttachRunTest, PathsReadByTheRebuildFollowEveryChangeBeforeTheFirstAdd)
{
    struct ChangeCase {
        const char* name;
        std::function<void()> change;   // after the rebuild, before any add
        std::vector<std::string> refused;
        std::vector<std::string> taken;
        std::vector<std::string> after;
    };
    auto replaceFirst = [&](const char* from, const char* to) {
        services.Answer(IDNO);   // keep the former file
        XMLElement* d = Find(kAttrFilePath, from, section);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(ReplaceDocument(view.get(), ItemOf(d), d, Make(to).c_str()));
    };
    const ChangeCase cases[] = {
        {"nothing changed", [] {}, {"A.PDF", "b.pdf"}, {"c.pdf"}, {"a.pdf", "b.pdf", "c.pdf"}},
        {"a replacement", [&] { replaceFirst("a.pdf", "x.pdf"); }, {"X.pdf"}, {"a.pdf"}, {"x.pdf", "b.pdf", "a.pdf"}},
        {"a replacement, then another",
         [&] {
             replaceFirst("a.pdf", "x.pdf");
             replaceFirst("x.pdf", "y.pdf");
         },
         {"Y.PDF", "b.pdf"},
         {"x.pdf", "a.pdf"},
         {"y.pdf", "b.pdf", "x.pdf", "a.pdf"}},
        {"a document attached by hand",
         [&] {
             ASSERT_TRUE(AddDoc(view.get(), ItemOf(section), section, getItemCode(section), Make("h.pdf").c_str(),
                                _curSubSequence.c_str(), L"new", 1, "id", "2024-01-01"));
         },
         {"H.pdf"},
         {"c.pdf"},
         {"a.pdf", "b.pdf", "h.pdf", "c.pdf"}},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FreshProject();
        AddOneByOne(section, {"a.pdf", "b.pdf"});
        rebuild_Tree(nullptr);
        c.change();
        BoxesAsked();
        for (const std::string& rel : c.refused) {
            MultiAdd(section, {rel});
            EXPECT_EQ(BoxesAsked(), 1u) << rel;
        }
        MultiAdd(section, c.taken);
        EXPECT_EQ(BoxesAsked(), 0u);
        EXPECT_EQ(PathsIn(section), c.after);
    }

    // A document that the tree does not show (listed from a later submission only) is read too.
    FreshProject();
    UseSubmissions(2, 1);
    _curOperationAtt = L"append";
    AddOneByOne(section, {"late.pdf"});
    SetCurrentSubmission(0);
    rebuild_Tree(nullptr);
    EXPECT_TRUE(TreeChildren(section).empty());
    _curOperationAtt = L"new";
    BoxesAsked();
    MultiAdd(section, {"LATE.pdf"});
    EXPECT_EQ(BoxesAsked(), 1u);
    EXPECT_EQ(PathsIn(section), (std::vector<std::string>{"late.pdf"}));
}

// Every byte value, under the locale the program sets at start: a path that differs from a
// section's document only in one byte is found exactly when tolower makes the two bytes one, so
// the section's kept paths never miss a document that the walk's strcasecmp would match.
TEST(SectionPathKeys, EveryByteFoldsAsTolower)
{
    std::setlocale(LC_ALL, "");
    const auto path = [](int byte) { return "f" + std::string(1, static_cast<char>(byte)) + ".pdf"; };
    tinyxml2::XMLDocument doc;
    std::vector<XMLElement*> sections(256);
    for (int b = 1; b < 256; ++b) {
        sections[b] = doc.InsertEndChild(doc.NewElement(kTagItem))->ToElement();
        sections[b]
            ->InsertEndChild(doc.NewElement(kTagDocument))
            ->ToElement()
            ->SetAttribute(kAttrFilePath, path(b).c_str());
    }
    int wrong = 0;
    for (int b = 1; b < 256; ++b)
        for (int c = 1; c < 256; ++c) {
            const bool found = FindSameDocument(sections[b], path(c).c_str()) != nullptr;
            if (found != (std::tolower(b) == std::tolower(c)) && ++wrong <= 10)
                ADD_FAILURE() << "document byte " << b << ", asked byte " << c << (found ? ": found" : ": missed");
        }
    EXPECT_EQ(wrong, 0);
    ForgetSectionPaths();
}

}   // namespace
