// The R.022 import's reading of document elements: children in any order, names, paths and numbers
// that would leave their folders, bodies decoded piece by piece, the reading of the file with its
// bodies left in it, and the one rule for names that attach and import share.
#include "ImportTestSupport.h"

using namespace importtest;

namespace {

// ---- Document elements ----

TEST_F(ImportTest, ChildrenInAnyOrderButTheBodyAfterTheName)
{
    // The name comes before the body, with every other child out of the usual order. The element
    // is taken and its body is stored at 0000/1/late.pdf, under its submission and the module
    // digit of section 01001.
    Doc d;
    d.children = "<hcsdo:OperationAtribute>new</hcsdo:OperationAtribute>"
                 "<hcsdo:SubmissionSequence>0000</hcsdo:SubmissionSequence>"
                 "<csdo:DocName>late.pdf</csdo:DocName>"
                 "<hcsdo:DocCopyBinaryText>" +
                 B64("late body") +
                 "</hcsdo:DocCopyBinaryText>"
                 "<hcsdo:DrugRegistrationDocCode>01001</hcsdo:DrugRegistrationDocCode>"
                 "<csdo:DocCreationDate>2024-01-02</csdo:DocCreationDate>"
                 "<csdo:DocId>late-id</csdo:DocId>";
    // The body comes before the name, so this element is refused. The box can only name it by its
    // place in the file, "Документ № 2".
    Doc early;
    early.children = "<hcsdo:DocCopyBinaryText>" + B64("early body") +
                     "</hcsdo:DocCopyBinaryText>"
                     "<csdo:DocName>early.pdf</csdo:DocName>"
                     "<hcsdo:DrugRegistrationDocCode>01001</hcsdo:DrugRegistrationDocCode>"
                     "<hcsdo:OperationAtribute>new</hcsdo:OperationAtribute>";
    // Both elements are in one file. The refusal of the second does not undo the first.
    Import(WriteXml("order.xml", R022({d, early})));
    XMLElement* late = DocNamed("late.pdf");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(Attr(late, kAttrDocId), "late-id");
    EXPECT_EQ(ReadBytes(project / "0000/1/late.pdf"), "late body");
    EXPECT_EQ(DocNamed("early.pdf"), nullptr);
    ASSERT_EQ(Boxes().size(), 1u);
    ExpectStopBox(Boxes()[0], L"Документ № 2", L"стоит в XML раньше имени документа");
    // The refusal is also written to the log, whose new part NewLog returns.
    EXPECT_NE(NewLog().find("Error! docName still empty!\n"), std::string::npos);
}

// A closed submission keeps what it listed: an element of it is refused, one of a later
// submission is taken.
TEST_F(ImportTest, ClosedSubmissionIsNotChangedByAnImport)
{
    // The letter is attached while submission 0000 is current. It is then closed below, so later
    // imports may not touch it.
    XMLElement* letter = Attach(1001, "letter.pdf", "letter", "id-letter");
    ASSERT_NE(letter, nullptr);
    _Submissions[0].Closed = 1;
    // Each operation aimed at the closed submission is refused the same way, with one box per
    // pass.
    for (const char* op : {"new", "replace", "delete"}) {
        SCOPED_TRACE(op);
        {
            // The recorded boxes are cleared under the services mutex, so each pass counts only
            // its own box.
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        Doc d;
        d.op = op;
        d.id = "id-letter";
        d.name = std::string(op) + ".pdf";
        // A document of submission 0001 in the same file must still come in, so a refusal skips
        // only its own element.
        Doc next = Named("next.pdf", "next", "01001", "next", "0001");
        Import(WriteXml("closed.xml", R022({d, next})));
        // Two documents remain after each pass: the unchanged letter and next.pdf.
        EXPECT_EQ(Documents().size(), 2u);
        EXPECT_EQ(Attr(letter, kAttrOperationAtt), "new");
        EXPECT_EQ(Attr(letter, kAttrFilePath), "letter.pdf");
        // Left out and named; the elements after it come in.
        EXPECT_NE(DocNamed("next.pdf"), nullptr);
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes()[0].text, std::wstring(kImportNotAsSent) + Utf8ToWide("\nДокумент «" + *d.name + "»") +
                                       L" (раздел 01001, последовательность подачи 0000): последовательность подачи "
                                       L"0000 закрыта: то, что она содержит, не изменяется. Элемент не применён.");
        // next.pdf is removed again so that the next pass starts with the letter alone.
        if (XMLElement* n = DocNamed("next.pdf"))
            DeleteDocument(view.get(), n, ItemOf(n), IDNO);
    }
    // A replacement from the later submission 0001 takes effect. The letter takes the new name,
    // submission and DocId, and keeps its former path in a child _Document. The old file stays on
    // disk with its bytes.
    const Doc later = Replacement("id-letter-2", "id-letter", "letter2.pdf", "letter v2", "0001");
    Import(WriteXml("later.xml", R022({later})));
    EXPECT_EQ(Attr(letter, kAttrFileName), "letter2.pdf");
    EXPECT_EQ(Attr(letter, kAttrSubSequence), "0001");
    EXPECT_EQ(Attr(letter, kAttrDocId), "id-letter-2");
    ASSERT_NE(letter->FirstChildElement(kTagDocument), nullptr);
    EXPECT_EQ(Attr(letter->FirstChildElement(kTagDocument), kAttrFilePath), "letter.pdf");
    EXPECT_EQ(ReadBytes(project / "letter.pdf"), "letter");
    // The project's file count kept in _NFiles must agree with the files on disk after the
    // replacement.
    EXPECT_EQ(_NFiles, CountProjectFiles());
}

TEST_F(ImportTest, DocumentOfALaterSubmissionIsNotReplacedFromAnEarlierOne)
{
    XMLElement* letter = Attach(1001, "letter.pdf", "letter", "id-letter");
    ASSERT_NE(letter, nullptr);
    TSubmission next;
    InitSubmission(next);
    // A second submission, number 1, is made current, so the ReplaceDocument below records the
    // change in 0001.
    next.Number = 1;
    _Submissions.push_back(next);
    SetCurrentSubmission(1);
    WriteBytes(project / "0001/letter2.pdf", "letter v2");
    ASSERT_TRUE(ReplaceDocument(view.get(), ItemOf(letter), letter,
                                Utf8ToWide((project / "0001/letter2.pdf").string()).c_str()));
    const std::string id = Attr(letter, kAttrDocId);
    // Replacement is called without a submission, and the box shows that the element was read as
    // 0000. An earlier submission may not undo a change made in a later one, so the letter keeps
    // its 0001 name and DocId.
    Import(WriteXml("earlier.xml", R022({Replacement("id-3", id, "letter3.pdf", "letter v3")})));
    EXPECT_EQ(Attr(letter, kAttrFileName), "letter2.pdf");
    EXPECT_EQ(Attr(letter, kAttrDocId), id);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, std::wstring(kImportNotAsSent) +
                                   L"\nДокумент «letter3.pdf» (раздел 01001, последовательность подачи 0000): документ "
                                   L"с DocId «" +
                                   Utf8ToWide(id) +
                                   L"» изменён позже, в последовательности подачи 0001 (сейчас это «letter2.pdf»). "
                                   L"Замена не применена.");
    EXPECT_EQ(_NFiles, CountProjectFiles());
}

