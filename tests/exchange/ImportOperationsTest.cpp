// The R.022 import's applying of operations: the routing to sections and substance branches, the
// substances named by the documents, replacement and withdrawal, and the files of peers.
#include "ImportTestSupport.h"

using namespace importtest;

namespace {

// ---- Routing to the branches of substances and solvents ----

struct RouteCase {
    const char* name;
    std::optional<std::string> api;
    std::optional<std::string> solvent;
    std::string code;
    bool imported;
    const char* branchPrefix = nullptr;   // the branch that must hold the document
    const char* label = nullptr;          // the label in that branch's name
    bool onBranchItself = false;
    int sectionCode = 0;            // the code of the document's section
    const wchar_t* why = nullptr;   // not imported: the reason the box gives
};

class ImportRouteTable : public ImportTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ImportRouteTable, DocumentLandsBelowTheBranchOfItsSubstance)
{
    const RouteCase& c = GetParam();
    // A first document names substance 1 and the solvent, so that the case's texts find them.
    Doc setup;
    setup.name = "setup.pdf";
    setup.op = "none";
    setup.api = "Первая,Завод";
    Doc setup2 = setup;
    setup2.api = "Вторая,Фабрика";
    setup2.solvent = "Вода,Поставщик";
    Doc d;
    d.api = c.api;
    d.solvent = c.solvent;
    d.code = c.code;
    Import(WriteXml("route.xml", R022({setup, setup2, d})));
    XMLElement* doc = DocNamed("doc.pdf");
    if (!c.imported) {
        EXPECT_EQ(doc, nullptr);
        ASSERT_EQ(Boxes().size(), 1u);
        ExpectStopBox(Boxes()[0], L"Документ «doc.pdf»", c.why);
        EXPECT_NE(NewLog().find("TreeView_FindCode cannot find code"), std::string::npos);
        return;
    }
    ASSERT_NE(doc, nullptr) << WideToUtf8(BoxTexts().empty() ? L"" : BoxTexts().front());
    const XMLElement* section = doc->Parent()->ToElement();
    EXPECT_EQ(getItemCode(section), c.sectionCode);
    if (c.branchPrefix) {
        const XMLElement* branch = c.onBranchItself ? section : BranchOf(doc, c.branchPrefix);
        ASSERT_NE(branch, nullptr);
        const std::string name = branch->Attribute(kAttrName);
        EXPECT_EQ(name.rfind(c.branchPrefix, 0), 0u) << name;
        EXPECT_NE(name.find(c.label), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Import, ImportRouteTable,
    ::testing::Values(
        RouteCase{
            "ApiBelowTheFirstBranch", "Вторая,Фабрика", {}, "09005", true, "2.3.S", "[Вторая:Фабрика]", false, 9005},
        RouteCase{
            "ApiBelowTheSecondBranch", "Вторая,Фабрика", {}, "12003", true, "3.2.S", "[Вторая:Фабрика]", false, 12003},
        RouteCase{"ApiOnTheBranchItself", "Первая,Завод", {}, "09003", true, "2.3.S", "[Первая:Завод]", true, 9003},
        RouteCase{"SolventBelowTheFirstBranch",
                  {},
                  "Вода,Поставщик",
                  "09013",
                  true,
                  "2.3.P",
                  "[Вода:Поставщик]",
                  false,
                  9013},
        RouteCase{"SolventBelowTheSecondBranch",
                  {},
                  "Вода,Поставщик",
                  "13001",
                  true,
                  "3.2.P",
                  "[Вода:Поставщик]",
                  false,
                  13001},
        RouteCase{
            "SolventOnTheBranchItself", {}, "Вода,Поставщик", "09011", true, "2.3.P", "[Вода:Поставщик]", true, 9011},
        RouteCase{"ApiWithACodeOfAnotherModule",
                  "Первая,Завод",
                  {},
                  "02001",
                  false,
                  nullptr,
                  nullptr,
                  false,
                  0,
                  L"в досье нет раздела с кодом 02001."},
        RouteCase{"BothTextsTheSolventWins", "Первая,Завод", "Вода,Поставщик", "09005", false, nullptr, nullptr, false,
                  0, L"в досье нет раздела с кодом 09005."},
        RouteCase{"BothTextsSolventCode", "Первая,Завод", "Вода,Поставщик", "09013", true, "2.3.P", "[Вода:Поставщик]",
                  false, 9013},
        RouteCase{
            "UnknownCode", {}, {}, "77777", false, nullptr, nullptr, false, 0, L"в досье нет раздела с кодом 77777."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, SectionNamedByItsTitleForCode99999)
{
    Doc d;
    d.code = "99999";
    d.title = "сопроводительное ПИСЬМО";
    Import(WriteXml("title.xml", R022({d})));
    XMLElement* doc = DocNamed("doc.pdf");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Attr(doc->Parent()->ToElement(), kAttrCode), "01001");
    EXPECT_EQ(Attr(doc, kAttrCode), "1001");
}

// Adding and withdrawing pass over an ignored code alike, and say so in the trace in the same words.
class IgnoredCodeTable : public ImportTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(IgnoredCodeTable, IgnoredCodeWithoutSectionIsSkippedAndTheImportGoesOn)
{
    Doc ignored;
    ignored.op = GetParam();
    ignored.code = "04029";
    ignored.name = "ignored.pdf";
    Doc next;
    Import(WriteXml("ignored.xml", R022({ignored, next})));
    EXPECT_EQ(DocNamed("ignored.pdf"), nullptr);
    EXPECT_NE(DocNamed("doc.pdf"), nullptr);
    EXPECT_TRUE(Boxes().empty());
    const std::string log = NewLog();
    const std::size_t check = log.find("curItem = NULL, check ImportIgnoreItems");
    ASSERT_NE(check, std::string::npos) << log;
    EXPECT_NE(log.find("docCode 4029 is found in ImportIgnoreItems, Ignore", check), std::string::npos) << log;
    EXPECT_EQ(log.find("is not found in ImportIgnoreItems"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Import, IgnoredCodeTable, ::testing::Values("new", "delete"),
                         [](const auto& info) { return std::string(info.param); });

// ---- Substances and solvents named by the documents ----

TEST_F(ImportTest, SubstancesAreNamedAppendedAndFoundAgain)
{
    Doc a, b, c, d, e;
    a.api = "Альфа,Завод";
    a.name = "a.pdf";
    b.api = "Бета,Фабрика";
    b.name = "b.pdf";
    c.api = "Альфа,Завод";
    c.name = "c.pdf";
    d.api = "Гамма";
    d.name = "d.pdf";
    e.api = "Гамма,,лишнее";
    e.name = "e.pdf";
    for (Doc* x : {&a, &b, &c, &d, &e}) {
        x->code = "09005";
        x->id = *x->name;
    }
    Import(WriteXml("subst.xml", R022({a, b, c, d, e})));
    ASSERT_EQ(_Substantion.size(), 3u);
    EXPECT_EQ(MakeSubstanceLabel(_Substantion[0].rec), L"Альфа:Завод");
    EXPECT_EQ(MakeSubstanceLabel(_Substantion[1].rec), L"Бета:Фабрика");
    EXPECT_EQ(MakeSubstanceLabel(_Substantion[2].rec), L"Гамма");
    EXPECT_EQ(_newDocInfo.nSubstantions, 3);
    EXPECT_EQ(BranchOf(DocNamed("c.pdf"), "2.3.S"), BranchOf(DocNamed("a.pdf"), "2.3.S"));
    EXPECT_EQ(BranchOf(DocNamed("e.pdf"), "2.3.S"), BranchOf(DocNamed("d.pdf"), "2.3.S"));
    EXPECT_NE(BranchOf(DocNamed("b.pdf"), "2.3.S"), BranchOf(DocNamed("a.pdf"), "2.3.S"));
    // The names are written into the branches: their documents carry them too.
    EXPECT_EQ(Attr(DocNamed("b.pdf"), kAttrAPI), "Бета,Фабрика");
    EXPECT_EQ(Attr(BranchOf(DocNamed("a.pdf"), "2.3.S"), kAttrAPI), "Альфа,Завод");
    // Folders follow the substance's place in the list.
    EXPECT_TRUE(fs::exists(project / "0000/2/a2/b.pdf"));
    EXPECT_TRUE(fs::exists(project / "0000/2/a3/e.pdf"));
}

// ---- Replacement and withdrawal ----

struct OperationCase {
    const char* name;
    std::string op;
    std::optional<std::string> id;
    std::string fileName;
    std::string code = "01001";
    int answer = IDOK;
    // Outcome.
    bool stops = false;
    int documentsInSection;               // documents directly in section 1001 afterwards
    const char* foundOperation;           // the first document's operation afterwards
    const char* newOperation = nullptr;   // the operation of a document the element added
};

class ImportOperationTable : public ImportTest, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(ImportOperationTable, TargetFoundOrNot)
{
    const OperationCase& c = GetParam();
    XMLElement* old = Attach(1001, "old.pdf", "old content", "D1");
    ASSERT_NE(old, nullptr);
    const int before = _NFiles;
    Doc d;
    d.op = c.op;
    d.id = c.id;
    d.name = c.fileName;
    d.code = c.code;
    d.modDocId = "M0";
    d.body = "new content";
    Doc after;
    after.name = "after.pdf";
    after.id = "after";
    services.Answer(c.answer);
    Import(WriteXml("op.xml", R022({d, after})));
    XMLElement* section = Find(kAttrCode, "01001");
    int count = 0;
    XMLElement* added = nullptr;
    for (XMLElement* e = section->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument)) {
        ++count;
        if (e != old && Attr(e, kAttrFileName) != "after.pdf")
            added = e;
    }
    EXPECT_EQ(count - (c.stops ? 0 : 1), c.documentsInSection);
    EXPECT_EQ(DocNamed("after.pdf") == nullptr, c.stops);
    EXPECT_EQ(Attr(old, kAttrOperationAtt), c.foundOperation);
    if (c.newOperation) {
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(Attr(added, kAttrOperationAtt), c.newOperation);
    } else {
        EXPECT_EQ(added, nullptr);
    }
    // The count follows the dossier whatever the operation.
    EXPECT_EQ(_NFiles, CountProjectFiles());
    (void)before;
}

INSTANTIATE_TEST_SUITE_P(
    Import, ImportOperationTable,
    ::testing::Values(
        OperationCase{"ReplaceFoundByDocId", "replace", "D1", "renamed.pdf", "01001", IDOK, false, 1, "replace"},
        OperationCase{"ReplaceFoundByFileName", "replace", "unknown", "old.pdf", "01001", IDOK, false, 1, "replace"},
        OperationCase{"ReplaceNotFoundAddsANewReplacement", "replace", "unknown", "other.pdf", "01001", IDOK, false, 2,
                      "new", "replace"},
        OperationCase{"DeleteFoundByDocId", "delete", "D1", "whatever.pdf", "01001", IDOK, false, 1, "delete"},
        OperationCase{"DeleteNotFoundAddsAWithdrawnRecord", "delete", "unknown", "gone.pdf", "01001", IDOK, false, 2,
                      "new", "delete"},
        OperationCase{"DeleteWithoutSectionIgnoredCode", "delete", "unknown", "gone.pdf", "04027", IDOK, false, 1,
                      "new"},
        OperationCase{"DeleteWithoutSectionAnswerNo", "delete", "unknown", "gone.pdf", "77777", IDNO, true, 1, "new"},
        OperationCase{"DeleteWithoutSectionAnswerYes", "delete", "unknown", "gone.pdf", "77777", IDYES, false, 1,
                      "new"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, ReplacementOfAFoundDocumentKeepsItsPathAndTakesTheModifiedIdentifier)
{
    XMLElement* old = Attach(1001, "0000/1/old.pdf", "old content", "D1");
    const Doc d = Replacement("D1", "M-9", "old.pdf", "new content");
    Import(WriteXml("replace.xml", R022({d})));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Attr(old, kAttrOperationAtt), "replace");
    EXPECT_EQ(Attr(old, kAttrModDocId), "M-9");
    EXPECT_EQ(Attr(old, kAttrFilePath), "0000/1/old.pdf");
    // The dossier took the replacement: only then is the file replaced.
    EXPECT_EQ(ReadBytes(project / "0000/1/old.pdf"), "new content");
}

TEST_F(ImportTest, BranchCodesNameTheBranchForReplacementAndWithdrawal)
{
    Doc replaced;
    replaced.api = "Первая,Завод";
    replaced.code = "09003";
    replaced.op = "replace";
    replaced.id = "unknown";
    replaced.name = "replaced.pdf";
    Doc withdrawn;
    withdrawn.solvent = "Вода,Поставщик";
    withdrawn.code = "09011";
    withdrawn.op = "delete";
    withdrawn.id = "unknown-too";
    withdrawn.name = "withdrawn.pdf";
    Import(WriteXml("branches.xml", R022({replaced, withdrawn})));
    // The withdrawn document was not in the dossier: the warning at the end names it.
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text,
              std::wstring(L"Импорт выполнен, но о") + (kImportUnknownWithdrawals + 1) + L"\nДокумент «withdrawn.pdf»");
    // A replacement whose document the dossier lacks is added to the branch its code names.
    XMLElement* r = DocNamed("replaced.pdf");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Attr(r, kAttrOperationAtt), "replace");
    EXPECT_EQ(std::string(r->Parent()->ToElement()->Attribute(kAttrName)).rfind("2.3.S ", 0), 0u);
    // A withdrawal leaves a withdrawn record on the branch; the branch itself is no document.
    XMLElement* w = DocNamed("withdrawn.pdf");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Attr(w, kAttrOperationAtt), "delete");
    const XMLElement* branch = w->Parent()->ToElement();
    EXPECT_EQ(std::string(branch->Attribute(kAttrName)).rfind("2.3.P ", 0), 0u);
    EXPECT_EQ(branch->Attribute(kAttrOperationAtt), nullptr);
    EXPECT_EQ(_NFiles, CountProjectFiles());
}

TEST_F(ImportTest, WithdrawalQuestionNamesTheDocumentAndItsIdentifier)
{
    Doc d;
    d.op = "delete";
    d.id = "ID-42";
    d.name = "gone.pdf";
    d.code = "77777";
    Doc noId = d;
    noId.id.reset();
    services.Answer(IDYES);
    services.Answer(IDNO);
    Import(WriteXml("del.xml", R022({d, noId})));
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, L"Документ gone.pdf с ID: ID-42 не найден в досье и не может быть удален!\n"
                             L"Хотите продолжить процесс импорта?");
    EXPECT_EQ(boxes[0].flags, MB_YESNO | MB_ICONWARNING);
    EXPECT_EQ(boxes[1].text,
              L"Документ gone.pdf не найден в досье и не может быть удален!\nХотите продолжить процесс импорта?");
    ExpectStopBox(boxes[2], L"Документ «gone.pdf»", L"не найден в досье");
}

// ---- Files of peers: identifiers, sections, withdrawn documents, what lies in a file's place ----

// What the project holds before the import: a document attached (id set) or a file alone.
struct Held {
    int code;
    std::string rel;
    std::string content;
    std::optional<std::string> id;   // none: a file that no document lists
};

// A document afterwards, by its file name: where its file is (empty: no such document), its
// operation and the bytes of its file.
struct Expected {
    std::string name;
    std::string path;
    std::string op = "new";
    std::optional<std::string> bytes;
    const char* branch = nullptr;         // the label its substance or solvent branch's name carries
    const char* branchPrefix = "2.3.S";   // that branch
};

struct PeerCase {
    const char* name;
    std::vector<Held> held;
    std::vector<Doc> docs;
    std::vector<std::wstring> boxes;   // each box shown, by a part of its text, in order
    std::vector<Expected> expected;
    std::vector<std::string> substances;   // the substance records' names afterwards, when given
    std::vector<std::string> solvents;     // the solvent records' names afterwards, when given
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class ImportPeerTable : public ImportTest, public ::testing::WithParamInterface<std::tuple<PeerCase, bool>> {
protected:
    // The documents as a peer sends them: embedded, or as an unpacked archive's index.xml with
    // each file beside it.
    fs::path WritePeerFile(const std::string& name, std::vector<Doc> docs, bool archive)
    {
        if (!archive)
            return WriteXml(name + ".xml", R022(docs));
        const fs::path folder = base / "xml" / name;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            Doc& d = docs[i];
            if (!d.body || d.path05 || d.op == "delete")
                continue;
            const std::string rel = "/" + d.sub.value_or("0000") + "/" + std::to_string(i) + "/" + *d.name;
            WriteBytes(folder / rel.substr(1), *d.body);
            d.path05 = rel;
            d.body.reset();
        }
        const fs::path index = folder / "index.xml";
        WriteBytes(index, R022(docs));
        return index;
    }
};

TEST_P(ImportPeerTable, EveryElementAppliedWhereItSaysOrRefusedWithItsReason)
{
    const auto& [c, archive] = GetParam();
    for (const Held& h : c.held) {
        if (h.id)
            ASSERT_NE(Attach(h.code, h.rel, h.content, h.id->c_str()), nullptr);
        else
            WriteBytes(project / h.rel, h.content);
    }
    Import(WritePeerFile(c.name, c.docs, archive));
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), c.boxes.size()) << (boxes.empty() ? "" : WideToUtf8(boxes.back().text));
    for (std::size_t i = 0; i < boxes.size(); ++i)
        EXPECT_NE(boxes[i].text.find(c.boxes[i]), std::wstring::npos) << WideToUtf8(boxes[i].text);
    for (const Expected& e : c.expected) {
        SCOPED_TRACE(e.name);
        const XMLElement* doc = DocNamed(e.name.c_str());
        if (e.path.empty()) {
            EXPECT_EQ(doc, nullptr);
            continue;
        }
        ASSERT_NE(doc, nullptr);
        if (e.path != "*")
            EXPECT_EQ(Attr(doc, kAttrFilePath), e.path);
        EXPECT_EQ(Attr(doc, kAttrOperationAtt), e.op);
        if (e.bytes)
            EXPECT_EQ(ReadBytes(project / Attr(doc, kAttrFilePath)), *e.bytes);
        if (e.branch) {
            const XMLElement* branch = BranchOf(doc, e.branchPrefix);
            ASSERT_NE(branch, nullptr);
            EXPECT_NE(std::string(branch->Attribute(kAttrName)).find(e.branch), std::string::npos)
                << branch->Attribute(kAttrName);
        }
    }
    for (const Held& h : c.held)
        if (!h.id)
            EXPECT_EQ(ReadBytes(project / h.rel), h.content) << "a file no document lists is kept: " << h.rel;
    for (const bool solvent : {false, true}) {
        const std::vector<std::string>& expected = solvent ? c.solvents : c.substances;
        if (expected.empty())
            continue;
        std::vector<std::string> names;
        for (const SubstanceEntry& e : SubstanceList(solvent))
            names.push_back(WideToUtf8(FieldToWide(e.rec.Name, std::size(e.rec.Name))));
        EXPECT_EQ(names, expected) << (solvent ? "solvents" : "substances");
    }
    EXPECT_EQ(_NFiles, CountProjectFiles());
    if (std::get<1>(GetParam()) == false && std::string(c.name) == "SharedDocIdsInTheFileAndWithTheDossier")
        EXPECT_TRUE(GrabBox(boxes.front(), "import-shared-docids.png"));
}

