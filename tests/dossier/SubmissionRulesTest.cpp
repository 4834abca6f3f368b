// What may be done to a document by submission, and the count of attached files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DocumentOperations.h"
#include "dossier/DossierModel.h"
#include "dossier/ProjectState.h"
#include "windowservices/BackgroundJobs.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Submissions of a project: how many, which one is closed, which one is current.
struct Situation {
    const char* label;
    int count;    // 0: an empty list
    int closed;   // index of a closed submission, -1 none
    // Index handed to SetCurrentSubmission; it may lie past the end of the list, as in
    // kCurrentBeyondList.
    int current;
};

// Each constant reads {label, count, closed, current}: kClosedFollowUp makes records 0 and 1 with
// record 1 both closed and current, while kCurrentBeyondList makes one record yet sets 3 as
// current.
const Situation kInitial{"initial 0000", 1, -1, 0};
const Situation kFollowUp{"follow-up 0001", 2, -1, 1};
const Situation kClosedFollowUp{"closed 0001", 2, 1, 1};
const Situation kEarlierViewed{"0000 viewed while 0001 exists", 2, -1, 0};
const Situation kClosedInitial{"closed 0000", 1, 0, 0};
const Situation kNoRecords{"no submission records", 0, -1, 0};
const Situation kCurrentBeyondList{"current beyond the list", 1, -1, 3};
const Situation kSecondFollowUp{"follow-up 0002", 3, -1, 2};

// Rebuilds the shared submission list from nothing, so no record of an earlier case survives.
// Records are numbered 0 to count - 1 and only the one at index closed is marked, so -1 marks
// none; the current number is set last.
void Apply(const Situation& s)
{
    _Submissions.clear();
    for (int i = 0; i < s.count; ++i) {
        TSubmission rec;
        InitSubmission(rec);
        rec.Number = i;
        rec.Closed = i == s.closed ? 1 : 0;
        _Submissions.push_back(rec);
    }
    SetCurrentSubmission(s.current);
}

// Each document in the one Item differs from doc0 in one attribute (code, SubSequenceInt or
// OperationAtt, missing, empty or negative), and each carries an id so ById can reach it; the
// second modul has a negative code.
constexpr const char* kModel =
    "<root>"
    "<modul id='branch' name='b' code='09002'>"
    "<Item id='section' code='01001' name='s'>"
    "<_Document id='doc0' code='1001' FilePath='a.pdf' SubSequence='0000' SubSequenceInt='0' OperationAtt='new'/>"
    "<_Document id='doc1' code='1001' FilePath='b.pdf' SubSequence='0001' SubSequenceInt='1' OperationAtt='append'/>"
    "<_Document id='doc0del' code='1001' FilePath='c.pdf' SubSequenceInt='0' OperationAtt='Delete'/>"
    "<_Document id='noop' code='1001' FilePath='d.pdf' SubSequenceInt='0'/>"
    "<_Document id='emptyop' code='1001' FilePath='d2.pdf' SubSequenceInt='0' OperationAtt=''/>"
    "<_Document id='nosub' code='1001' FilePath='e.pdf' OperationAtt='new'/>"
    "<_Document id='minus' code='1001' FilePath='f.pdf' SubSequenceInt='-1' OperationAtt='replace'/>"
    "<_Document id='nocode' FilePath='g.pdf' SubSequenceInt='0' OperationAtt='new'/>"
    "<_Document id='zerocode' code='0' FilePath='h.pdf' SubSequenceInt='0' OperationAtt='new'/>"
    "</Item>"
    "</modul>"
    "<modul id='negbranch' name='3.2.S' code='-09003'/>"
    "</root>";