// a gives submission 0003. b has none and carries 0003 over from a. c has an operation that is not
// recognised, so it is read but not created.
TEST_F(ImportTest, SubmissionCarriesOverAndEveryNumberUpToItGetsItsRecord)
{
    Doc a, b, c;
    a.sub = "0003";
    b.id = "id-b";
    b.name = "b.pdf";
    b.sub.reset();
    c.id = "id-c";
    c.name = "c.pdf";
    c.sub = "0001";
    c.op = "Unknown";
    Import(WriteXml("subs.xml", R022({a, b, c})));
    EXPECT_EQ(Attr(DocNamed("b.pdf"), kAttrSubSequence), "0003");
    EXPECT_EQ(Attr(DocNamed("doc.pdf"), kAttrSubSequence), "0003");
    EXPECT_EQ(DocNamed("c.pdf"), nullptr);   // read, but no operation to carry out
    // Numbers are places in the list: the gap before 3 is filled, the list stays in order.
    EXPECT_EQ(SubmissionNumbers(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(fs::exists(project / "0003/1/b.pdf"));
    EXPECT_EQ(SubmissionItems(), 4);
}

// "New" with a capital letter is not the operation new. The element still creates its substance
// and submission 0001. The second element, with no operation at all, is refused too, and both
// appear in one end report.
TEST_F(ImportTest, OperationThatIsNotExactlyAnAddOperationCreatesOnlyTheSubstanceAndTheSubmission)
{
    Doc d;
    d.op = "New";
    d.api = "Ибупрофен,Завод";
    d.sub = "0001";
    Doc missing;
    missing.op.reset();
    Import(WriteXml("ops.xml", R022({d, missing})));
    EXPECT_TRUE(Documents().empty());
    EXPECT_EQ(SubmissionNumbers(), (std::vector<int>{0, 1}));
    ASSERT_EQ(_Substantion.size(), 1u);
    EXPECT_EQ(MakeSubstanceLabel(_Substantion[0].rec), L"Ибупрофен:Завод");
    // Nothing is done, and the end report says so.
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text,
              std::wstring(kImportNotAsSent) +
                  L"\nДокумент «doc.pdf» (раздел 01001, последовательность подачи 0001): операция «New» не из new, "
                  L"append, replace, delete (они пишутся строчными буквами, без пробелов). Документ не импортирован."
                  L"\nДокумент «doc.pdf» (раздел 01001, последовательность подачи 0000): нет операции "
                  L"(hcsdo:OperationAtribute). Документ не импортирован.");
}

TEST_F(ImportTest, NoSubmissionAtAllAfterTheDocumentsIsReported)
{
    // With the submission list emptied and the only document refused for its empty name, a second
    // box reports that no submission exists.
    _Submissions.clear();
    Doc d;
    d.children = "<csdo:DocName></csdo:DocName>";
    Import(WriteXml("none.xml", R022({d})));
    ASSERT_EQ(Boxes().size(), 2u);
    ExpectStopBox(Boxes()[0], L"Документ № 1", L"нет имени документа (csdo:DocName)");
    EXPECT_EQ(Boxes()[1].text, kImportNoSubmissions);
    EXPECT_NE(NewLog().find("Cannot read DocName!\n"), std::string::npos);
}

TEST_F(ImportTest, CancelledImportTakesNoFurtherDocument)
{
    tinyxml2::XMLDocument doc;
    Doc a, b;
    b.name = "b.pdf";
    const std::string xml = R022({a, b});
    ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    XMLElement* first = doc.FirstChildElement()->FirstChildElement("hccdo:RegistrationDossierDocDetails");
    // With the cancel flag set before the call, ImportDocuments is called directly on the first
    // element. It still returns true, but no document is added.
    _break_background_thread = true;
    EXPECT_TRUE(ImportDocuments(first, view.get(), Utf8ToWide(base.string() + "/")));
    EXPECT_TRUE(Documents().empty());
}

// ---- Names, paths and numbers from the file ----

struct MaliciousCase {
    // One row per hostile change to the default Doc. why and document are the two parts the stop
    // box must show.
    const char* name;
    std::function<void(Doc&)> change;
    const wchar_t* why;      // the reason the box gives
    std::wstring document;   // how the box names the document
};

class ImportMaliciousTable : public ImportTest, public ::testing::WithParamInterface<MaliciousCase> {};

TEST_P(ImportMaliciousTable, ElementIsRefusedAndNothingLeavesItsFolder)
{
    // The setup gives a file outside the XML folder, a file inside it, and a symbolic link inside
    // that points outside. Whatever the row changes, nothing is imported, one stop box gives its
    // reason, the outside folder is unchanged, and the project stays empty.
    const MaliciousCase& c = GetParam();
    const fs::path xmlFolder = base / "xml";
    WriteBytes(base / "outside" / "secret.pdf", "secret");
    WriteBytes(xmlFolder / "0000" / "ok.pdf", "inside");
    fs::create_directories(xmlFolder / "0000");
    fs::create_symlink(base / "outside" / "secret.pdf", xmlFolder / "0000" / "link.pdf");
    // A snapshot of the outside folder before the import, compared after it, so that no write
    // there goes unnoticed.
    const std::vector<std::string> outsideBefore = FilesBelow(base / "outside");

    Doc d;
    c.change(d);
    Import(WriteXml("bad.xml", R022({d})));
    EXPECT_TRUE(Documents().empty());
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    ExpectStopBox(boxes[0], c.document, c.why);
    EXPECT_EQ(FilesBelow(base / "outside"), outsideBefore);
    EXPECT_EQ(FilesBelow(project), std::vector<std::string>{});
    // "../evil.pdf" could land in the base folder or beside the temporary folder, so both places
    // are checked.
    EXPECT_FALSE(fs::exists(base / "evil.pdf"));
    EXPECT_FALSE(fs::exists(fs::path(WideToUtf8(GetTempFolder())).parent_path() / "evil.pdf"));
}

// Reason text for a name that carries folders, parents, an absolute path, or more length than
// allowed.
const wchar_t* kBadName = L"недопустимо: имя должно быть именем файла без папок";

// Reason text for an archive path (path05) that leaves the XML file's folder, including through a
// link.
const wchar_t* kBadSource = L"ведёт за пределы папки XML файла";

// Reason text for a submission that is not digits only, or lies outside 0000 to 0099.
const wchar_t* kBadSubmission = L"недопустим: номер состоит только из цифр, от 0000 до 0099";

const wchar_t* kNoType = L"нет типа файла (расширения)";

// The names are 300 letters plus ".pdf" and longer than the 255 accepted in kSharedNames. ".sig"
// alone counts as no type. In "/0000/.." the archive path ends at the XML folder itself. In
// "/0000/link.pdf" it stays inside by name but the link leads outside. "0100" is one past the
// highest submission allowed.
INSTANTIATE_TEST_SUITE_P(
    Import, ImportMaliciousTable,
    ::testing::Values(
        MaliciousCase{"NameWithParent", [](Doc& d) { d.name = "../evil.pdf"; }, kBadName, L"Документ «../evil.pdf»"},
        MaliciousCase{"NameWithFolder", [](Doc& d) { d.name = "sub/evil.pdf"; }, kBadName, L"Документ «sub/evil.pdf»"},
        MaliciousCase{"NameWithBackslash", [](Doc& d) { d.name = "..\\evil.pdf"; }, kBadName,
                      L"Документ «..\\evil.pdf»"},
        MaliciousCase{"NameDotDot", [](Doc& d) { d.name = ".."; }, kBadName, L"Документ «..»"},
        MaliciousCase{"NameAbsolute", [](Doc& d) { d.name = "/tmp/evil.pdf"; }, kBadName, L"Документ «/tmp/evil.pdf»"},
        MaliciousCase{"NameTooLong", [](Doc& d) { d.name = std::string(300, 'n') + ".pdf"; }, kBadName,
                      L"Документ «" + QuoteForMessage(std::string_view(std::string(300, 'n'))) + L"»"},
        MaliciousCase{"NameWithoutType", [](Doc& d) { d.name = "evil"; }, kNoType, L"Документ «evil»"},
        MaliciousCase{"SignatureWithoutType", [](Doc& d) { d.name = "evil.sig"; }, kNoType, L"Документ «evil.sig»"},
        MaliciousCase{"ArchivePathWithParent",
                      [](Doc& d) {
                          d.path05 = "/../outside/secret.pdf";
                          d.name = "secret.pdf";
                      },
                      kBadSource, L"Документ «secret.pdf»"},
        MaliciousCase{"ArchivePathDownAndUp",
                      [](Doc& d) {
                          d.path05 = "/0000/../../outside/secret.pdf";
                          d.name = "secret.pdf";
                      },
                      kBadSource, L"Документ «secret.pdf»"},
        MaliciousCase{"ArchivePathAbsolute",
                      [](Doc& d) {
                          d.path05 = "//etc/passwd";
                          d.name = "passwd.pdf";
                      },
                      kBadSource, L"Документ «passwd.pdf»"},
        MaliciousCase{"ArchivePathBackslashes",
                      [](Doc& d) {
                          d.path05 = "\\..\\outside\\secret.pdf";
                          d.name = "secret.pdf";
                      },
                      kBadSource, L"Документ «secret.pdf»"},
        MaliciousCase{"ArchivePathTheFolderItself", [](Doc& d) { d.path05 = "/0000/.."; }, kBadSource,
                      L"Документ «doc.pdf»"},
        MaliciousCase{"ArchivePathThroughALink",
                      [](Doc& d) {
                          d.path05 = "/0000/link.pdf";
                          d.name = "secret.pdf";
                      },
                      kBadSource, L"Документ «secret.pdf»"},
        MaliciousCase{"SubmissionWithFolders", [](Doc& d) { d.sub = "0000/../.."; }, kBadSubmission,
                      L"Документ «doc.pdf»"},
        MaliciousCase{"SubmissionNegative", [](Doc& d) { d.sub = "-1"; }, kBadSubmission, L"Документ «doc.pdf»"},
        MaliciousCase{"SubmissionWithLetters", [](Doc& d) { d.sub = "1a"; }, kBadSubmission, L"Документ «doc.pdf»"},
        MaliciousCase{"SubmissionWithBlank", [](Doc& d) { d.sub = " 1"; }, kBadSubmission, L"Документ «doc.pdf»"},
        MaliciousCase{"SubmissionBeyondTheLimit", [](Doc& d) { d.sub = "0100"; }, kBadSubmission,
                      L"Документ «doc.pdf»"},
        MaliciousCase{"SubmissionTooLong", [](Doc& d) { d.sub = "00000000000000000001"; }, kBadSubmission,
                      L"Документ «doc.pdf»"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, ProjectFolderThatLeadsElsewhereIsNotWrittenThrough)
{
    fs::create_directories(base / "outside");
    // The project's submission folder 0000 is itself a link to a folder outside. Writing through
    // it would place the file outside the project, so the element is refused and the outside
    // folder stays empty.
    fs::create_symlink(base / "outside", project / "0000");
    Import(WriteXml("a.xml", R022({Doc{}})));
    EXPECT_TRUE(Documents().empty());
    ASSERT_EQ(Boxes().size(), 1u);
    ExpectStopBox(Boxes()[0], L"Документ «doc.pdf»", L"файл документа оказался бы вне папки проекта");
    EXPECT_EQ(FilesBelow(base / "outside"), std::vector<std::string>{});
}

// An archive path that stays inside the XML folder is copied. Its project path follows the
// submission and the module of section 12001 ("0000/3"), not the folders of the archive path
// ("0000/1").
TEST_F(ImportTest, ArchivePathFoundInsideTheXmlFolderIsCopied)
{
    WriteBytes(base / "xml" / "0000" / "1" / "form.pdf", "form");
    Doc d;
    d.path05 = "/0000/1/form.pdf";
    d.name = "form.pdf";
    d.code = "12001";
    Import(WriteXml("index.xml", R022({d})));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(ReadBytes(project / "0000/3/form.pdf"), "form");
    EXPECT_EQ(Attr(DocNamed("form.pdf"), kAttrFilePath), "0000/3/form.pdf");
}

// ---- The decoding of bodies ----

TEST(ImportBase64, LargeBodyIsDecodedPieceByPieceToTheSameBytes)
{
    // A fixed seed gives the same bytes on each run. 9 MiB plus 2 bytes leaves two bytes over, so
    // the text ends in one "=" and spans several decoding pieces.
    std::mt19937 random(7);
    std::string bytes(9 * 1024 * 1024 + 2, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random());
    const std::string text = B64(bytes);
    const fs::path path = fs::path(WideToUtf8(GetTempFolder())) / "decoded.bin";
    ASSERT_TRUE(base64byte2File(text.data(), text.size(), Utf8ToWide(path.string())));
    EXPECT_EQ(Md5Of(ReadBytes(path)), Md5Of(bytes));
    EXPECT_EQ(fs::file_size(path), bytes.size());

    // Padding inside the text, at the end of a piece, is no end of the body.
    std::string padded = text;
    // The last character of the first 4 MiB of text becomes "=". The decoding must fail and leave
    // no file behind.
    padded[(std::size_t{4} << 20) - 1] = '=';
    EXPECT_FALSE(base64byte2File(padded.data(), padded.size(), Utf8ToWide(path.string())));
    EXPECT_FALSE(fs::exists(path));
    // Three characters are not a whole base64 group, so the decoding is refused and no file is
    // left.
    EXPECT_FALSE(base64byte2File("YWJ", 3, Utf8ToWide(path.string())));
    EXPECT_FALSE(fs::exists(path));
    // Empty text is a valid empty body and gives a file of zero bytes.
    ASSERT_TRUE(base64byte2File("", 0, Utf8ToWide(path.string())));
    EXPECT_EQ(fs::file_size(path), 0u);
    fs::remove(path);
}

// ---- The reading of the file: bodies left in it, everything else as the parser reads it ----

// The document as the parser prints it, each body marker put back to the text it stands for and
// white space inside bodies left out (it is no part of the base64 text).
std::string PrintWithBodies(tinyxml2::XMLDocument& doc, const ImportBodies* bodies, const std::string& file)
{
    // The stack visits every node of the document. Changes are made per text node, so the order of
    // the visit does not change the result.
    if (bodies)
        bodies->PutBack(doc);
    std::vector<tinyxml2::XMLNode*> stack{&doc};
    while (!stack.empty()) {
        tinyxml2::XMLNode* n = stack.back();
        stack.pop_back();
        ImportBodies::Range range;
        // A text node that Find recognises gets the bytes of its range from the file. This
        // compares the reader's document with the parser's, which holds the body itself.
        if (n->ToText() && bodies && bodies->Find(n->Value(), range))
            n->SetValue(file.substr(range.offset, range.length).c_str());
        const XMLElement* parent = n->Parent() ? n->Parent()->ToElement() : nullptr;
        // White space is stripped from body text in both documents, so wrapped bodies compare
        // equal however the reader stores them.
        if (n->ToText() && parent && std::strcmp(parent->Name(), "hcsdo:DocCopyBinaryText") == 0) {
            std::string text = n->Value();
            text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return std::strchr(" \t\r\n", c); }),
                       text.end());
            n->SetValue(text.c_str());
        }
        for (tinyxml2::XMLNode* c = n->FirstChild(); c; c = c->NextSibling())
            stack.push_back(c);
    }
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return printer.CStr();
}

