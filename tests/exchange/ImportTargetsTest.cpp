// How an imported replacement or withdrawal finds its document, read from the dossier and the
// element alone: found, none (with why, when the sender meant another document), or left out.
#include "ImportTestSupport.h"

#include "exchange/import/ImportTargets.h"

using namespace importtest;
using importrun::ElementValues;
using importrun::ImportTargets;
using importrun::Target;

namespace {

// A document of section 01001 before the import.
struct HeldDoc {
    // File name of the held document, which is also what a Found result is compared against; it is
    // attached under the path "held/" plus this name, which is the path a duplicate-DocId reason
    // quotes.
    std::string name;
    std::string id;
    // Submission sequence of the held document, 0 when not given; reasons print it as four digits,
    // so 2 appears as "0002".
    int sub = 0;
    // Operation attribute of the held document; the cases use "new", "replace" and "delete".
    std::string op = "new";
    // DocId of the document this held one replaced; when empty, no such attribute is set.
    std::optional<std::string> modDocId = {};
};

// One row of the table: the dossier before the import, the incoming element's values and
// submission, and the expected decision with its document and reason.
struct TargetCase {
    const char* name;
    std::vector<HeldDoc> held;
    std::string op;   // "replace" or "delete"
    // The element's own DocId; a withdrawal is matched by this value, and a replacement whose
    // DocId is already held is left out as a second copy.
    std::optional<std::string> docId;
    // DocId of the document a replacement names as its target; the withdrawal cases leave it
    // empty.
    std::optional<std::string> modDocId;
    std::string docName;
    // The element's submission sequence, compared with the held ones: a held replacement in
    // submission 2 against an element in 1 gives LeftOut, while the same replacement in submission
    // 1 gives None.
    int sub;
    Target::Kind kind;
    std::string found = {};   // the file name of the document found
    // Expected reason, compared exactly; it stays empty for Found and also for a withdrawal whose
    // document was never held.
    std::wstring why = {};
};

// Lets gtest print a failing parameter by its case name alone.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

// ImportTest supplies the view the held documents are attached to.
class ImportTargetTable : public ImportTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(ImportTargetTable, DecidesWithItsReason)
{
    const TargetCase& c = GetParam();
    for (const HeldDoc& h : c.held) {
        // Every held document goes into section 1001, the same code the element carries.
        XMLElement* doc = Attach(1001, "held/" + h.name, h.name, h.id.c_str());
        ASSERT_NE(doc, nullptr);
        doc->SetAttribute(kAttrSubSequenceInt, h.sub);
        doc->SetAttribute(kAttrOperationAtt, h.op.c_str());
        // The attribute is absent rather than empty when the case gives no replaced DocId.
        if (h.modDocId)
            doc->SetAttribute(kAttrModDocId, h.modDocId->c_str());
    }
    // The element's operation and name are given in both narrow and wide form, as the case strings
    // are UTF-8.
    ElementValues v;
    v.operation = Utf8ToWide(c.op);
    v.docId = c.docId;
    v.modDocId = c.modDocId;
    v.docName = c.docName;
    v.docNameW = Utf8ToWide(c.docName);
    v.code = 1001;
    // The index is built only after every held document is attached, so it covers the dossier as
    // the case defines it.
    ImportIndex index(view.get());
    ImportTargets targets(view.get(), index);
    // Only "replace" goes to Replaced; any other operation is treated as a withdrawal. The null
    // and false arguments are the same for every case.
    const Target t = c.op == "replace" ? targets.Replaced(v, c.sub, nullptr, v.code, false)
                                       : targets.Withdrawn(v, c.sub, nullptr, v.code);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.why, c.why);
    // Whatever the kind, the result keeps the element's section code.
    EXPECT_EQ(t.code, 1001);
    // LeftOut and None results carry no item, so the expected file name is then the empty default
    // of TargetCase::found.
    const XMLElement* found = t.item ? TreeView_GetNode(view.get(), t.item) : nullptr;
    EXPECT_EQ(found ? Attr(found, kAttrFileName) : "", c.found);
}

// Suffix closing each LeftOut reason of a replacement; the one below does the same for
// withdrawals.
const std::wstring kNotReplaced = L" Замена не применена.";
const std::wstring kNotWithdrawn = L" Отзыв не применён.";

