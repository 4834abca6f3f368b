// Attaching documents and the document operations by submission: paths, duplicates, the
// multi-file add, replacement and its undoing, removal, the file count and the model they leave.
#include "TreeTestSupport.h"

#include <fstream>

#include "dossier/Attach.h"
#include "dossier/DocumentOperations.h"
#include "dossier/ProjectLifecycle.h"
#include "foundation/Format.h"
#include "windowservices/FileDialogs.h"
#include "support/CaseName.h"

using tinyxml2::XMLElement;
namespace fs = std::filesystem;

namespace {

// A stored project with one section to attach to.
class AttachTest : public StoredProjectFixture {
protected:
    AttachTest() : StoredProjectFixture("attach-project") {}

    void SetUp() override
    {
        StoredProjectFixture::SetUp();
        // The subfolder is made before any test runs, since the path, duplicate and Unicode cases
        // write their files under "sub/".
        fs::create_directories(folder_ / "sub");
        sectionItem = ItemOf(section);
        // A fatal failure here skips the test body, so no test runs against a section that has no
        // tree node.
        ASSERT_NE(sectionItem, nullptr);
    }

    void TearDown() override
    {
        // Clears the dialog responder, because responders set by tests capture their locals by
        // reference and must not be called after those locals are gone.
        SetFileDialogResponder({});
        StoredProjectFixture::TearDown();
    }

    bool Add(const std::wstring& path, const wchar_t* op = L"new", const char* id = "id-1")
    {
        // Every add goes to the fixture's section with code 1001, the current subsequence, file
        // index 1 and this creation date; the model test later finds these same values as code and
        // CreationDate.
        return AddDoc(view.get(), sectionItem, section, 1001, path.c_str(), _curSubSequence.c_str(), op, 1, id,
                      "2024-03-05");
    }
    // Searches the fixture's section only, by stored file name.
    XMLElement* Doc(const char* fileName) { return Find(kAttrFileName, fileName, section); }
    // Lists only direct document children of the section, so a withdrawn copy nested inside its
    // replacement is not counted; that is why a replaced section still reports one document.
    std::vector<XMLElement*> Docs()
    {
        std::vector<XMLElement*> docs;
        for (XMLElement* e = section->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument))
            docs.push_back(e);
        return docs;
    }
    std::string Attr(XMLElement* e, const char* name)
    {
        // A missing element or attribute gives the text "(none)", so string comparisons fail
        // readably instead of reading a null pointer.
        const char* v = e ? e->Attribute(name) : nullptr;
        return v ? v : "(none)";
    }
    // A follow-up: submission `number` current, last and open.
    static void FollowUp(int number = 1)
    {
        // Replaces the whole submission list with number + 1 default entries numbered 0 to number;
        // FollowUp(2), for example, gives entries 0, 1 and 2 with 2 current.
        _Submissions.assign(static_cast<std::size_t>(number) + 1, TSubmission{});
        for (int n = 0; n <= number; ++n)
            _Submissions[static_cast<std::size_t>(n)].Number = n;
        SetCurrentSubmission(number);
    }

    // A document of submission 0 ("old-id", file first) replaced by b.pdf in follow-up 1.
    XMLElement* ReplacedInFollowUp(const char* first, HTREEITEM& item)
    {
        // Any failed step returns null, so callers can stop at once with ASSERT_NE.
        if (!Add(Make(first), L"new", "old-id"))
            return nullptr;
        XMLElement* doc = Docs().front();
        FollowUp();
        // The tree is rebuilt for the new submission before the node is looked up, so the item
        // passed back belongs to the rebuilt tree.
        rebuild_Tree(nullptr);
        item = TreeView_FindNode(view.get(), nullptr, doc);
        return ReplaceDocument(view.get(), item, doc, Make("b.pdf").c_str()) ? doc : nullptr;
    }

    // Set in SetUp from the section's element; tests that rebuild the tree look it up again.
    HTREEITEM sectionItem = nullptr;
};

// ---- Paths and names ----

struct PathCase {
    // Also names the generated test, after the sanitising lambda below.
    const char* name;
    std::string file;    // written inside the project folder ("" : none)
    std::string given;   // passed to AddDoc; "%" stands for the project folder
    // What AddDoc must return, and whether exactly one document and one counted file must follow.
    bool attached;
    const char* filePath;   // stored values when attached
    const char* fileName;
    const char* extention;
    bool folderBox;   // refused with the project-folder warning
};

class PathTable : public AttachTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathTable, StoredPathNameAndTypeOrRefusal)
{
    const PathCase& c = GetParam();
    // Cases that point outside the folder, or at the folder itself, write no file.
    if (!c.file.empty())
        Make(c.file);
    std::string given = c.given;
    // Only the first '%' is replaced, and each case has at most one; "%" alone becomes the folder
    // path itself.
    if (const auto pct = given.find('%'); pct != std::string::npos)
        given.replace(pct, 1, WideToUtf8(_ProjectFolder));