TEST(ImportReader, DocumentIsTheParsersOwnWithBodiesLeftInTheFile)
{
    const std::string body = "<hcsdo:DocCopyBinaryText mediaTypeCode=\"*.pdf\">";
    const std::string end = "</hcsdo:DocCopyBinaryText>";
    // Each case is also parsed by tinyxml2 directly. The reader must succeed exactly when that
    // parse succeeds, give the same error text when it fails, and print the same document when it
    // succeeds.
    const std::string cases[] = {
        "<r>" + body + "QUJD" + end + "</r>",
        "<r>" + body + "QUJD" + end + body + "QUI=" + end + "</r>",
        // Wrapped and surrounded by blanks: left in the file, the line numbers kept.
        "<r>" + body + "QU\r\nJD" + end + "</r>",
        "<r>" + body + "QU\nJD" + end + "</r>",
        "<r>" + body + " QUJD" + end + "</r>",
        "<r>" + body + "\n  QU\n  JD\n" + end + "\n<bad",
        // Left to the parser: a comment first, entities, blanks alone, a CDATA section.
        "<r>" + body + "<!-- c -->QUJD" + end + "</r>",
        "<r>" + body + "QU&#74;D" + end + "</r>",
        "<r>" + body + "   " + end + "</r>",
        "<r>" + body + "<![CDATA[QUJD]]>" + end + "</r>",
        "<r>" + body + "QUJD</hcsdo:DocCopyBinaryText >" + "</r>",
        "<r><hcsdo:DocCopyBinaryText/>QUJD" + end + "</r>",
        // Where the parser sees no body text, none is taken.
        "<r><!-- " + body + "QUJD" + end + " --></r>",
        "<r a=\"" + body + "QUJD" + end + "\"/>",
        "<r><![CDATA[" + body + "QUJD" + end + "]]></r>",
        "<?pi " + body + "QUJD" + end + "?><r/>",
        "<r><x b='>'>" + body + "QUJD" + end + "</x></r>",
        // Faults stay the parser's faults, with the same text and line.
        "<r>\n" + body + "QUJD" + end + "\n<bad",
        "<r>" + body + "QUJD" + end + "</q>",
        "<r>" + body + "QUJD" + end + "</r><extra>",
        "<r>" + body + std::string("QU\0JD", 6) + end + "</r>",
        "",
        "<r>" + body + "QUJD",
    };
    const fs::path path = fs::path(WideToUtf8(GetTempFolder())) / "reader.xml";
    for (const std::string& xml : cases) {
        WriteBytes(path, xml);
        tinyxml2::XMLDocument expected(true, tinyxml2::PRESERVE_WHITESPACE);
        const tinyxml2::XMLError expectedResult = expected.Parse(xml.data(), xml.size());
        tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        ImportBodies bodies;
        std::string error;
        const bool ok = LoadImportDocument(Utf8ToWide(path.string()), doc, bodies, error);
        ASSERT_EQ(ok, expectedResult == tinyxml2::XML_SUCCESS) << xml;
        if (!ok) {
            EXPECT_EQ(error, expected.ErrorStr()) << xml;
            continue;
        }
        EXPECT_EQ(PrintWithBodies(doc, &bodies, xml), PrintWithBodies(expected, nullptr, xml)) << xml;
    }
    // The common case leaves the text in the file.
    WriteBytes(path, cases[1]);
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    ImportBodies bodies;
    std::string error;
    ASSERT_TRUE(LoadImportDocument(Utf8ToWide(path.string()), doc, bodies, error));
    const XMLElement* first = doc.FirstChildElement()->FirstChildElement();
    ImportBodies::Range range;
    ASSERT_TRUE(bodies.Find(ImportFirstChildValue(first), range));
    EXPECT_EQ(cases[1].substr(range.offset, range.length), "QUJD");
    EXPECT_FALSE(bodies.Find("QUJD", range));
    const fs::path out = fs::path(WideToUtf8(GetTempFolder())) / "reader.bin";
    // ToFile decodes the range from the file, and "QUJD" gives "ABC".
    ASSERT_TRUE(bodies.ToFile(range, Utf8ToWide(out.string())));
    EXPECT_EQ(ReadBytes(out), "ABC");
    // A wrapped body too, its blanks skipped.
    WriteBytes(path, cases[2]);
    tinyxml2::XMLDocument wrapped(true, tinyxml2::PRESERVE_WHITESPACE);
    ImportBodies wrappedBodies;
    ASSERT_TRUE(LoadImportDocument(Utf8ToWide(path.string()), wrapped, wrappedBodies, error));
    ASSERT_TRUE(wrappedBodies.Find(ImportFirstChildValue(wrapped.FirstChildElement()->FirstChildElement()), range));
    EXPECT_TRUE(range.blanks);
    ASSERT_TRUE(wrappedBodies.ToFile(range, Utf8ToWide(out.string())));
    EXPECT_EQ(ReadBytes(out), "ABC");
    fs::remove(out);
    fs::remove(path);
}