Doc Withdrawal(const std::string& name, const std::string& id, const std::string& code = "01001",
               const std::string& sub = "0000")
{
    Doc d = Named(name, id, code, "", sub);
    d.op = "delete";
    d.body.reset();
    return d;
}

Doc InSection(Doc d, const std::string& code)
{
    d.code = code;
    return d;
}

Doc OfSubstance(Doc d, const std::string& api)
{
    d.api = api;
    return d;
}

Doc OfSolvent(Doc d, const std::string& solvent)
{
    d.solvent = solvent;
    return d;
}

const std::wstring kBeforeStop = kImportBeforeStop;

std::vector<PeerCase> PeerCases()
{
    return {
        // Identifiers made from the time repeat: another document with the same DocId comes in,
        // in the file or in the dossier, and is named at the end.
        {"SharedDocIdsInTheFileAndWithTheDossier",
         {{1002, "in/held.pdf", "held", "dup"}},
         {Named("a.pdf", "dup"), Named("b.pdf", "dup", "01001", "b bytes"), Named("c.pdf", "dup", "01002", "c bytes"),
          Named("later.pdf", "dup", "01001", "later", "0001")},
         {std::wstring(kImportSharedDocIds) + L"\nДокумент «a.pdf» (DocId «dup»)\nДокумент «b.pdf» (DocId «dup»)"
                                              L"\nДокумент «c.pdf» (DocId «dup»)\nДокумент «later.pdf» (DocId «dup»)"},
         {{"a.pdf", "0000/1/a.pdf", "new", "bytes"},
          {"b.pdf", "0000/1/b.pdf", "new", "b bytes"},
          {"c.pdf", "0000/1/c.pdf", "new", "c bytes"},
          {"later.pdf", "0001/1/later.pdf", "new", "later"},
          {"held.pdf", "in/held.pdf", "new", "held"}}},
        {"ReplacementOfASharedDocIdTakesTheOneInItsSection",
         {{1001, "in/x.pdf", "x", "dup"}, {1002, "in/y.pdf", "y", "dup"}},
         {InSection(Replacement("new-id", "dup", "y.pdf", "y new"), "01002")},
         {},
         {{"x.pdf", "in/x.pdf", "new", "x"}, {"y.pdf", "*", "replace", "y new"}}},
        {"ReplacementOfASharedDocIdAmbiguousInItsSection",
         {{1001, "in/x.pdf", "x", "dup"}, {1001, "in/y.pdf", "y", "dup"}},
         {Named("first.pdf", "f"), Replacement("new-id", "dup", "y.pdf", "y new")},
         {L"Документ «y.pdf»: в разделе с кодом 01001 2 документа с DocId «dup»: неясно, какой из них заменяется.\n" +
          kBeforeStop + L"1."},
         {{"x.pdf", "in/x.pdf", "new", "x"}, {"y.pdf", "in/y.pdf", "new", "y"}, {"first.pdf", "*", "new"}}},
        {"WithdrawalOfASharedDocIdAmbiguousInItsSection",
         {{1001, "in/x.pdf", "x", "dup"}, {1001, "in/y.pdf", "y", "dup"}},
         {Withdrawal("y.pdf", "dup")},
         {L"Документ «y.pdf»: в разделе с кодом 01001 2 документа с DocId «dup»: неясно, какой из них отзывается.\n" +
          kBeforeStop + L"0."},
         {{"x.pdf", "in/x.pdf", "new", "x"}, {"y.pdf", "in/y.pdf", "new", "y"}}},
        // Replaced or withdrawn only in the section the element declares.
        {"ReplacementOfADocumentOfAnotherSection",
         {{1002, "in/other.pdf", "other", "other-id"}},
         {Replacement("held", "other-id", "new.pdf", "new bytes")},
         {L"Документ «new.pdf»: документ с DocId «other-id» («other.pdf») находится в другом разделе (код 01002, а в "
          L"XML указан раздел с кодом 01001); документ заменяется только в своём разделе.\n" +
          kBeforeStop + L"0."},
         {{"other.pdf", "in/other.pdf", "new", "other"}, {"new.pdf", ""}}},
        {"WithdrawalOfADocumentOfAnotherSection",
         {{1002, "in/other.pdf", "other", "other-id"}},
         {Withdrawal("other.pdf", "other-id")},
         {L"Документ «other.pdf»: документ с DocId «other-id» («other.pdf») находится в другом разделе (код 01002, а "
          L"в XML указан раздел с кодом 01001); документ отзывается только в своём разделе."},
         {{"other.pdf", "in/other.pdf", "new", "other"}}},
        // A withdrawn document is not brought back by a replacement.
        {"ReplacementOfAWithdrawnDocument",
         {{1001, "in/x.pdf", "x", "X"}},
         {Withdrawal("x.pdf", "X", "01001", "0001"), Replacement("X2", "X", "x2.pdf", "x2", "0002")},
         {L"Документ «x2.pdf»: заменяемый документ «x.pdf» отозван в последовательности подачи 0001; отозванный "
          L"документ не заменяется.\n" +
          kBeforeStop + L"1."},
         {{"x.pdf", "in/x.pdf", "delete", "x"}, {"x2.pdf", ""}}},
        // A file that no document lists, where the imported document goes: kept, the imported
        // bytes beside it; the same bytes are taken as they are.
        {"UnrelatedFileInTheDocumentsPlace",
         {{1001, "0000/1/doc.pdf", "stray", std::nullopt}},
         {Named("doc.pdf", "d1", "01001", "imported")},
         {},
         {{"doc.pdf", "0000/1/2/doc.pdf", "new", "imported"}}},
        {"UnrelatedFileWithTheSameBytes",
         {{1001, "0000/1/doc.pdf", "imported", std::nullopt}},
         {Named("doc.pdf", "d1", "01001", "imported")},
         {},
         {{"doc.pdf", "0000/1/doc.pdf", "new", "imported"}}},
        // A withdrawal of a document the dossier lacks adds its record and is named at the end.
        {"WithdrawalOfAnUnknownDocument",
         {},
         {Withdrawal("ghost.pdf", "ghost"), Named("kept.pdf", "k")},
         {L"Импорт выполнен, но отзываемые документы не найдены в досье; в их разделы добавлены записи об отзыве:\n"
          L"Документ «ghost.pdf»"},
         {{"ghost.pdf", "*", "delete"}, {"kept.pdf", "0000/1/kept.pdf", "new", "bytes"}}},
        // The refusal says how many documents of the file came in before it.
        {"StopSaysHowManyCameInBefore",
         {},
         {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("c.pdf", "c", "77777")},
         {L"Документ «c.pdf»: в досье нет раздела с кодом 77777.\n" + kBeforeStop + L"2."},
         {{"a.pdf", "0000/1/a.pdf"}, {"b.pdf", "0000/1/b.pdf"}, {"c.pdf", ""}}},
        // A replacement sent after the substance was renamed replaces the document in the branch
        // that holds it, and the branch takes the new name.
        {"ReplacementAfterTheSubstanceWasRenamed",
         {},
         {OfSubstance(Named("s1.pdf", "S1", "09005", "first"), "A,Завод"),
          OfSubstance(InSection(Replacement("S2", "S1", "s2.pdf", "second", "0001"), "09005"), "B,Завод")},
         {},
         {{"s2.pdf", "*", "replace", "second", "[B:Завод]"}},
         {"B"}},
        {"WithdrawalAfterTheSubstanceWasRenamed",
         {},
         {OfSubstance(Named("s1.pdf", "S1", "09005", "first"), "A,Завод"),
          OfSubstance(Withdrawal("s1.pdf", "S1", "09005", "0001"), "B,Завод")},
         {},
         {{"s1.pdf", "*", "delete", "first", "[B:Завод]"}},
         {"B"}},
        {"ReplacementAfterTheSolventWasRenamed",
         {},
         {OfSolvent(Named("w1.pdf", "W1", "09013", "first"), "W1,Поставщик"),
          OfSolvent(InSection(Replacement("W2", "W1", "w2.pdf", "second", "0001"), "09013"), "W2,Поставщик")},
         {},
         {{"w2.pdf", "*", "replace", "second", "[W2:Поставщик]", "2.3.P"}},
         {},
         {"W2"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Import, ImportPeerTable,
                         ::testing::Combine(::testing::ValuesIn(PeerCases()), ::testing::Bool()), [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Archive" : "_Embedded");
                         });

}   // namespace
