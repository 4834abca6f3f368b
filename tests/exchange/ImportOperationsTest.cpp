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
        // The stop, then the end report, which names the setup's elements without an operation.
        ASSERT_EQ(Boxes().size(), 2u);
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

// Adding and withdrawing pass over an ignored code alike, say so in the trace in the same words
// and name the document in the end report.
struct IgnoredCase {
    const char* op;
    const wchar_t* why;
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.op; }

class IgnoredCodeTable : public ImportTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredCodeTable, IgnoredCodeWithoutSectionIsSkippedAndTheImportGoesOn)
{
    Doc ignored;
    ignored.op = GetParam().op;
    ignored.code = "04029";
    ignored.name = "ignored.pdf";
    Doc next;
    Import(WriteXml("ignored.xml", R022({ignored, next})));
    EXPECT_EQ(DocNamed("ignored.pdf"), nullptr);
    EXPECT_NE(DocNamed("doc.pdf"), nullptr);
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, std::wstring(kImportNotAsSent) +
                                 L"\nДокумент «ignored.pdf» (раздел 04029, последовательность подачи 0000): " +
                                 GetParam().why);
    const std::string log = NewLog();
    const std::size_t check = log.find("curItem = NULL, check ImportIgnoreItems");
    ASSERT_NE(check, std::string::npos) << log;
    EXPECT_NE(log.find("docCode 4029 is found in ImportIgnoreItems, Ignore", check), std::string::npos) << log;
    EXPECT_EQ(log.find("is not found in ImportIgnoreItems"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Import, IgnoredCodeTable,
    ::testing::Values(IgnoredCase{"new", L"раздел с кодом 04029 не входит в шаблон досье; документ не импортирован."},
                      IgnoredCase{"delete", L"раздел с кодом 04029 не входит в шаблон досье. Отзыв не применён."}),
    [](const auto& info) { return std::string(info.param.op); });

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
    // Neither document was in the dossier: the warnings at the end name them.
    ASSERT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(Boxes()[0].text,
              std::wstring(L"Импорт выполнен, но о") + (kImportUnknownWithdrawals + 1) + L"\nДокумент «withdrawn.pdf»");
    EXPECT_EQ(Boxes()[1].text, std::wstring(kImportNotAsSent) +
                                   L"\nДокумент «replaced.pdf» (раздел 09003, последовательность подачи 0000): "
                                   L"заменяемый документ с DocId «unknown» в досье не найден; этот добавлен как "
                                   L"новый с операцией replace.");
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
    std::optional<std::string> bytes = {};
    const char* branch = nullptr;         // the label its substance or solvent branch's name carries
    const char* branchPrefix = "2.3.S";   // that branch
    int sub = -1;                         // the submission it belongs to, when given
};

// A replacement the user made in a follow-up before the peer's file came: the document with
// docId takes the file rel in submission sub.
struct LocalEdit {
    std::string docId;
    std::string rel;
    std::string content;
    int sub = 1;
};