    EXPECT_EQ(Add(Utf8ToWide(given)), c.attached);
    EXPECT_EQ(Docs().size(), c.attached ? 1u : 0u);
    // The file count must move with the model: one counted file for an attached case, none for a
    // refusal.
    EXPECT_EQ(_NFiles, c.attached ? 1 : 0);
    if (c.attached) {
        XMLElement* e = Docs().front();
        EXPECT_EQ(Attr(e, kAttrFilePath), c.filePath);
        EXPECT_EQ(Attr(e, kAttrFileName), c.fileName);
        EXPECT_EQ(Attr(e, kAttrExtention), c.extention);
        // The section's icon switches to the with-document image once it holds a document.
        EXPECT_EQ(ImageOf(sectionItem), IMG_SECTION_WITH_DOC);
    }
    // The recorded boxes are read under the services mutex, held until the test ends.
    std::lock_guard lock(services.mutex);
    // Only the last box counts, and only when it carries the folder warning; a refusal with
    // another message, such as for a bare ".sig", counts as no folder box.
    const bool boxShown = !services.boxes.empty() && services.boxes.back().text == kNotInsideProjectFolder;
    EXPECT_EQ(boxShown, c.folderBox);
    if (boxShown) {
        EXPECT_EQ(services.boxes.back().flags, static_cast<unsigned>(MB_ICONWARNING));
    }
}

// Upper-cases ASCII letters only and leaves every other byte alone, so multi-byte UTF-8 sequences
// pass through unchanged; "/tmp/p/" becomes "/TMP/P/".
std::string FolderInOtherCase(const std::string& folder)
{
    std::string other = folder;
    for (char& ch : other)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    return other;
}