// The lambda names each test after its case, so the case names must be unique and usable as test
// names.
INSTANTIATE_TEST_SUITE_P(
    Import, ImportTargetTable,
    ::testing::Values(
        TargetCase{"ReplacementFindsTheDocumentItsModDocIdNames",
                   {{"letter.pdf", "L"}},
                   "replace",
                   "V2",
                   "L",
                   "letter v2.pdf",
                   1,
                   Target::Kind::Found,
                   "letter.pdf"},
        // A later document names the element's own DocId as the one it replaced.
        TargetCase{"LaterDocumentNamesTheReplacementAsReplaced",
                   {{"letter.pdf", "L"}, {"letter v3.pdf", "V3", 2, "replace", "V2"}},
                   "replace",
                   "V2",
                   "L",
                   "letter v2.pdf",
                   1,
                   Target::Kind::LeftOut,
                   {},
                   L"документ с DocId «V2» изменён позже, в последовательности подачи 0002 (сейчас это «letter "
                   L"v3.pdf»)." +
                       kNotReplaced},
        TargetCase{"TargetReplacedByALaterSubmission",
                   {{"x2.pdf", "X2", 2, "replace", "X"}},
                   "replace",
                   "X1",
                   "X",
                   "x1.pdf",
                   1,
                   Target::Kind::LeftOut,
                   {},
                   L"документ с DocId «X» изменён позже, в последовательности подачи 0002 (сейчас это «x2.pdf»)." +
                       kNotReplaced},
        TargetCase{"TargetFoundByNameChangedLater",
                   {{"x.pdf", "Z", 2, "replace"}},
                   "replace",
                   "unknown",
                   std::nullopt,
                   "x.pdf",
                   1,
                   Target::Kind::LeftOut,
                   {},
                   L"документ «x.pdf» изменён позже, в последовательности подачи 0002." + kNotReplaced},
        // The same submission is no later one: both stay, and the element says why.
        TargetCase{"TargetReplacedInTheSameSubmission",
                   {{"x2.pdf", "X2", 1, "replace", "X"}},
                   "replace",
                   "X1",
                   "X",
                   "x1.pdf",
                   1,
                   Target::Kind::None,
                   {},
                   L"заменяемый документ с DocId «X» уже заменён документом «x2.pdf» (последовательность подачи "
                   L"0001). Оба оставлены: этот добавлен как новый с операцией replace."},
        TargetCase{"TargetTheDossierNeverHeld",
                   {{"other.pdf", "O"}},
                   "replace",
                   "V2",
                   "L",
                   "letter v2.pdf",
                   1,
                   Target::Kind::None,
                   {},
                   L"заменяемый документ с DocId «L» в досье не найден; этот добавлен как новый с операцией replace."},
        // The replacement itself again, as it came in before: its DocId, name, replaced document
        // and submission.
        TargetCase{"TheSameReplacementAgain",
                   {{"letter v2.pdf", "V2", 1, "replace", "L"}},
                   "replace",
                   "V2",
                   "L",
                   "letter v2.pdf",
                   1,
                   Target::Kind::LeftOut,
                   {},
                   L"в досье уже есть документ с тем же DocId «V2» (файл «held/letter v2.pdf», последовательность "
                   L"подачи 0001); второй документ с этим DocId не добавляется."},
        // The document a replacement names by its own DocId, changed within its submission: no
        // re-import, as it replaced no document before.
        TargetCase{"ReplacementOfADocumentWithItsOwnDocId",
                   {{"old.pdf", "D1"}},
                   "replace",
                   "D1",
                   "M-9",
                   "old.pdf",
                   0,
                   Target::Kind::Found,
                   "old.pdf"},
        TargetCase{"WithdrawalOfATargetReplacedLater",
                   {{"x2.pdf", "X2", 2, "replace", "X"}},
                   "delete",
                   "X",
                   std::nullopt,
                   "x.pdf",
                   1,
                   Target::Kind::LeftOut,
                   {},
                   L"документ с DocId «X» изменён позже, в последовательности подачи 0002 (сейчас это «x2.pdf»)." +
                       kNotWithdrawn},
        TargetCase{"WithdrawalOfATargetWithdrawnLater",
                   {{"x.pdf", "X", 2, "delete"}},
                   "delete",
                   "X",
                   std::nullopt,
                   "x.pdf",
                   1,
                   Target::Kind::LeftOut,
                   {},
                   L"документ с DocId «X» изменён позже, в последовательности подачи 0002 (сейчас это «x.pdf»)." +
                       kNotWithdrawn},
        TargetCase{"WithdrawalFindsItsDocument",
                   {{"x.pdf", "X"}},
                   "delete",
                   "X",
                   std::nullopt,
                   "x.pdf",
                   1,
                   Target::Kind::Found,
                   "x.pdf"},
        TargetCase{"WithdrawalOfADocumentTheDossierNeverHeld",
                   {{"x.pdf", "X"}},
                   "delete",
                   "Y",
                   std::nullopt,
                   "y.pdf",
                   1,
                   Target::Kind::None}),
    [](const auto& info) { return std::string(info.param.name); });

}   // namespace