// The model under test lives in the fixture's own doc. TearDown resets the shared list, the
// current submission, the break flag and _ProjectXML, which the file-count test fills.
class SubmissionRulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(doc.Parse(kModel), tinyxml2::XML_SUCCESS);
        // Cleared so CountProjectFiles runs to the end; the file-count test shows that it returns
        // 0 with the flag set.
        _break_background_thread = false;
    }
    void TearDown() override
    {
        _Submissions.clear();
        SetCurrentSubmission(0);
        _break_background_thread = false;
        _ProjectXML.Clear();
    }
    // Depth-first search with an explicit stack. The next sibling is pushed before the first
    // child, so the child is popped first and elements are visited in document order. Null entries
    // from leaves and last siblings are pushed freely and dropped when popped.
    XMLElement* ById(const char* id)
    {
        std::vector<XMLElement*> stack{doc.FirstChildElement()};
        while (!stack.empty()) {
            XMLElement* e = stack.back();
            stack.pop_back();
            if (!e)
                continue;
            // Attribute with a value argument returns non-null only when the id equals that value,
            // so the first match in document order wins; nullptr comes back when nothing matches.
            if (e->Attribute("id", id))
                return e;
            stack.push_back(e->NextSiblingElement());
            stack.push_back(e->FirstChildElement());
        }
        return nullptr;
    }
    XMLDocument doc;
};

TEST_F(SubmissionRulesTest, SubmissionStateAndOutrightRemoval)
{
    struct Case {
        const Situation* situation;
        const char* id;   // nullptr: no element
        bool followUp;
        bool locked;
        bool canDelete;
    };
    // In the open initial submission the table allows removal only for doc0, nosub and minus, each
    // with a nonzero code and an operation of new or replace. It refuses Delete, a missing or
    // empty operation, a missing code, code 0 and non-document elements.
    const Case cases[] = {
        // The initial submission as the only one, open.
        {&kInitial, "doc0", false, false, true},
        {&kInitial, "section", false, false, false},
        {&kInitial, "branch", false, false, false},
        {&kInitial, "doc0del", false, false, false},
        {&kInitial, "noop", false, false, false},
        {&kInitial, "emptyop", false, false, false},
        {&kInitial, "nosub", false, false, true},
        {&kInitial, "minus", false, false, true},
        {&kInitial, "nocode", false, false, false},
        {&kInitial, "zerocode", false, false, false},
        {&kInitial, nullptr, false, false, false},
        // Follow-up 0001, last and open: nothing is removed outright.
        {&kFollowUp, "doc0", true, true, false},
        {&kFollowUp, "section", true, false, false},
        {&kFollowUp, "doc1", true, false, false},
        {&kFollowUp, "nosub", true, false, false},
        {&kFollowUp, "minus", true, false, false},
        {&kFollowUp, nullptr, true, false, false},
        {&kSecondFollowUp, "doc1", true, true, false},
        // 0001 closed: everything is locked.
        {&kClosedFollowUp, "doc0", false, true, false},
        {&kClosedFollowUp, "doc1", false, true, false},
        {&kClosedFollowUp, "section", false, true, false},
        // 0000 made current while 0001 exists.
        {&kEarlierViewed, "doc0", false, true, false},
        {&kEarlierViewed, "section", false, true, false},
        // A document of the last submission, seen as it stood in 0000: locked like its icon.
        {&kEarlierViewed, "doc1", false, true, false},
        // 0000 closed.
        {&kClosedInitial, "doc0", false, true, false},
        {&kClosedInitial, "section", false, true, false},
        // No records at all: one open submission 0000.
        {&kNoRecords, "doc0", false, false, true},
        {&kNoRecords, "section", false, false, false},
        {&kNoRecords, "doc1", false, false, true},
        // A current number without a record counts as open and never reads past the list.
        {&kCurrentBeyondList, "doc0", false, false, true},
        {&kCurrentBeyondList, "section", false, false, false},
    };
    for (const Case& c : cases) {
        Apply(*c.situation);
        // A null id passes no element; the follow-up flag still follows the situation, as the
        // kFollowUp row with nullptr expects.
        const XMLElement* e = c.id ? ById(c.id) : nullptr;
        if (c.id) {
            // Stops at a missing fixture id instead of silently testing a null element.
            ASSERT_NE(e, nullptr) << c.id;
        }
        const DocSubmissionState state = GetDocSubmissionState(e);
        const std::string where = std::string(c.situation->label) + " / " + (c.id ? c.id : "NULL");
        EXPECT_EQ(state.followUp, c.followUp) << where;
        EXPECT_EQ(state.locked, c.locked) << where;
        EXPECT_EQ(CanDeleteDocument(e), c.canDelete) << where;
    }
}