// The ".sig" cases keep the full name in path and name but store the inner type as the extension;
// a bare ".sig" or a name without a type is refused without the folder box; any ".." is refused
// with it, even when it would resolve back inside.
INSTANTIATE_TEST_SUITE_P(
    Names, PathTable,
    ::testing::Values(PathCase{"subfolder", "sub/a.pdf", "%sub/a.pdf", true, "sub/a.pdf", "a.pdf", "pdf", false},
                      PathCase{"top", "a.PDF", "%a.PDF", true, "a.PDF", "a.PDF", "PDF", false},
                      PathCase{"signed", "x.pdf.sig", "%x.pdf.sig", true, "x.pdf.sig", "x.pdf.sig", "pdf", false},
                      PathCase{"signed docx", "x.docx.SIG", "%x.docx.SIG", true, "x.docx.SIG", "x.docx.SIG", "docx",
                               false},
                      PathCase{"bare sig", "x.sig", "%x.sig", false, "", "", "", false},
                      PathCase{"no extension", "noext", "%noext", false, "", "", "", false},
                      PathCase{"outside", "", "/etc/passwd.pdf", false, "", "", "", true},
                      PathCase{"dot dot", "a.pdf", "%sub/../../escape.pdf", false, "", "", "", true},
                      PathCase{"dot dot inside", "a.pdf", "%sub/../a.pdf", false, "", "", "", true},
                      PathCase{"the folder itself", "", "%", false, "", "", "", true},
                      // The file "\a.pdf" of the folder is no "a.pdf".
                      PathCase{"leading backslash", "\\a.pdf", "%\\a.pdf", false, "", "", "", true}),
    [](const ::testing::TestParamInfo<PathCase>& info) {
        // Test names may hold only letters, digits and '_', so every other character becomes '_';
        // "dot dot inside" becomes "dot_dot_inside".
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(AttachTest, FolderWrittenInAnotherLetterCaseIsOutside)
{
    // The file really exists in the folder, so the refusal can only come from how the path
    // compares with the folder.
    const std::wstring file = Make("a.pdf");
    // The same folder with its ASCII letters upper-cased; the comparison counts letter case, so
    // this path lies outside.
    const std::string other = FolderInOtherCase(WideToUtf8(_ProjectFolder)) + "a.pdf";
    EXPECT_FALSE(Add(Utf8ToWide(other)));
    EXPECT_TRUE(Docs().empty());
    std::lock_guard lock(services.mutex);
    ASSERT_FALSE(services.boxes.empty());
    EXPECT_EQ(services.boxes.back().text, kNotInsideProjectFolder);
}

// A name holding "\\" is refused when new, by add and by replacement alike: a stored path reads it
// as "/", so another file would be opened or deleted later.
TEST_F(AttachTest, NewNamesThatAreNoPlainNameAreRefusedWithTheirMessage)
{
    ASSERT_TRUE(Add(Make("a.pdf")));
    XMLElement* doc = Docs().front();
    // The follow-up lets the same names be tried both as an appended add and as a replacement of
    // the existing document.
    FollowUp();
    struct {
        std::string file;
        std::string part;
        const wchar_t* message;
    } const cases[] = {
        {"b\\c.pdf", "b\\c.pdf", kBackslashInName},
        {"x\\y/c.pdf", "x\\y", kBackslashInName},
        {"b\tc.pdf", "b\tc.pdf", kUnsafeName},
    };
    for (const auto& c : cases) {
        for (const bool replace : {false, true}) {
            const std::wstring file = Make(c.file);
            // The replacement is called without a tree item; the refusal must come before any use
            // of the tree.
            const bool done = replace ? ReplaceDocument(view.get(), nullptr, doc, file.c_str()) : Add(file, L"append");
            EXPECT_FALSE(done) << c.file << (replace ? " replace" : " add");
            std::lock_guard lock(services.mutex);
            ASSERT_FALSE(services.boxes.empty());
            EXPECT_EQ(services.boxes.back().text, StrFormatW(c.message, Utf8ToWide(c.part).c_str()));
            EXPECT_EQ(services.boxes.back().flags, static_cast<unsigned>(MB_ICONWARNING));
        }
    }
    // After six refusals the section still holds its one untouched document with its original
    // path, operation and count.
    EXPECT_EQ(Docs().size(), 1u);
    EXPECT_EQ(Attr(doc, kAttrFilePath), "a.pdf");
    EXPECT_EQ(Attr(doc, kAttrOperationAtt), "new");
    EXPECT_EQ(_NFiles, 1);
}

// ---- Duplicates by add mode ----

struct DuplicateCase {
    const wchar_t* mode;
    int answer;   // to the replacement question
    bool result;
    // Documents in the section after the second add.
    std::size_t documents;
    const char* operation;   // of the first document afterwards
    // Whether the yes/no replacement question must appear.
    bool asked;
};

class DuplicateTable : public AttachTest, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(DuplicateTable, SameFileInTheSectionByAddMode)
{
    const DuplicateCase& c = GetParam();
    // Two files whose names differ only in Latin letter case; the second add meets the first
    // document as the same name.
    Make("sub/A.PDF");
    Make("sub/a.pdf");
    ASSERT_TRUE(Add(Full("sub/A.PDF"), L"new", "first-id"));
    const int filesBefore = _NFiles;
    // Scripts the answer the next question box gets.
    services.Answer(c.answer);
    _curOperationAtt = c.mode;

    EXPECT_EQ(Add(Full("sub/a.pdf"), _curOperationAtt.c_str()), c.result);

    ASSERT_EQ(Docs().size(), c.documents);
    XMLElement* first = Docs().front();
    EXPECT_EQ(Attr(first, kAttrOperationAtt), c.operation);
    // A joined replacement keeps the first document's element and stored path, records the first
    // identifier as the one it modifies, takes a fresh identifier and adds no counted file.
    if (c.result && std::wstring(c.mode) == L"append") {
        EXPECT_EQ(Attr(first, kAttrModDocId), "first-id");
        EXPECT_NE(Attr(first, kAttrDocId), "first-id");
        EXPECT_EQ(Attr(first, kAttrFilePath), "sub/A.PDF");
        EXPECT_EQ(_NFiles, filesBefore);
    }
    std::lock_guard lock(services.mutex);
    // In "new" mode a refusal box always appears; in "append" mode the question appears; in
    // "replace" mode the add attaches a second document without any box.
    const bool boxExpected = c.asked || std::wstring(c.mode) == L"new";
    ASSERT_EQ(services.boxes.empty(), !boxExpected);
    if (std::wstring(c.mode) == L"new") {
        EXPECT_EQ(services.boxes.back().flags, static_cast<unsigned>(MB_ICONINFORMATION));
        EXPECT_EQ(services.boxes.back().text,
                  L"Документ \"sub/a.pdf\" уже был представлен в этом разделе и не может быть добавлен повторно!\n");
    }
    if (c.asked) {
        EXPECT_EQ(services.boxes.back().flags, static_cast<unsigned>(MB_YESNO | MB_ICONINFORMATION));
        EXPECT_EQ(services.boxes.back().text,
                  L"Документ \"sub/a.pdf\" уже представлен в этом разделе. Хотите заменить его!\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DuplicateTable,
                         ::testing::Values(DuplicateCase{L"new", IDOK, false, 1, "new", false},
                                           DuplicateCase{L"append", IDYES, true, 1, "replace", true},
                                           DuplicateCase{L"append", IDNO, false, 1, "new", true},
                                           DuplicateCase{L"replace", IDOK, true, 2, "new", false}),
                         [](const auto& info) {
                             // The two "append" cases differ only by answer, so the answer suffix
                             // keeps the generated names unique.
                             const int answer = info.param.answer;
                             return CaseName(info.param.mode) + (answer == IDYES  ? "_Yes"
                                                                 : answer == IDNO ? "_No"
                                                                                  : "_Ok");
                         });

// A name written decomposed (a letter and its combining mark, as some systems write names) is the
// name the section holds composed: the user's own attach, by the dialog or by a drop, meets that
// document as the same name in other Latin letter case does (a join keeps the stored path). The
// file on the disk is another one, and both keep their bytes.
struct UnicodeFormCase {
    const char* name;
    bool drop;        // a drop on the section, else the dialog of the add command
    bool followUp;    // in a follow-up the add joins ("append") and asks; else it refuses ("new")
    int answer;       // to the replacement question
    const char* op;   // of the document afterwards
    bool done;        // what the add answers
};

// gtest prints a failing parameter through this overload, showing the case name instead of the
// struct's bytes.
void PrintTo(const UnicodeFormCase& c, std::ostream* os) { *os << c.name; }

class UnicodeFormTable : public AttachTest, public ::testing::WithParamInterface<UnicodeFormCase> {
protected:
    static std::string Bytes(const fs::path& p)
    {
        // Binary mode, so the content is compared byte for byte with what Make wrote.
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_P(UnicodeFormTable, DecomposedNameIsTheComposedOneOfTheSection)
{
    const UnicodeFormCase& c = GetParam();
    const std::string composed = "sub/\u0421\u043f\u0440\u0430\u0432\u043a\u0430 \u0439.pdf";           // й
    const std::string decomposed = "sub/\u0421\u043f\u0440\u0430\u0432\u043a\u0430 \u0438\u0306.pdf";   // и + breve
    // Each file gets its own content, so the end of the test can show that neither was overwritten
    // or renamed.
    ASSERT_TRUE(Add(Make(composed, "composed"), L"new", "held-id"));
    const std::wstring dropped = Make(decomposed, "decomposed");
    XMLElement* held = Docs().front();
    if (c.followUp) {
        FollowUp();
        // The rebuild replaces the tree's nodes, so the section's item is looked up again for the
        // drop and the dialog.
        rebuild_Tree(nullptr);
        sectionItem = ItemOf(section);
    }
    _curOperationAtt = c.followUp ? L"append" : L"new";
    services.Answer(c.answer);
    {
        // Clears the boxes left by the first add, so exactly one box must come from the add under
        // test.
        std::lock_guard lock(services.mutex);
        services.boxes.clear();
    }
    // Starts from a saved project: a done add must clear this flag, and a refused one must leave
    // it at 1.
    _ProjectSaved = 1;
    if (c.drop) {
        EXPECT_EQ(AddDocInTree(sectionItem, dropped.c_str()), c.done);
    } else {
        // The dialog path returns nothing, so for it the outcome shows only in the saved flag and
        // the model.
        SetFileDialogResponder([&](const FileDialogRequest&) {
            FileDialogResult result;
            result.accepted = true;
            result.paths = {dropped};
            return result;
        });
        AddDocumentsCommand(view.get(), sectionItem, section, 1001);
    }

    ASSERT_EQ(Docs().size(), 1u);
    EXPECT_EQ(Docs().front(), held);
    EXPECT_EQ(Attr(held, kAttrOperationAtt), c.op);
    // Even a joined replacement keeps the composed stored path, not the decomposed name it was
    // given.
    EXPECT_EQ(Attr(held, kAttrFilePath), composed);
    EXPECT_EQ(_ProjectSaved, c.done ? 0 : 1);
    EXPECT_EQ(_NFiles, 1);
    // Neither file is touched: the names keep the bytes they were written with.
    EXPECT_EQ(Bytes(folder_ / composed), "composed");
    EXPECT_EQ(Bytes(folder_ / decomposed), "decomposed");
    std::lock_guard lock(services.mutex);
    ASSERT_EQ(services.boxes.size(), 1u);
    // The box quotes the name as given, in its decomposed form.
    const std::wstring shown = Utf8ToWide(decomposed);
    if (c.followUp) {
        EXPECT_EQ(services.boxes[0].text,
                  L"Документ \"" + shown + L"\" уже представлен в этом разделе. Хотите заменить его!\n");
        EXPECT_EQ(services.boxes[0].flags, static_cast<unsigned>(MB_YESNO | MB_ICONINFORMATION));
    } else {
        EXPECT_EQ(services.boxes[0].text,
                  L"Документ \"" + shown +
                      L"\" уже был представлен в этом разделе и не может быть добавлен повторно!\n");
        EXPECT_EQ(services.boxes[0].flags, static_cast<unsigned>(MB_ICONINFORMATION));
    }
}

INSTANTIATE_TEST_SUITE_P(Attach, UnicodeFormTable,
                         ::testing::Values(UnicodeFormCase{"DialogRefused", false, false, IDOK, "new", false},
                                           UnicodeFormCase{"DropRefused", true, false, IDOK, "new", false},
                                           UnicodeFormCase{"DialogJoinYes", false, true, IDYES, "replace", true},
                                           UnicodeFormCase{"DropJoinNo", true, true, IDNO, "new", false},
                                           UnicodeFormCase{"DropJoinYes", true, true, IDYES, "replace", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A join that meets the file of a document withdrawn in an earlier follow-up replaces nothing:
// the replace command is not offered for a withdrawn document, and the join does not bring it back.
TEST_F(AttachTest, JoinOfAWithdrawnDocumentsOwnFileIsRefused)
{
    ASSERT_TRUE(Add(Make("sub/a.pdf"), L"new", "first-id"));
    XMLElement* doc = Docs().front();
    FollowUp();
    // The withdrawal happens in follow-up 1; FollowUp(2) then makes it an earlier submission's
    // withdrawal.
    SetDocOperation(view.get(), sectionItem, doc, "delete", true, nullptr);
    FollowUp(2);
    _curOperationAtt = L"append";
    services.Answer(IDYES);
    // The scripted Yes is never used: the add is refused before any question.
    EXPECT_FALSE(Add(Full("sub/a.pdf"), L"append"));
    ASSERT_EQ(Docs().size(), 1u);
    EXPECT_EQ(Attr(doc, kAttrOperationAtt), "delete");
    EXPECT_EQ(Attr(doc, kAttrDocId), "first-id");
    std::lock_guard lock(services.mutex);
    // The single box is the refusal, so no replacement question was put.
    ASSERT_EQ(services.boxes.size(), 1u);
    EXPECT_EQ(services.boxes.back().text,
              L"Документ \"sub/a.pdf\" отозван в этом разделе; отозванный документ не может быть заменён!\n");
    EXPECT_EQ(services.boxes.back().flags, static_cast<unsigned>(MB_ICONINFORMATION));
}

// ---- The multi-file add ----

TEST_F(AttachTest, MultiAddStopsAtTheFirstRefusalAndKeepsWhatItAttached)
{
    const std::wstring one = Make("one.pdf");
    const std::wstring three = Make("three.pdf");
    std::vector<FileDialogRequest> asked;
    SetFileDialogResponder([&](const FileDialogRequest& request) {
        asked.push_back(request);
        FileDialogResult result;
        result.accepted = true;
        // The middle path lies outside the project folder, so the add must stop there and never
        // reach three.pdf.
        result.paths = {one, L"/outside/two.pdf", three};
        return result;
    });
    _ProjectSaved = 1;

    AddDocumentsCommand(view.get(), sectionItem, section, 1001);

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, FileDialogRequest::OpenFiles);
    EXPECT_EQ(asked[0].title, L"Выберите файл(ы) для добавления в регистрационное досье");
    // Every accepted type in both letter cases, the second filter chosen.
    ASSERT_EQ(asked[0].filters.size(), 2u);
    EXPECT_EQ(asked[0].filters[0].pattern, L"*.*");
    EXPECT_EQ(asked[0].filters[1].name, L"Текстовые документы");
    EXPECT_EQ(asked[0].filters[1].pattern, L"*.pdf;*.doc;*.docx;*.sig;*.PDF;*.DOC;*.DOCX;*.SIG");
    EXPECT_EQ(asked[0].selectedFilter, 1);
    // Only the file before the refusal stays attached; nothing is rolled back.
    ASSERT_EQ(Docs().size(), 1u);
    EXPECT_EQ(Attr(Docs()[0], kAttrFileName), "one.pdf");
    EXPECT_EQ(_NFiles, 1);
    // The first file is in the project now: it must not be lost for want of a save.
    EXPECT_EQ(_ProjectSaved, 0);
    std::lock_guard lock(services.mutex);
    // The status bar's state part shows the modified state after the partial add.
    EXPECT_EQ(services.status[SB_PART_STATE], kStateModified);
}

// ---- Submission state and operations ----

TEST_F(AttachTest, SetDocOperationMovesADocumentIntoTheCurrentSubmission)
{
    ASSERT_TRUE(Add(Make("a.pdf")));
    XMLElement* doc = Docs().front();
    FollowUp();

    SetDocOperation(view.get(), sectionItem, doc, "delete", true, nullptr);

    // The operation the document had in submission 0 is kept in an attribute suffixed with that
    // submission's number.
    EXPECT_EQ(Attr(doc, "SEQOPR000"), "new");
    EXPECT_EQ(Attr(doc, kAttrOperationAtt), "delete");
    EXPECT_EQ(Attr(doc, kAttrSubSequenceInt), "1");
    // The current submission is stored both as an integer and as a four-digit zero-padded text.
    EXPECT_EQ(Attr(doc, kAttrSubSequence), "0001");
    EXPECT_EQ(_NFiles, 0);   // withdrawn: no longer counted
    // The running count must equal a fresh count of the project's files.
    EXPECT_EQ(_NFiles, CountProjectFiles());
    // The tree node shows the withdrawn PDF icon.
    EXPECT_EQ(ImageOf(TreeView_FindNode(view.get(), nullptr, doc)), IMG_PDF_DELETE);
}

// Case C (a document of submission 0 replaced in follow-up 1), then case A on the same document.
TEST_F(AttachTest, ReplacementOfAnEarlierDocumentThenAgainInTheSameSubmission)
{
    ASSERT_TRUE(Add(Make("a.pdf"), L"new", "old-id"));
    XMLElement* doc = Docs().front();
    FollowUp();
    rebuild_Tree(nullptr);
    HTREEITEM item = TreeView_FindNode(view.get(), nullptr, doc);
    // A replacement swaps one counted file for another, so the count must not change.
    const int files = _NFiles;

    ASSERT_TRUE(ReplaceDocument(view.get(), item, doc, Make("b.pdf").c_str()));
    EXPECT_EQ(Attr(doc, kAttrFilePath), "b.pdf");
    // The name and operation of submission 0 are kept under attributes suffixed "000".
    EXPECT_EQ(Attr(doc, "SEQNAME000"), "a.pdf");
    EXPECT_EQ(Attr(doc, "SEQOPR000"), "new");
    EXPECT_EQ(Attr(doc, kAttrModDocId), "old-id");
    EXPECT_NE(Attr(doc, kAttrDocId), "old-id");
    EXPECT_EQ(Attr(doc, kAttrOperationAtt), "replace");
    EXPECT_EQ(Attr(doc, kAttrSubSequenceInt), "1");
    // The replaced version stays as a nested withdrawn copy that holds the old path and
    // identifier.
    XMLElement* withdrawn = doc->FirstChildElement(kTagDocument);
    ASSERT_NE(withdrawn, nullptr);
    EXPECT_EQ(Attr(withdrawn, kAttrFilePath), "a.pdf");
    EXPECT_EQ(Attr(withdrawn, kAttrOperationAtt), "delete");
    EXPECT_EQ(Attr(withdrawn, kAttrDocId), "old-id");
    EXPECT_EQ(LabelOf(item), Lre(L"b.pdf"));
    EXPECT_EQ(_NFiles, files);
    EXPECT_EQ(_NFiles, CountProjectFiles());
    {
        std::lock_guard lock(services.mutex);
        EXPECT_TRUE(services.boxes.empty());   // no removal question in case C
    }
    EXPECT_TRUE(Exists("a.pdf"));

    // The second replacement in the same submission asks whether to delete the file it replaces;
    // Yes is scripted.
    services.Answer(IDYES);
    const std::string idAfterC = Attr(doc, kAttrDocId);
    ASSERT_TRUE(ReplaceDocument(view.get(), item, doc, Make("c.pdf.sig").c_str()));
    EXPECT_EQ(Attr(doc, kAttrFilePath), "c.pdf.sig");
    EXPECT_EQ(Attr(doc, kAttrExtention), "pdf");   // the same type rule as an add
    EXPECT_NE(Attr(doc, kAttrDocId), idAfterC);
    EXPECT_EQ(Attr(doc, kAttrOperationAtt), "replace");
    EXPECT_FALSE(Exists("b.pdf"));   // the question was answered Yes
    EXPECT_TRUE(Exists("a.pdf"));    // the withdrawn copy still refers to it
    EXPECT_EQ(LabelOf(item), Lre(L"c.pdf.sig"));
}

// A document of submission 0 replaced in follow-up 1, then replaced again in 1 by the replace
// command or by joining the replacement's own file: only the identifier of submission 0 was
// sent, so the replacement goes on naming it.
class ReplacedAgainInTheSameSubmission : public AttachTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReplacedAgainInTheSameSubmission, KeepsNamingTheDocumentThatWasSent)
{
    HTREEITEM item = nullptr;
    XMLElement* doc = ReplacedInFollowUp("a.pdf", item);
    ASSERT_NE(doc, nullptr);
    const std::string firstReplacement = Attr(doc, kAttrDocId);
    ASSERT_EQ(Attr(doc, kAttrModDocId), "old-id");

    services.Answer(IDYES);
    // Parameter true joins b.pdf, the replacement's own file, through an append add; false uses
    // the replace command with a new file.
    if (GetParam()) {
        _curOperationAtt = L"append";
        ASSERT_TRUE(Add(Make("b.pdf"), L"append", "joined-id"));
        // Set back to "new" once the join is done.
        _curOperationAtt = L"new";
        EXPECT_EQ(Docs().size(), 1u);
    } else {
        ASSERT_TRUE(ReplaceDocument(view.get(), item, doc, Make("c.pdf").c_str()));
    }
    EXPECT_EQ(Attr(doc, kAttrModDocId), "old-id");
    EXPECT_NE(Attr(doc, kAttrDocId), firstReplacement);
    EXPECT_EQ(Attr(doc, kAttrOperationAtt), "replace");
    XMLElement* withdrawn = doc->FirstChildElement(kTagDocument);
    ASSERT_NE(withdrawn, nullptr);
    // Only one withdrawn copy exists: the second replacement adds none for the first replacement.
    EXPECT_EQ(withdrawn->NextSiblingElement(kTagDocument), nullptr);
    EXPECT_EQ(Attr(withdrawn, kAttrDocId), "old-id");
    EXPECT_EQ(Attr(withdrawn, kAttrFilePath), "a.pdf");
}

INSTANTIATE_TEST_SUITE_P(Attach, ReplacedAgainInTheSameSubmission, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ByJoiningItsFile" : "ByTheReplaceCommand"; });

// A document appended by a closed follow-up and replaced in the next one under another name:
// the replacement names the document it replaces, as the replacement of any earlier one does.
TEST_F(AttachTest, ReplacementOfADocumentAnEarlierFollowUpAppendedNamesIt)
{
    // The follow-up comes first, so the add belongs to submission 1 as an append.
    FollowUp();
    ASSERT_TRUE(Add(Make("a.pdf"), L"append", "appended-id"));
    XMLElement* doc = Docs().front();
    FollowUp(2);
    rebuild_Tree(nullptr);
    HTREEITEM item = TreeView_FindNode(view.get(), nullptr, doc);

    ASSERT_TRUE(ReplaceDocument(view.get(), item, doc, Make("b.pdf").c_str()));
    EXPECT_EQ(Attr(doc, kAttrModDocId), "appended-id");
    EXPECT_NE(Attr(doc, kAttrDocId), "appended-id");
    // Submission 1's operation and name are kept under attributes suffixed "001".
    EXPECT_EQ(Attr(doc, "SEQOPR001"), "append");
    EXPECT_EQ(Attr(doc, "SEQNAME001"), "a.pdf");
    XMLElement* withdrawn = doc->FirstChildElement(kTagDocument);
    ASSERT_NE(withdrawn, nullptr);
    EXPECT_EQ(Attr(withdrawn, kAttrDocId), "appended-id");
    {
        std::lock_guard lock(services.mutex);
        EXPECT_TRUE(services.boxes.empty());
    }

    // Undoing the replacement restores the appended identifier and path.
    ASSERT_TRUE(DeleteReplaced(view.get(), doc, item));
    EXPECT_EQ(Attr(doc, kAttrDocId), "appended-id");
    EXPECT_EQ(Attr(doc, kAttrFilePath), "a.pdf");
}

TEST_F(AttachTest, ReplacingWithItsOwnFileChangesNothing)
{
    ASSERT_TRUE(Add(Make("a.pdf")));
    XMLElement* doc = Docs().front();
    FollowUp();
    tinyxml2::XMLPrinter before;
    // The document's printed form is taken before the refused replacements so it can be compared
    // in full afterwards.
    doc->Accept(&before);

    // Its own file, a name without a type, and a path with ".." are all refused.
    EXPECT_FALSE(ReplaceDocument(view.get(), nullptr, doc, Full("a.pdf").c_str()));
    EXPECT_FALSE(ReplaceDocument(view.get(), nullptr, doc, Make("noext").c_str()));
    EXPECT_FALSE(ReplaceDocument(view.get(), nullptr, doc, Full("sub/../a2.pdf").c_str()));

    tinyxml2::XMLPrinter after;
    doc->Accept(&after);
    // Equal text means no attribute and no child changed.
    EXPECT_STREQ(before.CStr(), after.CStr());
}

TEST_F(AttachTest, UndoingAReplacementBringsTheFormerFileBack)
{
    HTREEITEM item = nullptr;
    XMLElement* doc = ReplacedInFollowUp("a.docx.sig", item);
    ASSERT_NE(doc, nullptr);

    ASSERT_TRUE(DeleteReplaced(view.get(), doc, item));

    // Undoing restores the name, path and inner type of the ".docx.sig" file from before the
    // replacement.
    EXPECT_EQ(Attr(doc, kAttrFileName), "a.docx.sig");
    EXPECT_EQ(Attr(doc, kAttrFilePath), "a.docx.sig");
    EXPECT_EQ(Attr(doc, kAttrExtention), "docx");
    EXPECT_EQ(Attr(doc, kAttrDocId), "old-id");
    EXPECT_EQ(doc->FirstChildElement(kTagDocument), nullptr);   // the withdrawn copy left the model
    // The tree node of the withdrawn copy is gone as well.
    EXPECT_EQ(view->GetChild(item), nullptr);
    EXPECT_EQ(_NFiles, CountProjectFiles());
}

TEST_F(AttachTest, DeletingADocumentWhoseFileIsGone)
{
    ASSERT_TRUE(Add(Make("a.pdf")));
    XMLElement* doc = Docs().front();
    HTREEITEM item = TreeView_FindNode(view.get(), nullptr, doc);
    // The file is removed behind the program's back before the delete.
    fs::remove(fs::path(WideToUtf8(Full("a.pdf"))));

    // The answer to the delete question is passed in directly.
    DeleteDocument(view.get(), doc, item, IDYES);

    EXPECT_TRUE(Docs().empty());
    EXPECT_EQ(_NFiles, 0);
    // Once the last document is gone, the section's icon returns to the plain image.
    EXPECT_EQ(ImageOf(sectionItem), IMG_SECTION);   // the section lost its last document
}

// A file that two documents share stays on disk until the last of them goes.
TEST_F(AttachTest, SharedFileStaysWhileAnotherDocumentUsesIt)
{
    Make("shared.pdf");
    ASSERT_TRUE(Add(Full("shared.pdf")));
    // Found across the whole project, since no section is given; this is a second section.
    XMLElement* other = Find(kAttrCode, "01002");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(
        AddDoc(view.get(), ItemOf(other), other, 1002, Full("shared.pdf").c_str(), L"0000", L"new", 1, "x", ""));

    // Deleting one of the two documents that share the file leaves the file on disk.
    DeleteDocument(view.get(), Docs().front(), TreeView_FindNode(view.get(), nullptr, Docs().front()), IDYES);
    EXPECT_TRUE(Exists("shared.pdf"));
    // The remaining document is found by name across the project.
    XMLElement* last = Find(kAttrFileName, "shared.pdf");
    DeleteDocument(view.get(), last, TreeView_FindNode(view.get(), nullptr, last), IDYES);
    EXPECT_FALSE(Exists("shared.pdf"));
    EXPECT_EQ(_NFiles, 0);
}

// A path from a damaged project file never makes the program delete outside the folder.
TEST_F(AttachTest, StoredPathOutsideTheFolderIsNeverDeleted)
{
    const fs::path victim = fs::path(WideToUtf8(GetTempFolder())) / "victim.pdf";
    std::ofstream(victim) << "x";
    // The element is built by hand, as a damaged project file would hold it, with a path that
    // climbs out of the folder.
    XMLElement* doc = _ProjectXML.NewElement(kTagDocument);
    doc->SetAttribute(kAttrFilePath, "../victim.pdf");
    doc->SetAttribute(kAttrCode, "1001");
    doc->SetAttribute(kAttrOperationAtt, "new");
    section->InsertEndChild(doc);

    // Deleted without a tree item, and with the delete question answered Yes.
    DeleteDocument(view.get(), doc, nullptr, IDYES);

    EXPECT_TRUE(fs::exists(victim));
    // Removes the victim file so later runs start clean.
    fs::remove(victim);
}

// ---- The model a sequence of operations leaves, attribute names and order included ----

TEST_F(AttachTest, ModelAfterAddReplaceAndWithdraw)
{
    ASSERT_TRUE(Add(Make("sub/a.pdf"), L"new", "id-a"));
    ASSERT_TRUE(Add(Make("b.docx"), L"new", "id-b"));
    FollowUp();
    rebuild_Tree(nullptr);
    XMLElement* a = Doc("a.pdf");
    XMLElement* b = Doc("b.docx");
    // In follow-up 1: a is replaced, b is withdrawn and c is appended, each in its own way.
    ASSERT_TRUE(ReplaceDocument(view.get(), TreeView_FindNode(view.get(), nullptr, a), a, Make("sub/a2.pdf").c_str()));
    SetDocOperation(view.get(), sectionItem, b, "delete", true, nullptr);
    _curOperationAtt = L"append";
    ASSERT_TRUE(AddDoc(view.get(), sectionItem, section, 1001, Make("c.pdf").c_str(), L"0001", L"append", 1, "id-c",
                       "2024-03-06"));

    // Generated identifiers and dates vary; everything else is pinned.
    a->SetAttribute(kAttrDocId, "NEW");
    for (XMLElement* e : Docs())
        e->DeleteAttribute(kAttrLineNumber);
    // Compact printing, so the expected text holds no whitespace between elements.
    tinyxml2::XMLPrinter printer(nullptr, true);
    for (XMLElement* e : Docs())
        e->Accept(&printer);
    // Attribute order is pinned as well; the withdrawn copy has an empty creation date and records
    // "delete" for submission 1.
    const std::string expected =
        "<_Document FilePath=\"sub/a2.pdf\" FileName=\"a2.pdf\" extention=\"pdf\" code=\"1001\" SubSequence=\"0001\" "
        "SubSequenceInt=\"1\" OperationAtt=\"replace\" FileInd=\"1\" DocId=\"NEW\" CreationDate=\"2024-03-05\" "
        "SEQOPR000=\"new\" SEQNAME000=\"a.pdf\" ModDocId=\"id-a\">"
        "<_Document FilePath=\"sub/a.pdf\" FileName=\"a.pdf\" extention=\"pdf\" code=\"1001\" SubSequence=\"0001\" "
        "SubSequenceInt=\"1\" OperationAtt=\"delete\" FileInd=\"1\" DocId=\"id-a\" CreationDate=\"\" "
        "SEQOPR001=\"delete\"/></_Document>"
        "<_Document FilePath=\"b.docx\" FileName=\"b.docx\" extention=\"docx\" code=\"1001\" SubSequence=\"0001\" "
        "SubSequenceInt=\"1\" OperationAtt=\"delete\" FileInd=\"1\" DocId=\"id-b\" CreationDate=\"2024-03-05\" "
        "SEQOPR000=\"new\"/>"
        "<_Document FilePath=\"c.pdf\" FileName=\"c.pdf\" extention=\"pdf\" code=\"1001\" SubSequence=\"0001\" "
        "SubSequenceInt=\"1\" OperationAtt=\"append\" FileInd=\"1\" DocId=\"id-c\" CreationDate=\"2024-03-06\" "
        "SEQOPR001=\"append\"/>";
    EXPECT_EQ(printer.CStr(), expected);
    // Only a2.pdf and c.pdf count: the withdrawn b and the nested withdrawn copy of a do not.
    EXPECT_EQ(_NFiles, 2);
    EXPECT_EQ(_NFiles, CountProjectFiles());
}

TEST(OperationCodeTest, ExactTexts)
{
    EXPECT_EQ(GetOperationCode("new"), 0);
    EXPECT_EQ(GetOperationCode("append"), 1);
    EXPECT_EQ(GetOperationCode("delete"), 2);
    EXPECT_EQ(GetOperationCode("replace"), 3);
    // Matching is exact: other letter case and null both give 0, the same as "new".
    EXPECT_EQ(GetOperationCode("Replace"), 0);
    EXPECT_EQ(GetOperationCode(nullptr), 0);
}

}   // namespace