// The file is read through a window of 1 MiB: a tag, a body, a comment or a text longer than the
// window or standing across its end reads as the parser reads the whole file, lines included.
TEST(ImportReader, TextAcrossTheReadingWindowIsTheParsersOwn)
{
    const std::string body = "<hcsdo:DocCopyBinaryText mediaTypeCode=\"*.pdf\">";
    const std::string end = "</hcsdo:DocCopyBinaryText>";
    // Builds text from n groups of "QUJD". When wrap is not zero, CR LF follows every wrap-th
    // group.
    auto base64 = [](std::size_t groups, std::size_t wrap) {
        std::string text;
        for (std::size_t g = 0; g < groups; ++g) {
            text += "QUJD";
            if (wrap && (g + 1) % wrap == 0)
                text += "\r\n";
        }
        return text;
    };
    const std::size_t kMiB = std::size_t{1} << 20;
    const std::string large = base64(kMiB * 3 / 4 * 3, 0);   // 3 MiB of text in one line
    // 512 Ki groups with a line break after every 19 groups make text of about 2 MiB across many
    // lines.
    const std::string wrapped = base64(kMiB / 2, 19);
    const std::string entity = base64(kMiB / 2, 0) + "&#74;" + base64(kMiB / 4, 0);
    const std::string comment = "<!--" + std::string(kMiB + kMiB / 2, '-' + 1) + "-->";
    // The quoted value holds 1 MiB plus 7 characters of ">". None of them may end the tag, and the
    // value is longer than the window.
    const std::string longTag = "<x a=\"" + std::string(kMiB + 7, '>') + "\">";
    struct Case {
        const char* what;
        std::string xml;
    };
    const Case cases[] = {
        {"a body longer than the window", "<r>\n" + body + large + end + "\n<e/></r>"},
        {"a wrapped body", "<r>\n" + body + wrapped + end + "\n<e/></r>"},
        {"a body with an entity, read again", "<r>\n" + body + entity + end + "\n<e/></r>"},
        {"a long comment", "<r>\n" + comment + "\n" + body + "QUJD" + end + "\n<e/></r>"},
        {"a long tag", "<r>\n" + longTag + body + "QUJD" + end + "</x>\n<e/></r>"},
        {"bodies around the window's end", "<r>\n" + body + base64(kMiB / 4 - 40, 0) + end + "\n" + body + "QUJD" +
                                               end + "\n" + body + "QU\nJD" + end + "\n<e/></r>"},
    };
    const fs::path path = fs::path(WideToUtf8(GetTempFolder())) / "window.xml";
    // Line numbers of all elements in document order. Children are pushed last to first, so they
    // are popped first to last.
    auto lines = [](tinyxml2::XMLDocument& doc) {
        std::vector<int> numbers;
        std::vector<const XMLElement*> stack{doc.FirstChildElement()};
        while (!stack.empty()) {
            const XMLElement* e = stack.back();
            stack.pop_back();
            numbers.push_back(e->GetLineNum());
            for (const XMLElement* c = e->LastChildElement(); c; c = c->PreviousSiblingElement())
                stack.push_back(c);
        }
        return numbers;
    };
    for (const Case& c : cases) {
        // Shifted by a few bytes at a time, so that each tag and body meets the window's end.
        for (const std::size_t shift :
             {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{40}, std::size_t{97}}) {
            SCOPED_TRACE(std::string(c.what) + ", shifted by " + std::to_string(shift));
            const std::string xml = "<?xml version=\"1.0\"?>" + std::string(shift, ' ') + c.xml;
            WriteBytes(path, xml);
            tinyxml2::XMLDocument expected(true, tinyxml2::PRESERVE_WHITESPACE);
            ASSERT_EQ(expected.Parse(xml.data(), xml.size()), tinyxml2::XML_SUCCESS);
            tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
            ImportBodies bodies;
            std::string error;
            ASSERT_TRUE(LoadImportDocument(Utf8ToWide(path.string()), doc, bodies, error)) << error;
            EXPECT_EQ(lines(doc), lines(expected));
            EXPECT_EQ(PrintWithBodies(doc, &bodies, xml), PrintWithBodies(expected, nullptr, xml));
        }
    }
    fs::remove(path);
}