struct PeerCase {
    const char* name;
    std::vector<Held> held = {};
    std::vector<Doc> docs = {};
    std::vector<std::wstring> boxes = {};   // each box shown, by a part of its text, in order
    std::vector<Expected> expected = {};
    std::vector<std::string> substances = {};     // the substance records' names afterwards, when given
    std::vector<std::string> solvents = {};       // the solvent records' names afterwards, when given
    std::vector<std::vector<Doc>> earlier = {};   // files of the same peer imported before, in turn
    bool closeEarlier = false;                    // the submissions the earlier files brought are closed
    std::optional<LocalEdit> local = {};          // then the user's own replacement
    std::string dossier = {};            // every document, "name:operation" in the model's order ("~" a kept copy)
    std::vector<int> submissions = {};   // the submission records afterwards, when given
    bool archiveOnly = false;            // a case of unpacked archives alone
    std::vector<std::pair<std::string, std::string>> archiveFiles = {};   // written beside index.xml as they are
    std::vector<Held> joined = {};                 // documents the user joined in the open 0001 before the import
    const wchar_t* addMode = L"new";               // the add mode while the file is imported
    std::vector<int> answers = {};                 // the answers to the boxes, in order
    std::function<void(std::string&)> edit = {};   // of the file's text, as another program writes it
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class ImportPeerTable : public ImportTest, public ::testing::WithParamInterface<std::tuple<PeerCase, bool>> {
protected:
    // The documents as a peer sends them: embedded, or as an unpacked archive's index.xml with
    // each file beside it.
    fs::path WritePeerFile(const std::string& name, std::vector<Doc> docs, bool archive)
    {
        auto text = [this](const std::vector<Doc>& all) {
            std::string xml = R022(all);
            if (const auto& edit = std::get<0>(GetParam()).edit)
                edit(xml);
            return xml;
        };
        if (!archive)
            return WriteXml(name + ".xml", text(docs));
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
        WriteBytes(index, text(docs));
        return index;
    }
};

TEST_P(ImportPeerTable, EveryElementAppliedWhereItSaysOrRefusedWithItsReason)
{
    const auto& [c, archive] = GetParam();
    for (const Held& h : c.held) {
        if (h.id)
            ASSERT_NE(Attach(h.code, h.rel, h.content, h.id->c_str()), nullptr);
        else if (!h.rel.empty() && h.rel.back() == '/')
            fs::create_directories(project / h.rel);
        else
            WriteBytes(project / h.rel, h.content);
    }
    for (std::size_t i = 0; i < c.earlier.size(); ++i)
        Import(WritePeerFile(std::string(c.name) + "-" + std::to_string(i), c.earlier[i], archive));
    if (c.closeEarlier)
        for (TSubmission& s : _Submissions)
            s.Closed = 1;
    if (c.local) {
        while (static_cast<int>(_Submissions.size()) <= c.local->sub) {
            TSubmission next;
            InitSubmission(next);
            next.Number = static_cast<int>(_Submissions.size());
            _Submissions.push_back(next);
        }
        SetCurrentSubmission(c.local->sub);
        XMLElement* edited = nullptr;
        for (XMLElement* e : Documents())
            if (Attr(e, kAttrDocId) == c.local->docId && !IsTag(e->Parent(), kTagDocument))
                edited = e;
        ASSERT_NE(edited, nullptr) << c.local->docId;
        WriteBytes(project / c.local->rel, c.local->content);
        ASSERT_TRUE(
            ReplaceDocument(view.get(), ItemOf(edited), edited, Utf8ToWide((project / c.local->rel).string()).c_str()));
    }
    for (const Held& h : c.joined) {
        while (_Submissions.size() < 2) {
            TSubmission next;
            InitSubmission(next);
            next.Number = static_cast<int>(_Submissions.size());
            _Submissions.push_back(next);
        }
        SetCurrentSubmission(1);
        ASSERT_NE(Attach(h.code, h.rel, h.content, h.id ? h.id->c_str() : nullptr, nullptr, L"append"), nullptr);
    }
    {
        std::lock_guard lock(services.mutex);
        services.boxes.clear();
    }
    _curOperationAtt = c.addMode;
    for (const int answer : c.answers)
        services.Answer(answer);
    // The user's own files are as they were whenever the import asks something.
    services.onBox = [&](const RecordedBox& box) {
        if ((box.flags & 0xF) != MB_YESNO)
            return;
        for (const Held& h : c.joined)
            EXPECT_EQ(ReadBytes(project / h.rel), h.content) << WideToUtf8(box.text);
    };
    for (const auto& [rel, bytes] : c.archiveFiles)
        WriteBytes(base / "xml" / c.name / rel, bytes);
    Import(WritePeerFile(c.name, c.docs, archive));
    services.onBox = nullptr;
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
        if (e.path != "*") {
            EXPECT_EQ(Attr(doc, kAttrFilePath), e.path);
        }
        EXPECT_EQ(Attr(doc, kAttrOperationAtt), e.op);
        if (e.bytes) {
            EXPECT_EQ(ReadBytes(project / Attr(doc, kAttrFilePath)), *e.bytes);
        }
        if (e.sub >= 0) {
            EXPECT_EQ(Attr(doc, kAttrSubSequenceInt), std::to_string(e.sub));
        }
        if (e.branch) {
            const XMLElement* branch = BranchOf(doc, e.branchPrefix);
            ASSERT_NE(branch, nullptr);
            EXPECT_NE(std::string(branch->Attribute(kAttrName)).find(e.branch), std::string::npos)
                << branch->Attribute(kAttrName);
        }
    }
    for (const Held& h : c.held) {
        if (!h.id && h.rel.back() != '/') {
            EXPECT_EQ(ReadBytes(project / h.rel), h.content) << "a file no document lists is kept: " << h.rel;
        }
    }
    for (const bool solvent : {false, true}) {
        const std::vector<std::string>& expected = solvent ? c.solvents : c.substances;
        if (expected.empty())
            continue;
        std::vector<std::string> names;
        for (const SubstanceEntry& e : SubstanceList(solvent))
            names.push_back(WideToUtf8(FieldToWide(e.rec.Name, std::size(e.rec.Name))));
        EXPECT_EQ(names, expected) << (solvent ? "solvents" : "substances");
    }
    if (!c.dossier.empty()) {
        std::string dossier;
        for (const XMLElement* e : Documents())
            dossier += std::string(dossier.empty() ? "" : " ") + (IsTag(e->Parent(), kTagDocument) ? "~" : "") +
                       Attr(e, kAttrFileName) + ":" + Attr(e, kAttrOperationAtt);
        EXPECT_EQ(dossier, c.dossier);
    }
    if (!c.submissions.empty()) {
        EXPECT_EQ(SubmissionNumbers(), c.submissions);
    }
    EXPECT_EQ(_NFiles, CountProjectFiles());
    if (std::get<1>(GetParam()) == false && std::string(c.name) == "SharedDocIdsInTheFileAndWithTheDossier") {
        EXPECT_TRUE(GrabBox(boxes.front(), "import-shared-docids.png"));
    }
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

Doc WithOperation(Doc d, const std::optional<std::string>& op)
{
    d.op = op;
    return d;
}

Doc Indented(Doc d)
{
    d.checksum = "\r\n        " + Md5Of(*d.body) + "\r\n      ";
    return d;
}

const std::wstring kBeforeStop = kImportBeforeStop;

// The end report's heading of the branches renamed after the sender's names.
constexpr const wchar_t* kRenamed = L"Ветви переименованы по XML (отправитель переименовал вещество или растворитель):";

// A line of the end report: the element left out or applied otherwise, and why.
std::wstring NotAsSent(const std::wstring& name, const std::wstring& code, const std::wstring& sub,
                       const std::wstring& why)
{
    return L"Документ «" + name + L"» (раздел " + code + L", последовательность подачи " + sub + L"): " + why;
}

const std::wstring kAddedAsNew = L" Тот документ не изменён, этот добавлен как новый с операцией replace.";
const std::wstring kNotWithdrawn = L" Отзыв не применён.";

// Processing instructions where XML lets them stand, as editors and style sheets leave them:
// after a comment before the root, around a document, inside names and a body, after the root;
// and "<?" in a comment, in character data and in an attribute value, which is no instruction.
void WithInstructions(std::string& xml)
{
    auto replace = [&xml](const std::string& what, const std::string& with) {
        const std::size_t at = xml.find(what);
        ASSERT_NE(at, std::string::npos) << what;
        xml.replace(at, what.size(), with);
    };
    const std::string root = "<doc:DrugRegistrationDocDossierContentDetails>";
    const std::string details = "<hccdo:RegistrationDossierDocDetails>";
    const std::string detailsEnd = "</hccdo:RegistrationDossierDocDetails>";
    replace(root, "<!-- made by an editor -->\n<?xml-stylesheet type=\"text/xsl\" href=\"r022.xsl\"?>\n" + root);
    replace(details, "\n  <?oxy_comment_start author=\"reviewer\" timestamp=\"20240101T120000+0300\"\n    comment=\"" +
                         std::string("проверить\n    страницу 2") + "\"?>\n  " + details);
    replace(detailsEnd, detailsEnd + "<?oxy_comment_end?>\n");
    replace("<csdo:DocName>a.pdf<", "<csdo:DocName>a<?oxy_insert_start author=\"r\"?>.pdf<?oxy_insert_end?><");
    replace("<csdo:DocName>b.pdf<", "<csdo:DocName>b<?oxy_comment_start author=\"r\"\n  comment=\"x\"?>.pdf<");
    replace("<csdo:DocName>c.pdf<", "<hcsdo:Remark note=\"<?r\"><![CDATA[<?s]]></hcsdo:Remark>"
                                    "<csdo:DocName><!-- was <?c --><?oxy_delete?>c.pdf<");
    const std::string body = "<hcsdo:DocCopyBinaryText mediaTypeCode=\"*.pdf\">";
    if (const std::size_t at = xml.find(body); at != std::string::npos)
        xml.insert(at + body.size() + 4, "<?oxy_x?>");
    replace(root.substr(0, 1) + "/" + root.substr(1), "</" + root.substr(1) + "\n<?oxy_options track_changes=\"on\"?>");
}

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
        // A DocId that several documents of the section share names none of them: nothing is
        // replaced or withdrawn, the replacement comes in beside them, and the import goes on.
        {"ReplacementOfASharedDocIdAmbiguousInItsSection",
         {{1001, "in/x.pdf", "x", "dup"}, {1001, "in/y.pdf", "y", "dup"}},
         {Replacement("new-id", "dup", "y.pdf", "y new"), Named("after.pdf", "f")},
         {NotAsSent(L"y.pdf", L"01001", L"0000",
                    L"в разделе с кодом 01001 2 документа с DocId «dup»: неясно, какой из них заменяется. Оба "
                    L"оставлены, этот добавлен как новый с операцией replace.")},
         {{"x.pdf", "in/x.pdf", "new", "x"}, {"after.pdf", "0000/1/after.pdf", "new"}},
         {},
         {},
         {},
         false,
         {},
         "x.pdf:new y.pdf:new y.pdf:replace after.pdf:new"},
        {"WithdrawalOfASharedDocIdAmbiguousInItsSection",
         {{1001, "in/x.pdf", "x", "dup"}, {1001, "in/y.pdf", "y", "dup"}},
         {Withdrawal("y.pdf", "dup"), Named("after.pdf", "f")},
         {NotAsSent(L"y.pdf", L"01001", L"0000",
                    L"в разделе с кодом 01001 2 документа с DocId «dup»: неясно, какой из них отзывается. Не "
                    L"отозван ни один.")},
         {{"x.pdf", "in/x.pdf", "new", "x"}, {"y.pdf", "in/y.pdf", "new", "y"}, {"after.pdf", "0000/1/after.pdf"}}},
        // A name that fits documents of two substances (a withdrawal names no substance).
        {"WithdrawalByANameOfTwoSubstances",
         {},
         {Withdrawal("sheet.pdf", "unknown", "09010", "0001"), Named("after.pdf", "f", "01001", "a", "0001")},
         {NotAsSent(L"sheet.pdf", L"09010", L"0001",
                    L"имени «sheet.pdf» в разделах с кодом 09010 соответствуют 2 документа: неясно, какой из них "
                    L"отзывается. Не отозван ни один.")},
         {{"after.pdf", "0001/1/after.pdf"}},
         {"A", "B"},
         {},
         {{OfSubstance(Named("sheet.pdf", "S1", "09010", "s1"), "A"),
           OfSubstance(Named("sheet.pdf", "S2", "09010", "s2"), "B")}},
         false,
         {},
         "after.pdf:new sheet.pdf:new sheet.pdf:new"},
        // Replaced or withdrawn only in the section the element declares: the document there is
        // left as it is, the replacement comes in as new in its own section.
        {"ReplacementOfADocumentOfAnotherSection",
         {{1002, "in/other.pdf", "other", "other-id"}},
         {Replacement("held", "other-id", "new.pdf", "new bytes"), Named("after.pdf", "f")},
         {NotAsSent(L"new.pdf", L"01001", L"0000",
                    L"документ с DocId «other-id» («other.pdf») находится в другом разделе (код 01002), а в XML "
                    L"указан раздел с кодом 01001." +
                        kAddedAsNew)},
         {{"other.pdf", "in/other.pdf", "new", "other"},
          {"new.pdf", "0000/1/new.pdf", "replace", "new bytes"},
          {"after.pdf", "0000/1/after.pdf"}}},
        {"WithdrawalOfADocumentOfAnotherSection",
         {{1002, "in/other.pdf", "other", "other-id"}},
         {Withdrawal("other.pdf", "other-id"), Named("after.pdf", "f")},
         {NotAsSent(L"other.pdf", L"01001", L"0000",
                    L"документ с DocId «other-id» («other.pdf») находится в другом разделе (код 01002), а в XML "
                    L"указан раздел с кодом 01001." +
                        kNotWithdrawn)},
         {{"other.pdf", "in/other.pdf", "new", "other"}, {"after.pdf", "0000/1/after.pdf"}},
         {},
         {},
         {},
         false,
         {},
         "after.pdf:new other.pdf:new"},
        // A withdrawn document is not brought back by a replacement: the replacement comes in as new.
        {"ReplacementOfAWithdrawnDocument",
         {{1001, "in/x.pdf", "x", "X"}},
         {Withdrawal("x.pdf", "X", "01001", "0001"), Replacement("X2", "X", "x2.pdf", "x2", "0002"),
          Named("after.pdf", "f", "01001", "a", "0002")},
         {NotAsSent(L"x2.pdf", L"01001", L"0002",
                    L"заменяемый документ «x.pdf» отозван в последовательности подачи 0001; отозванный документ не "
                    L"восстанавливается. Этот добавлен как новый с операцией replace.")},
         {{"x.pdf", "in/x.pdf", "delete", "x", nullptr, "2.3.S", 1},
          {"x2.pdf", "0002/1/x2.pdf", "replace", "x2", nullptr, "2.3.S", 2},
          {"after.pdf", "0002/1/after.pdf"}}},
        // Two replacements of one document in one file: the later replaces the earlier one's
        // replacement, as a chain would; one document stays current.
        {"TwoReplacementsOfOneDocumentInOneFile",
         {{1001, "in/x.pdf", "x", "X"}},
         {Replacement("X1", "X", "x1.pdf", "x1", "0001"), Replacement("X2", "X", "x2.pdf", "x2", "0001")},
         {},
         {{"x2.pdf", "0001/1/x2.pdf", "replace", "x2", nullptr, "2.3.S", 1}, {"x1.pdf", ""}},
         {},
         {},
         {},
         false,
         {},
         "x2.pdf:replace ~x.pdf:delete"},
        // Replaced before this import, by an earlier file or by the user: both stay, and the
        // conflict is named.
        {"ReplacementOfADocumentAnEarlierFileReplaced",
         {},
         {Replacement("X2", "X", "x2.pdf", "x2", "0001")},
         {NotAsSent(L"x2.pdf", L"01001", L"0001",
                    L"заменяемый документ с DocId «X» уже заменён документом «x1.pdf» (последовательность подачи "
                    L"0001). Оба оставлены: этот добавлен как новый с операцией replace.")},
         {{"x1.pdf", "0001/1/x1.pdf", "replace", "x1"}, {"x2.pdf", "0001/1/x2.pdf", "replace", "x2"}},
         {},
         {},
         {{Named("x.pdf", "X")}, {Replacement("X1", "X", "x1.pdf", "x1", "0001")}},
         false,
         {},
         "x1.pdf:replace ~x.pdf:delete x2.pdf:replace"},
        {"FollowUpMeetsTheUsersOwnReplacement",
         {},
         {Replacement("X2", "X", "x2.pdf", "x2", "0001")},
         {NotAsSent(L"x2.pdf", L"01001", L"0001",
                    L"заменяемый документ с DocId «X» уже заменён документом «mine.pdf» (последовательность подачи "
                    L"0001). Оба оставлены: этот добавлен как новый с операцией replace.")},
         {{"mine.pdf", "0001/mine.pdf", "replace", "mine"}, {"x2.pdf", "0001/1/x2.pdf", "replace", "x2"}},
         {},
         {},
         {{Named("x.pdf", "X")}},
         false,
         LocalEdit{"X", "0001/mine.pdf", "mine"},
         "mine.pdf:replace ~x.pdf:delete x2.pdf:replace"},
        // A withdrawal of a document a closed submission withdrew changes nothing.
        {"WithdrawalOfADocumentWithdrawnBefore",
         {},
         {Withdrawal("x.pdf", "X", "01001", "0002")},
         {NotAsSent(L"x.pdf", L"01001", L"0002",
                    L"документ «x.pdf» уже отозван в последовательности подачи 0001. Ничего не изменено.")},
         {{"x.pdf", "0000/1/x.pdf", "delete", "x", nullptr, "2.3.S", 1}},
         {},
         {},
         {{Named("x.pdf", "X", "01001", "x")}, {Withdrawal("x.pdf", "X", "01001", "0001")}},
         true,
         {},
         "x.pdf:delete"},
        // Elements that arrive after a later submission changed their document.
        {"LateWithdrawal",
         {},
         {Withdrawal("x.pdf", "X", "01001", "0001")},
         {NotAsSent(L"x.pdf", L"01001", L"0001",
                    L"документ с DocId «X» изменён позже, в последовательности подачи 0002 (сейчас это «x2.pdf»)." +
                        kNotWithdrawn)},
         {{"x2.pdf", "0002/1/x2.pdf", "replace", "x2", nullptr, "2.3.S", 2}},
         {},
         {},
         {{Named("x.pdf", "X", "01001", "x")}, {Replacement("X2", "X", "x2.pdf", "x2", "0002")}},
         false,
         {},
         "x2.pdf:replace ~x.pdf:delete"},
        {"LateReplacement",
         {},
         {Replacement("X1", "X", "x1.pdf", "x1", "0001"), Named("after.pdf", "f", "01001", "a", "0001")},
         {NotAsSent(L"x1.pdf", L"01001", L"0001",
                    L"документ с DocId «X» изменён позже, в последовательности подачи 0002 (сейчас это «x2.pdf»). "
                    L"Замена не применена.")},
         {{"x2.pdf", "0002/1/x2.pdf", "replace", "x2", nullptr, "2.3.S", 2}, {"x1.pdf", ""}},
         {},
         {},
         {{Named("x.pdf", "X", "01001", "x")}, {Replacement("X2", "X", "x2.pdf", "x2", "0002")}},
         false,
         {},
         "x2.pdf:replace ~x.pdf:delete after.pdf:new"},
        // A substance the sender renamed, with a replacement under the new name after an append
        // under it made a second substance: the replacement comes in as new in that substance.
        {"ReplacementUnderTheNewNameOfARenamedSubstance",
         {},
         {OfSubstance(InSection(Replacement("F2", "F1", "f1-2.pdf", "f1 v2", "0002"), "09010"), "B")},
         {NotAsSent(L"f1-2.pdf", L"09010", L"0002",
                    L"документ с DocId «F1» («f1.pdf») находится в ветви вещества «A», в XML указано вещество «B»; "
                    L"возможно, отправитель переименовал вещество." +
                        kAddedAsNew)},
         {{"f1.pdf", "0000/2/a1/f1.pdf", "new", "f1", "[A]"}, {"f1-2.pdf", "*", "replace", "f1 v2", "[B]"}},
         {"A", "B"},
         {},
         {{OfSubstance(Named("f1.pdf", "F1", "09010", "f1"), "A")},
          {OfSubstance(WithOperation(Named("g.pdf", "G", "09010", "g", "0001"), "append"), "B")}}},
        {"ReplacementUnderTheNewNameOfARenamedSolvent",
         {},
         {OfSolvent(InSection(Replacement("W2", "W1", "w1-2.pdf", "w1 v2", "0002"), "09013"), "V")},
         {NotAsSent(L"w1-2.pdf", L"09013", L"0002",
                    L"документ с DocId «W1» («w1.pdf») находится в ветви растворителя «W», в XML указан растворитель "
                    L"«V»; возможно, отправитель переименовал растворитель." +
                        kAddedAsNew)},
         {{"w1.pdf", "*", "new", "w1", "[W]", "2.3.P"}, {"w1-2.pdf", "*", "replace", "w1 v2", "[V]", "2.3.P"}},
         {},
         {"W", "V"},
         {{OfSolvent(Named("w1.pdf", "W1", "09013", "w1"), "W")},
          {OfSolvent(WithOperation(Named("v.pdf", "V", "09013", "v", "0001"), "append"), "V")}}},
        {"ReplacementsUnderSwappedSubstanceNames",
         {},
         {OfSubstance(InSection(Replacement("A2", "A1", "a2.pdf", "a2", "0001"), "09010"), "B"),
          OfSubstance(InSection(Replacement("B2", "B1", "b2.pdf", "b2", "0001"), "09010"), "A")},
         {NotAsSent(L"a2.pdf", L"09010", L"0001",
                    L"документ с DocId «A1» («a1.pdf») находится в ветви вещества «A», в XML указано вещество «B»; "
                    L"возможно, отправитель переименовал вещество." +
                        kAddedAsNew + L"\n" +
                        NotAsSent(L"b2.pdf", L"09010", L"0001",
                                  L"документ с DocId «B1» («b1.pdf») находится в ветви вещества «B», в XML указано "
                                  L"вещество «A»; возможно, отправитель переименовал вещество." +
                                      kAddedAsNew))},
         {{"a1.pdf", "*", "new", "a1", "[A]"},
          {"b1.pdf", "*", "new", "b1", "[B]"},
          {"a2.pdf", "*", "replace", "a2", "[B]"},
          {"b2.pdf", "*", "replace", "b2", "[A]"}},
         {"A", "B"},
         {},
         {{OfSubstance(Named("a1.pdf", "A1", "09010", "a1"), "A"),
           OfSubstance(Named("b1.pdf", "B1", "09010", "b1"), "B")}}},
        // Operation texts that are none of the four: nothing is done, and each is named.
        {"OperationTextsThatAreNoneOfTheFour",
         {},
         {WithOperation(Named("a.pdf", "a"), " new"), WithOperation(Named("b.pdf", "b"), "Append"),
          WithOperation(Named("c.pdf", "c"), std::nullopt), Named("after.pdf", "f")},
         {NotAsSent(L"a.pdf", L"01001", L"0000",
                    L"операция « new» не из new, append, replace, delete (они пишутся строчными буквами, без "
                    L"пробелов). Документ не импортирован.\n") +
          NotAsSent(L"b.pdf", L"01001", L"0000",
                    L"операция «Append» не из new, append, replace, delete (они пишутся строчными буквами, без "
                    L"пробелов). Документ не импортирован.\n") +
          NotAsSent(L"c.pdf", L"01001", L"0000", L"нет операции (hcsdo:OperationAtribute). Документ не импортирован.")},
         {{"a.pdf", ""}, {"b.pdf", ""}, {"c.pdf", ""}, {"after.pdf", "0000/1/after.pdf"}}},
        // A file of 0003 where the project holds 0000: the records between are made, and said.
        {"GapInTheSubmissionNumbers",
         {},
         {Named("late.pdf", "L", "01001", "l", "0003")},
         {L"Файл пропускает последовательности подачи 0001–0002: для них созданы пустые записи."},
         {{"late.pdf", "0003/1/late.pdf", "new", "l", nullptr, "2.3.S", 3}},
         {},
         {},
         {},
         false,
         {},
         {},
         {0, 1, 2, 3}},
        // Two names that differ only in letter case name one file for the dossier: the second is
        // left out with what it is, and the import goes on.
        {"NamesThatDifferOnlyInLetterCase",
         {},
         {Named("Letter.pdf", "L1", "01001", "one"), Named("letter.PDF", "L2", "01001", "two"),
          Named("after.pdf", "f")},
         {NotAsSent(L"letter.PDF", L"01001", L"0000",
                    L"в разделе уже есть документ «0000/1/Letter.pdf», имя которого отличается от этого только "
                    L"регистром букв. Документ не добавлен.")},
         {{"Letter.pdf", "0000/1/Letter.pdf", "new", "one"}, {"letter.PDF", ""}, {"after.pdf", "0000/1/after.pdf"}}},
        // A peer whose system writes names decomposed (и + breve for й): its replacement and its
        // withdrawal by name meet the receiver's composed names, and a name the section holds in
        // the other form, or in it and other Latin letter case, is that name. Files keep the
        // sender's bytes.
        {"NamesInAnotherUnicodeForm",
         {{1001, "0000/1/\u0421\u043f\u0440\u0430\u0432\u043a\u0430 \u0439.pdf", "old s", "S1"},
          {1001, "0000/1/\u041e\u0442\u0447\u0451\u0442 \u0439.pdf", "old o", "O1"}},
         {Replacement("S2", "S-unknown", "\u0421\u043f\u0440\u0430\u0432\u043a\u0430 \u0438\u0306.pdf", "new s",
                      "0001"),
          Withdrawal("\u041e\u0442\u0447\u0451\u0442 \u0438\u0306.pdf", "O-unknown", "01001", "0001"),
          Named("\u041f\u0438\u0441\u044c\u043c\u043e \u0439.pdf", "P1", "01001", "p", "0001"),
          Named("\u041f\u0438\u0441\u044c\u043c\u043e \u0438\u0306.pdf", "P2", "01001", "p2", "0001"),
          Named("\u041f\u0438\u0441\u044c\u043c\u043e \u0438\u0306.PDF", "P3", "01001", "p3", "0001")},
         {NotAsSent(L"\u041f\u0438\u0441\u044c\u043c\u043e \u0438\u0306.pdf", L"01001", L"0001",
                    L"в разделе уже есть документ «0001/1/\u041f\u0438\u0441\u044c\u043c\u043e \u0439.pdf». "
                    L"Документ не добавлен повторно.\n") +
          NotAsSent(L"\u041f\u0438\u0441\u044c\u043c\u043e \u0438\u0306.PDF", L"01001", L"0001",
                    L"в разделе уже есть документ «0001/1/\u041f\u0438\u0441\u044c\u043c\u043e \u0439.pdf», "
                    L"имя которого отличается от этого только регистром букв. Документ не добавлен.")},
         {{"\u0421\u043f\u0440\u0430\u0432\u043a\u0430 \u0438\u0306.pdf",
           "0001/1/\u0421\u043f\u0440\u0430\u0432\u043a\u0430 \u0438\u0306.pdf", "replace", "new s", nullptr, "2.3.S",
           1},
          {"\u041e\u0442\u0447\u0451\u0442 \u0439.pdf", "0000/1/\u041e\u0442\u0447\u0451\u0442 \u0439.pdf", "delete",
           "old o"},
          {"\u041f\u0438\u0441\u044c\u043c\u043e \u0439.pdf", "0001/1/\u041f\u0438\u0441\u044c\u043c\u043e \u0439.pdf",
           "new", "p"}},
         {},
         {},
         {},
         false,
         {},
         "\u0421\u043f\u0440\u0430\u0432\u043a\u0430 \u0438\u0306.pdf:replace "
         "~\u0421\u043f\u0440\u0430\u0432\u043a\u0430 \u0439.pdf:delete "
         "\u041e\u0442\u0447\u0451\u0442 \u0439.pdf:delete \u041f\u0438\u0441\u044c\u043c\u043e \u0439.pdf:new"},
        // A file another program wrote, with processing instructions: each document comes in whole.
        {"ProcessingInstructions",
         {},
         {Named("a.pdf", "a", "01001", "a bytes"), Named("b.pdf", "b", "01001", "b bytes"),
          Named("c.pdf", "c", "01001", "c bytes")},
         {},
         {{"a.pdf", "0000/1/a.pdf", "new", "a bytes"},
          {"b.pdf", "0000/1/b.pdf", "new", "b bytes"},
          {"c.pdf", "0000/1/c.pdf", "new", "c bytes"}},
         {},
         {},
         {},
         false,
         {},
         "a.pdf:new b.pdf:new c.pdf:new",
         {},
         false,
         {},
         {},
         L"new",
         {},
         WithInstructions},
        // A Windows archive unpacked by a tool that keeps entry names as they are: its files lie
        // beside the XML under names with "\\" in them, which the "05" paths name.
        {"ArchiveUnpackedWithBackslashesInItsNames",
         {},
         {[] {
              Doc d = Named("Letter.pdf", "L1");
              d.body.reset();
              d.path05 = "\\0000\\1\\Letter.pdf";
              return d;
          }(),
          [] {
              Doc d = Named("\u0421\u043f\u0440\u0430\u0432\u043a\u0430.pdf", "S1", "01002");
              d.body.reset();
              d.path05 = "0000\\1\\\u0441\u043f\u0440\u0430\u0432\u043a\u0430.PDF";   // in other letter case too
              return d;
          }()},
         {},
         {{"Letter.pdf", "0000/1/Letter.pdf", "new", "letter as named"},
          {"\u0421\u043f\u0440\u0430\u0432\u043a\u0430.pdf", "0000/1/\u0421\u043f\u0440\u0430\u0432\u043a\u0430.pdf",
           "new", "certificate as named"}},
         {},
         {},
         {},
         false,
         {},
         {},
         {},
         true,
         {{"0000\\1\\Letter.pdf", "letter as named"},
          {"0000\\1\\\u0421\u043f\u0440\u0430\u0432\u043a\u0430.pdf", "certificate as named"}}},
        // A name written in a default namespace is no csdo:DocName: the file's fault, named as such.
        {"DocNameInADefaultNamespace",
         {},
         {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("c.pdf", "c")},
         {L"Документ с DocId «b»: нет имени документа (csdo:DocName): есть элемент «DocName», но имя документа "
          L"читается только из csdo:DocName.\n" +
          kBeforeStop + L"1."},
         {{"a.pdf", "0000/1/a.pdf"}, {"b.pdf", ""}, {"c.pdf", ""}},
         {},
         {},
         {},
         false,
         {},
         "a.pdf:new",
         {},
         false,
         {},
         {},
         L"new",
         {},
         [](std::string& xml) {
             const std::string name = "<csdo:DocName>b.pdf</csdo:DocName>";
             const std::size_t at = xml.find(name);
             ASSERT_NE(at, std::string::npos);
             xml.replace(at, name.size(),
                         "<DocName xmlns=\"urn:EEC:R:022:DrugRegistrationDocDossierContentDetails:v1.0.0\">b.pdf"
                         "</DocName>");
         }},
        // A folder where the document's file goes is passed as a file there is: the file goes beside.
        {"FolderInTheDocumentsPlace",
         {{1001, "0000/1/doc.pdf/", "", std::nullopt}},
         {Named("doc.pdf", "d1", "01001", "imported"), Named("after.pdf", "f")},
         {},
         {{"doc.pdf", "0000/1/2/doc.pdf", "new", "imported"}, {"after.pdf", "0000/1/after.pdf"}}},
        // An archive made on Windows whose path differs from the unpacked file in letter case.
        {"ArchivePathInOtherLetterCase",
         {},
         {[] {
             Doc d = Named("Letter.PDF", "L1");
             d.body.reset();
             d.path05 = "/0000/1/Letter.PDF";
             return d;
         }()},
         {},
         {{"Letter.PDF", "0000/1/Letter.PDF", "new", "unpacked"}},
         {},
         {},
         {},
         false,
         {},
         {},
         {},
         true,
         {{"0000/1/letter.pdf", "unpacked"}}},
        // A checksum on its own indented line is the same checksum.
        {"ChecksumOnItsOwnIndentedLine",
         {},
         {Indented(Named("doc.pdf", "d1", "01001", "checked"))},
         {},
         {{"doc.pdf", "0000/1/doc.pdf", "new", "checked"}}},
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
        // that holds it, and the branch takes the new name, which the end report names.
        {"ReplacementAfterTheSubstanceWasRenamed",
         {},
         {OfSubstance(Named("s1.pdf", "S1", "09005", "first"), "A,Завод"),
          OfSubstance(InSection(Replacement("S2", "S1", "s2.pdf", "second", "0001"), "09005"), "B,Завод")},
         {std::wstring(kRenamed) +
          L"\nвещество «A,Завод» переименовано в «B,Завод» (по документу «s2.pdf», последовательность подачи 0001)"},
         {{"s2.pdf", "*", "replace", "second", "[B:Завод]"}},
         {"B"}},
        {"WithdrawalAfterTheSubstanceWasRenamed",
         {},
         {OfSubstance(Named("s1.pdf", "S1", "09005", "first"), "A,Завод"),
          OfSubstance(Withdrawal("s1.pdf", "S1", "09005", "0001"), "B,Завод")},
         {std::wstring(kRenamed) +
          L"\nвещество «A,Завод» переименовано в «B,Завод» (по документу «s1.pdf», последовательность подачи 0001)"},
         {{"s1.pdf", "*", "delete", "first", "[B:Завод]"}},
         {"B"}},
        {"ReplacementAfterTheSolventWasRenamed",
         {},
         {OfSolvent(Named("w1.pdf", "W1", "09013", "first"), "W1,Поставщик"),
          OfSolvent(InSection(Replacement("W2", "W1", "w2.pdf", "second", "0001"), "09013"), "W2,Поставщик")},
         {std::wstring(kRenamed) + L"\nрастворитель «W1,Поставщик» переименован в «W2,Поставщик» (по документу "
                                   L"«w2.pdf», последовательность подачи 0001)"},
         {{"w2.pdf", "*", "replace", "second", "[W2:Поставщик]", "2.3.P"}},
         {},
         {"W2"}},
        // The user's own document where the sender's file of the same name goes: refused in the
        // add mode "new", asked about in "append"; the user's file is not written before the answer.
        {.name = "UsersOwnDocumentAtTheSamePlaceInModeNew",
         .docs = {WithOperation(Named("qp.pdf", "S1", "01001", "theirs", "0001"), "append")},
         .boxes = {NotAsSent(L"qp.pdf", L"01001", L"0001",
                             L"в разделе уже есть документ «0001/1/qp.pdf». Документ не добавлен повторно.")},
         .expected = {{"qp.pdf", "0001/1/qp.pdf", "append", "mine"}},
         .dossier = "qp.pdf:append",
         .joined = {{1001, "0001/1/qp.pdf", "mine", "U1"}}},
        {.name = "UsersOwnDocumentAtTheSamePlaceAnsweredNo",
         .docs = {WithOperation(Named("qp.pdf", "S1", "01001", "theirs", "0001"), "append")},
         .boxes = {L"Документ \"0001/1/qp.pdf\" уже представлен в этом разделе. Хотите заменить его!",
                   NotAsSent(L"qp.pdf", L"01001", L"0001",
                             L"в разделе уже есть документ «0001/1/qp.pdf»; на вопрос о замене дан ответ «Нет». "
                             L"Документ не добавлен.")},
         .expected = {{"qp.pdf", "0001/1/qp.pdf", "append", "mine"}},
         .dossier = "qp.pdf:append",
         .joined = {{1001, "0001/1/qp.pdf", "mine", "U1"}},
         .addMode = L"append",
         .answers = {IDNO}},
        {.name = "UsersOwnDocumentAtTheSamePlaceAnsweredYes",
         .docs = {WithOperation(Named("qp.pdf", "S1", "01001", "theirs", "0001"), "append")},
         .boxes = {L"Документ \"0001/1/qp.pdf\" уже представлен в этом разделе. Хотите заменить его!",
                   NotAsSent(L"qp.pdf", L"01001", L"0001",
                             L"в разделе уже есть документ «0001/1/qp.pdf»; по ответу «Да» он заменён этим "
                             L"(операция replace).")},
         .expected = {{"qp.pdf", "0001/1/qp.pdf", "replace", "theirs"}},
         .dossier = "qp.pdf:replace",
         .joined = {{1001, "0001/1/qp.pdf", "mine", "U1"}},
         .addMode = L"append",
         .answers = {IDYES}},
        // The user's name differs in letter case: the user's file takes the sender's bytes in place.
        {.name = "UsersOwnDocumentInOtherLetterCaseAnsweredYes",
         .docs = {WithOperation(Named("qp.pdf", "S1", "01001", "theirs", "0001"), "append")},
         .boxes = {L"Документ \"0001/1/QP.pdf\" уже представлен в этом разделе. Хотите заменить его!",
                   NotAsSent(L"qp.pdf", L"01001", L"0001",
                             L"в разделе уже есть документ «0001/1/QP.pdf»; по ответу «Да» он заменён этим "
                             L"(операция replace).")},
         .expected = {{"QP.pdf", "0001/1/QP.pdf", "replace", "theirs"}, {"qp.pdf", ""}},
         .dossier = "QP.pdf:replace",
         .joined = {{1001, "0001/1/QP.pdf", "mine", "U1"}},
         .addMode = L"append",
         .answers = {IDYES}},
        // The user's document in another section, at the same place: two documents, each its bytes.
        {.name = "UsersOwnDocumentOfAnotherSectionAtTheSamePlace",
         .docs = {WithOperation(Named("qp.pdf", "S1", "01001", "theirs", "0001"), "append")},
         .expected = {{"qp.pdf", "*", "append", "theirs"}},
         .dossier = "qp.pdf:append qp.pdf:append",
         .joined = {{1002, "0001/1/qp.pdf", "mine", "U1"}},
         .addMode = L"append"},
        // A file that an earlier submission lists is that submission's record: never written over.
        {.name = "UsersDocumentOfAnEarlierSubmissionAtTheSamePlace",
         .held = {{1001, "0001/1/qp.pdf", "mine", "U1"}},
         .docs = {WithOperation(Named("qp.pdf", "S1", "01001", "theirs", "0001"), "append")},
         .expected = {{"qp.pdf", "0001/1/qp.pdf", "new", "mine"}},
         .dossier = "qp.pdf:new qp.pdf:append",
         .addMode = L"append"},
        // 0002 names v2 as the document it replaced: v2, arriving late, replaces nothing, and the
        // line says why the letter stays beside v3.
        {.name = "LateElementWhoseReplacementAlreadyCame",
         .docs = {Replacement("V2", "L", "letter v2.pdf", "v2", "0001")},
         .boxes = {NotAsSent(L"letter v2.pdf", L"01001", L"0001",
                             L"документ с DocId «V2» изменён позже, в последовательности подачи 0002 (сейчас это "
                             L"«letter v3.pdf»). Замена не применена.")},
         .expected = {{"letter.pdf", "0000/1/letter.pdf", "new", "v1"},
                      {"letter v3.pdf", "0002/1/letter v3.pdf", "replace", "v3"},
                      {"letter v2.pdf", ""}},
         .earlier = {{Named("letter.pdf", "L", "01001", "v1")},
                     {Replacement("V3", "V2", "letter v3.pdf", "v3", "0002")}},
         .dossier = "letter.pdf:new letter v3.pdf:replace"},
        // A replacement of a document the dossier never held comes in as new, and is named.
        {.name = "ReplacementOfADocumentTheDossierNeverHeld",
         .docs = {Replacement("V2", "L", "letter v2.pdf", "v2", "0001")},
         .boxes = {NotAsSent(L"letter v2.pdf", L"01001", L"0001",
                             L"заменяемый документ с DocId «L» в досье не найден; этот добавлен как новый с "
                             L"операцией replace.")},
         .expected = {{"letter v2.pdf", "0001/1/letter v2.pdf", "replace", "v2", nullptr, "2.3.S", 1}}},
        // The same replacement imported again, whether it came in as new or replaced a document:
        // nothing moves, nothing is asked.
        {.name = "TheSameReplacementImportedTwice",
         .docs = {Replacement("V2", "L", "letter v2.pdf", "v2", "0001")},
         .boxes = {NotAsSent(L"letter v2.pdf", L"01001", L"0001",
                             L"в досье уже есть документ с тем же DocId «V2» (файл «0001/1/letter v2.pdf», "
                             L"последовательность подачи 0001); второй документ с этим DocId не добавляется.")},
         .expected = {{"letter v2.pdf", "0001/1/letter v2.pdf", "replace", "v2"}},
         .earlier = {{Replacement("V2", "L", "letter v2.pdf", "v2", "0001")}},
         .dossier = "letter v2.pdf:replace"},
        {.name = "TheSameReplacementOfAHeldDocumentImportedTwice",
         .docs = {Replacement("V2", "L", "letter v2.pdf", "v2", "0001")},
         .boxes = {NotAsSent(L"letter v2.pdf", L"01001", L"0001",
                             L"в досье уже есть документ с тем же DocId «V2» (файл «0001/1/letter v2.pdf», "
                             L"последовательность подачи 0001); второй документ с этим DocId не добавляется.")},
         .expected = {{"letter v2.pdf", "0001/1/letter v2.pdf", "replace", "v2"}},
         .earlier = {{Named("letter.pdf", "L", "01001", "v1")},
                     {Replacement("V2", "L", "letter v2.pdf", "v2", "0001")}},
         .dossier = "letter v2.pdf:replace ~letter.pdf:delete"},
        // A withdrawal by a name that the file's replacement brought withdraws another document:
        // the replacement is not taken for it.
        {.name = "WithdrawalByTheNameOfAReplacementOfTheSameFile",
         .docs = {Replacement("R", "M", "o.pdf", "r"), Withdrawal("o.pdf", "W"), Named("after.pdf", "f")},
         .boxes = {L"Импорт выполнен, но отзываемые документы не найдены в досье; в их разделы добавлены записи об "
                   L"отзыве:\nДокумент «o.pdf»",
                   NotAsSent(L"o.pdf", L"01001", L"0000",
                             L"заменяемый документ с DocId «M» в досье не найден; этот добавлен как новый с "
                             L"операцией replace.")},
         .expected = {{"o.pdf", "0000/1/o.pdf", "replace", "r"}, {"after.pdf", "0000/1/after.pdf"}},
         .dossier = "o.pdf:replace o.pdf:delete after.pdf:new"},
        // In the add mode "append" too: the add asks only about the user's own documents.
        {.name = "NamesThatDifferOnlyInLetterCaseInModeAppend",
         .docs = {Named("Letter.pdf", "L1", "01001", "one"), Named("letter.PDF", "L2", "01001", "two"),
                  Named("after.pdf", "f")},
         .boxes = {NotAsSent(L"letter.PDF", L"01001", L"0000",
                             L"в разделе уже есть документ «0000/1/Letter.pdf», имя которого отличается от этого "
                             L"только регистром букв. Документ не добавлен.")},
         .expected = {{"Letter.pdf", "0000/1/Letter.pdf", "new", "one"},
                      {"letter.PDF", ""},
                      {"after.pdf", "0000/1/after.pdf"}},
         .addMode = L"append"},
        // Codes whose sections the template lacks are skipped, and each document is named.
        {.name = "CodesWithoutASection",
         .docs = {Named("x.pdf", "X", "04027", "x"), Withdrawal("y.pdf", "Y", "04028"), Named("after.pdf", "f")},
         .boxes = {NotAsSent(L"x.pdf", L"04027", L"0000",
                             L"раздел с кодом 04027 не входит в шаблон досье; документ не импортирован.\n") +
                   NotAsSent(L"y.pdf", L"04028", L"0000",
                             L"раздел с кодом 04028 не входит в шаблон досье. Отзыв не применён.")},
         .expected = {{"x.pdf", ""}, {"y.pdf", ""}, {"after.pdf", "0000/1/after.pdf"}}},
    };
}