TEST_F(SubmissionRulesTest, CountedDocuments)
{
    struct Case {
        const char* id;
        bool counted;
    };
    // In every situation tried, the counted documents are the four with a nonzero code and an
    // operation of new, append or replace. Delete, a missing or empty operation, no code, code 0
    // and non-document elements are never counted.
    const Case cases[] = {
        {"doc0", true},      {"doc1", true},     {"nosub", true},    {"minus", true},
        {"doc0del", false},  {"noop", false},    {"emptyop", false}, {"nocode", false},
        {"zerocode", false}, {"section", false}, {"branch", false},  {"negbranch", false},
    };
    // Four situations are tried, so each expectation is checked four times; the message names both
    // the situation and the id.
    for (const Situation* s : {&kInitial, &kFollowUp, &kClosedFollowUp, &kNoRecords}) {
        Apply(*s);
        for (const Case& c : cases)
            EXPECT_EQ(IsCountedDocument(ById(c.id)), c.counted) << s->label << " / " << c.id;
    }
    // A null element is not counted.
    EXPECT_FALSE(IsCountedDocument(nullptr));
}

// The file count does not depend on which submission is current or whether it is closed.
TEST_F(SubmissionRulesTest, FileCountIsTheSameInEverySubmissionState)
{
    // Of the six documents, a.pdf (new), b2.pdf (replace), d.pdf (append, inside a nested modul)
    // and e.pdf (new) are counted, and b.pdf and c.pdf (delete) are not, which gives 4; the empty
    // Item adds none.
    ASSERT_EQ(_ProjectXML.Parse("<?version = '1.0' enconding = 'utf-8'?>"
                                "<root>"
                                "<modul name='1' code='09002'>"
                                "<Item code='01001' name='a'>"
                                "<_Document code='1001' FilePath='a.pdf' SubSequenceInt='0' OperationAtt='new'/>"
                                "<_Document code='1001' FilePath='b2.pdf' SubSequenceInt='1' OperationAtt='replace'>"
                                "<_Document code='1001' FilePath='b.pdf' SubSequenceInt='1' OperationAtt='delete'/>"
                                "</_Document>"
                                "<_Document code='1001' FilePath='c.pdf' SubSequenceInt='1' OperationAtt='delete'/>"
                                "</Item>"
                                "<modul name='inner'><Item code='01002' name='b'>"
                                "<_Document code='1002' FilePath='d.pdf' SubSequenceInt='1' OperationAtt='append'/>"
                                "<_Document code='1002' FilePath='e.pdf' SubSequenceInt='0' OperationAtt='new'/>"
                                "</Item></modul>"
                                "<Item code='01003' name='empty'/>"
                                "</modul>"
                                "</root>"),
              tinyxml2::XML_SUCCESS);
    // Seven situations, among them a closed one, an earlier one being viewed and one with no
    // records, all expect the same 4.
    for (const Situation* s :
         {&kInitial, &kFollowUp, &kClosedFollowUp, &kEarlierViewed, &kClosedInitial, &kNoRecords, &kSecondFollowUp}) {
        Apply(*s);
        EXPECT_EQ(CountProjectFiles(), 4) << s->label;
    }

    // With the break flag set the count comes back as 0 whatever the model holds; TearDown clears
    // the flag again.
    _break_background_thread = true;
    EXPECT_EQ(CountProjectFiles(), 0);
}

}   // namespace