// One rule for a document's name, shared by attach and import: what the program attaches it
// exports and imports again; what it refuses to attach the import refuses too, saying why.
struct SharedNameCase {
    // label names the test. taken says whether both attach and import accept the name.
    const char* label;
    std::string name;
    bool taken;
};

// The longest name accepted is 251 letters plus ".pdf", 255 characters in all. Backslash, tab,
// DEL, a name with no type, and ".sig" with no type before it are refused by both.
const SharedNameCase kSharedNames[] = {
    {"Plain", "отчёт.pdf", true},
    {"DotsInside", "Итоги...pdf", true},
    {"DoubleDotBeforeType", "a..b.pdf", true},
    {"OtherType", "таблица.xlsx", true},
    {"TextFile", "notes.txt", true},
    {"Signed", "a.docx.sig", true},
    {"LongestName", std::string(251, 'n') + ".pdf", true},
    {"Backslash", "a\\b.pdf", false},
    {"Tab", "a\tb.pdf", false},
    {"Delete",
     "a\x7F"
     "b.pdf",
     false},
    {"NoType", "README", false},
    {"SignatureWithoutType", "x.sig", false},
};

class SharedNameRule : public ImportTest, public ::testing::WithParamInterface<SharedNameCase> {};

TEST_P(SharedNameRule, AttachAndImportAgree)
{
    const SharedNameCase& c = GetParam();
    const std::string content = "%PDF-1.4 " + std::string(c.label);
    WriteBytes(project / "in" / c.name, content);
    HTREEITEM section = TreeView_FindCode(view.get(), Root(), 1001);
    const std::wstring full = Utf8ToWide((project / "in" / c.name).string());
    // The file is attached to section 1001 in the current submission with operation new. The
    // result must match the row.
    const bool attached = AddDoc(view.get(), section, TreeView_GetNode(view.get(), section), 1001, full.c_str(),
                                 _curSubSequence.c_str(), L"new", 1, "id-1", "2024-02-03");
    EXPECT_EQ(attached, c.taken);

    // Exported and imported into a new project: the same document comes back.
    fs::path xml;
    // An attached document is exported with its body embedded. A refused one cannot be exported,
    // so an element with the same name and body is written by hand.
    if (attached) {
        xml = ExportEmbedded("names.xml");
    } else {
        Doc d;
        d.name = c.name;
        d.body = content;
        xml = WriteXml("names.xml", R022({d}));
    }
    // The import goes into a new, empty project. What it holds afterwards comes only from the XML
    // file.
    NewProject("target");
    Import(xml);
    XMLElement* doc = DocNamed(c.name.c_str());
    EXPECT_EQ(doc != nullptr, c.taken);
    if (c.taken) {
        EXPECT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
        ASSERT_NE(doc, nullptr);
        // The file named by the element's FilePath holds the bytes that were attached or sent.
        EXPECT_EQ(ReadBytes(project / Attr(doc, kAttrFilePath)), content);
    } else {
        ASSERT_EQ(Boxes().size(), 1u);
        // The refusal is one data error box whose text begins with the import's error header,
        // followed by the document's name, and no file is written.
        EXPECT_EQ(Boxes()[0].text.rfind(std::wstring(kImportDataError) + L"\nДокумент «", 0), 0u);
        EXPECT_TRUE(FilesBelow(project).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Names, SharedNameRule, ::testing::ValuesIn(kSharedNames),
                         [](const auto& info) { return std::string(info.param.label); });

}   // namespace