// The end report names the first ten elements not applied as sent and counts the rest; the log
// has them all.
TEST_F(ImportTest, EndReportNamesTenAndTheLogHasEveryElementNotAppliedAsSent)
{
    std::vector<Doc> docs;
    for (int i = 1; i <= 12; ++i)
        docs.push_back(WithOperation(Named("doc" + std::to_string(i) + ".pdf", "id" + std::to_string(i)), "Append"));
    docs.push_back(Named("after.pdf", "f"));
    Import(WriteXml("many.xml", R022(docs)));
    EXPECT_NE(DocNamed("after.pdf"), nullptr);
    const auto line = [](int i) {
        return NotAsSent(L"doc" + std::to_wstring(i) + L".pdf", L"01001", L"0000",
                         L"операция «Append» не из new, append, replace, delete (они пишутся строчными буквами, без "
                         L"пробелов). Документ не импортирован.");
    };
    std::wstring expected = kImportNotAsSent;
    for (int i = 1; i <= 10; ++i)
        expected += L"\n" + line(i);
    expected += L"\n… и ещё 2\n" + std::wstring(kImportWholeListInLog);
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, expected);
    EXPECT_EQ(boxes[0].flags, MB_ICONWARNING);
    const std::string log = NewLog();
    for (int i = 1; i <= 12; ++i)
        EXPECT_NE(log.find(WideToUtf8(line(i))), std::string::npos) << i;
    EXPECT_TRUE(GrabBox(boxes[0], "import-not-as-sent.png"));
}

// Each case embedded and as an unpacked archive; a case of archives alone only as an archive.
std::vector<std::tuple<PeerCase, bool>> PeerRuns()
{
    std::vector<std::tuple<PeerCase, bool>> runs;
    for (const PeerCase& c : PeerCases()) {
        if (!c.archiveOnly)
            runs.emplace_back(c, false);
        runs.emplace_back(c, true);
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Import, ImportPeerTable, ::testing::ValuesIn(PeerRuns()), [](const auto& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Archive" : "_Embedded");
});

}   // namespace
