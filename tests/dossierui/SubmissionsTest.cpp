// The submissions tree and the submission dialog: the tree of every submission and its icons, new
// and edited submissions, cancel, long texts, and the hundred-submission limit through the file.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPainter>
#include <QStandardPaths>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossierui/DialogHelpers.h"
#include "dossierui/QtTreeView.h"
#include "dossierui/SubmissionDialog.h"
#include "dossierui/SubmissionIcons.h"
#include "foundation/Helpers.h"
#include "support/EventWait.h"
#include "support/RecordingServices.h"
#include "windowservices/BackgroundJobs.h"
#include "DialogTestSupport.h"

namespace fs = std::filesystem;

namespace {

// One item of the submissions tree as the tree view reports it.
struct SubRow {
    std::wstring label;
    int image = -1;
    // The pointer stored with the item: nullptr for the root, SubmissionData(n) for submission n;
    // Images() relies on this to skip the root.
    void* data = nullptr;
    bool operator==(const SubRow&) const = default;
};

// Lets gtest print a SubRow when a comparison of rows fails.
std::ostream& operator<<(std::ostream& os, const SubRow& r)
{
    return os << "{" << WideToUtf8(r.label) << ", " << r.image << ", " << r.data << "}";
}

// Builds the label the tree is expected to show: a U+202A character, the number padded to four
// digits in brackets with a space on each side, then the type text. For example, Label(7, L"X")
// gives U+202A followed by " [0007] X".
std::wstring Label(int number, const wchar_t* type)
{
    std::wstring label(1, L'\u202A');
    wchar_t head[16];
    std::swprintf(head, 16, L" [%04d] ", number);
    return label + head + type;
}

// Starts from InitSubmission so every field the test does not set holds the same defaults the code
// under test writes; this is what lets Same compare whole records.
TSubmission Record(int number, int type = 0, bool closed = false)
{
    TSubmission rec;
    InitSubmission(rec);
    rec.Number = number;
    rec.Type = type;
    rec.Closed = closed ? 1 : 0;
    return rec;
}

// Compares raw bytes with memcmp, so bytes after a string's end and any padding count too; a
// cancel has to restore records exactly, not only field by field.
bool Same(const std::vector<TSubmission>& a, const std::vector<TSubmission>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(TSubmission)) == 0;
}

// Each test starts from reset global project state. The fixture owns both tree views and publishes
// them through the LeftTreeView and RightTreeView globals that the code under test reads.
class SubmissionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QStandardPaths::setTestModeEnabled(true);
        ResetProjectState();
        _ProjectXML.Clear();
        // Cleared so that a flag left set by an earlier test does not reach this one.
        _break_background_thread = false;
        right_ = std::make_unique<QtTreeView>();
        RightTreeView = right_.get();
        left_ = std::make_unique<QtTreeView>();
        // The left view gets the submission images before any item is added, so the image numbers
        // read back in Rows refer to them.
        UseSubmissionImages(left_->widget());
        LeftTreeView = left_.get();
    }

    void TearDown() override
    {
        // A background job may still be using the views, so it has to end before they are detached
        // and destroyed.
        WaitForJob();
        LeftTreeView = nullptr;
        RightTreeView = nullptr;
        left_.reset();
        right_.reset();
        ResetProjectState();
        _ProjectXML.Clear();
        // Drops any date callback set during the test so it cannot fire in the next one.
        _OnDatePicked = nullptr;
    }

    // An open project as a new one starts: the built-in dossier, one substance, submission 0.
    void OpenNewProject()
    {
        // Sets the globals a new project starts with: one substance numbered 1, no solvents, only
        // submission 0, which is also current. _ProjectSaved = 1 lets tests see an edit clear it.
        ASSERT_TRUE(CreateNewProject());
        _newDocInfo.nSubstantions = 1;
        _newDocInfo.nSolvents = 0;
        _Substantion.assign(1, SubstanceEntry{});
        _Substantion[0].rec.Number = 1;
        _Submissions.assign(1, Record(0));
        SetCurrentSubmission(0);
        RebuildSubmissionTree();
        _ProjectCreated = true;
        _ProjectSaved = 1;
    }

    // Replaces the list and sets the current submission, which may lie outside the list (see the
    // test with current 5). It marks the project as created and saved, then rebuilds the tree last
    // so the tree reflects the list and the current submission.
    void UseSubmissions(std::vector<TSubmission> list, int current)
    {
        _Submissions = std::move(list);
        SetCurrentSubmission(current);
        _ProjectCreated = true;
        _ProjectSaved = 1;
        RebuildSubmissionTree();
    }

    static void WaitForJob()
    {
        // Pumps events until the background job's flag clears; the assertion below reports the
        // case where pumping gave up first.
        PumpUntil([] { return !_background_thread_active; });
        ASSERT_FALSE(_background_thread_active);
    }

    // The root item and every item below it, read through the tree operations.
    std::vector<SubRow> Rows() const
    {
        std::vector<SubRow> rows;
        TreeViewOps* tree = left_.get();
        HTREEITEM root = tree->GetRoot();
        for (HTREEITEM item = root; item; item = tree->GetNextSibling(item)) {
            TreeViewOps::ItemInfo info;
            EXPECT_TRUE(tree->GetItem(item, info));
            rows.push_back({info.label, info.image, info.data});
            for (HTREEITEM child = tree->GetChild(item); child; child = tree->GetNextSibling(child)) {
                TreeViewOps::ItemInfo c;
                EXPECT_TRUE(tree->GetItem(child, c));
                EXPECT_FALSE(c.hasChildren);
                rows.push_back({c.label, c.image, c.data});
            }
        }
        return rows;
    }

    std::vector<int> Images() const
    {
        // Keeps only items with data, that is one image per submission in tree order, without the
        // root.
        std::vector<int> images;
        for (const SubRow& row : Rows())
            if (row.data)
                images.push_back(row.image);
        return images;
    }

    // The recorded boxes and status texts, the queued dialog handlers and the log mark shared by
    // every test; log.Since() gives the log text written after the mark.
    RecordingServices services;
    DialogScript script;
    LogMark log;
    std::unique_ptr<QtTreeView> right_;
    std::unique_ptr<QtTreeView> left_;
};

// ---- The submissions tree ----

TEST_F(SubmissionsTest, TreeListsEverySubmissionUnderItsRoot)
{
    // Types 3, 0, 5, 9, -1 and 2 with current 5. Only the current submission gets SUB_IMG_ARROW.
    // Types 9 and -1 fall to the unknown text and each logs a wrong-type line.
    UseSubmissions({Record(0, 3), Record(1, 0), Record(2, 5), Record(3, 9), Record(4, -1), Record(5, 2)}, 5);
    const std::vector<SubRow> expected = {
        {L"Последовательность подач", SUB_IMG_FOLDER_OPEN, nullptr},
        // Submission 0 is the application itself, whatever its stored type.
        {Label(0, L"Заявление на новый препарат"), 4, SubmissionData(0)},
        {Label(1, L"Ответ на запрос"), 4, SubmissionData(1)},
        {Label(2, L"Подтверждение регистрации"), 4, SubmissionData(2)},
        {Label(3, L"Неизвестный тип падачи"), 4, SubmissionData(3)},
        {Label(4, L"Неизвестный тип падачи"), 4, SubmissionData(4)},
        {Label(5, L"Изменение по качеству"), SUB_IMG_ARROW, SubmissionData(5)},
    };
    EXPECT_EQ(Rows(), expected);
    TreeViewOps::ItemInfo root;
    ASSERT_TRUE(left_->GetItem(left_->GetRoot(), root));
    // The rebuild leaves the root expanded.
    EXPECT_TRUE(root.expanded);
    const std::string text = log.Since();
    EXPECT_NE(text.find("RebuildSubmissionTree>>>>\n"), std::string::npos);
    EXPECT_NE(text.find("Type of submission is wrong (9)\n"), std::string::npos);
    EXPECT_NE(text.find("Type of submission is wrong (-1)\n"), std::string::npos);
    // Submission 0 ignores its stored type, so its type 3 is never reported.
    EXPECT_EQ(text.find("Type of submission is wrong (3)\n"), std::string::npos);

    // Rebuilt from scratch: nothing of the earlier tree stays.
    UseSubmissions({Record(0)}, 0);
    // One record gives only the root and one item, which shows that no item of the six-record tree
    // survived.
    EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(SubmissionsTest, EveryTypeHasItsText)
{
    // Indexed by type 0 to 5. Submission number 0 gets the application text for every type, and
    // number 7 with type 6 gets the unknown text.
    const wchar_t* texts[] = {L"Ответ на запрос",      L"Административное изменение", L"Изменение по качеству",
                              L"Изменение инструкции", L"Другое изменение",           L"Подтверждение регистрации"};
    for (int type = 0; type < 6; ++type) {
        EXPECT_EQ(SubmissionTypeText(1, type), texts[type]);
        EXPECT_EQ(SubmissionTypeText(0, type), L"Заявление на новый препарат");
    }
    EXPECT_EQ(SubmissionTypeText(7, 6), L"Неизвестный тип падачи");
    EXPECT_EQ(std::wstring(SubmissionStatusText(3)), L"Отказ");
    // Status 3 has a text and status 4 gets nullptr; country 4 has a text and country -1 gets
    // nullptr.
    EXPECT_EQ(SubmissionStatusText(4), nullptr);
    EXPECT_EQ(std::wstring(SubmissionCountryText(4)), L"Кыргызская Республика");
    EXPECT_EQ(SubmissionCountryText(-1), nullptr);
}

struct IconCase {
    const char* name;
    int count;
    int current;
    std::vector<int> closed;
    // Each case has count records numbered 0 to count-1, all of type 1, the current index, the
    // numbers marked closed, and one expected image per submission.
    std::vector<int> images;   // per submission
};

TEST_F(SubmissionsTest, IconsFollowCurrentLastClosedAndEarlier)
{
    // Worked mapping from these cases: the current submission gets 2 when open and 3 when closed.
    // The last one, when not current, gets 3 when open and 4 when closed. Every other one gets 4.
    const IconCase cases[] = {
        {"new project", 1, 0, {}, {2}},
        {"current is the last, open", 3, 2, {}, {4, 4, 2}},
        {"current is the last, closed", 3, 2, {2}, {4, 4, 3}},
        {"earlier current, last open", 3, 1, {}, {4, 2, 3}},
        {"earlier current, last closed", 3, 1, {2}, {4, 2, 4}},
        {"earlier current closed", 3, 0, {0}, {3, 4, 3}},
    };
    for (const IconCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TSubmission> list;
        for (int i = 0; i < c.count; ++i)
            list.push_back(Record(i, 1));
        for (int n : c.closed)
            list[static_cast<std::size_t>(n)].Closed = 1;
        UseSubmissions(list, c.current);
        EXPECT_EQ(Images(), c.images);
    }
}

TEST_F(SubmissionsTest, ItemsKeepNumbersThatOutliveTheListMoving)
{
    // Items hold numbers: the list may grow (and move) or be replaced under the tree, and
    // a refresh still reads the right records.
    UseSubmissions({Record(0), Record(1, 2), Record(2, 1)}, 2);
    const void* before = _Submissions.data();
    // Reserving far more than the capacity forces a new buffer; the assertion guards that the move
    // really happened, since otherwise the test would prove nothing.
    _Submissions.reserve(_Submissions.capacity() * 8 + 64);
    ASSERT_NE(static_cast<const void*>(_Submissions.data()), before);
    // Assigning a copy puts the records in new memory once more.
    _Submissions = std::vector<TSubmission>(_Submissions);   // a copy in new memory, as Cancel gives
    _Submissions[2].Closed = 1;
    SetCurrentSubmission(1);
    RefreshTreeIcons(left_.get(), nullptr, true);
    // Current 1 with the last record closed gives {4, 2, 4}, as in the icon case "earlier current,
    // last closed".
    EXPECT_EQ(Images(), (std::vector<int>{4, 2, 4}));
    const std::vector<SubRow> rows = Rows();
    ASSERT_EQ(rows.size(), 4u);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(rows[static_cast<std::size_t>(n) + 1].data, SubmissionData(n));
}

TEST_F(SubmissionsTest, TreeScreenshot)
{
    // A closed record, the current one, an unknown type 9 and type 5, so the screenshot holds
    // several kinds of row.
    UseSubmissions({Record(0), Record(1, 0, true), Record(2, 2), Record(3, 9), Record(4, 5)}, 2);
    QTreeWidget* widget = left_->widget();
    widget->resize(360, 260);
    widget->show();
    SaveShot(widget, "submissions-tree");
    widget->hide();

    // The five pictures side by side, enlarged.
    QImage sheet(5 * 96, 96, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    {
        QPainter p(&sheet);
        // One 96-pixel cell per picture, left to right in index order.
        for (int i = 0; i < SUB_IMG_COUNT; ++i)
            p.drawImage(QRect(i * 96, 0, 96, 96), DrawSubmissionIcon(i));
    }
    EXPECT_TRUE(sheet.save(QStringLiteral(VELMORA_ARTIFACT_DIR) + "/submission-icons.png"));
    // An index one past the last picture draws a transparent image.
    EXPECT_EQ(DrawSubmissionIcon(SUB_IMG_COUNT).pixelColor(16, 16).alpha(), 0);
}

// ---- The submission dialog ----

TEST_F(SubmissionsTest, CancelAfterNewKeepsListCurrentAndTree)
{
    UseSubmissions({Record(0), Record(1, 2), Record(2, 1)}, 1);
    // Same compares bytes, so these bytes also have to come back unchanged after the cancel.
    std::memset(_Submissions[1].Description, 0x41, 20);   // stray bytes are kept as well
    const std::vector<TSubmission> before = _Submissions;
    const std::vector<SubRow> tree = Rows();
    // Both ways of cancelling run on the same state; the first must restore everything, or the
    // second would start from a different list.
    for (bool byEscape : {true, false}) {
        SCOPED_TRACE(byEscape ? "Escape" : "Отмена");
        script.Then(IDD_SUBMISSION, [&](QDialog* dlg) {
            // While the dialog runs, the new record is already appended (3 records become 4); a
            // cancel has to take it out again.
            EXPECT_EQ(_Submissions.size(), 4u);   // the new record while the dialog runs
            QTest::keyClick(Control<QComboBox>(dlg, IDC_SUB_TYPE), Qt::Key_Down);
            TypeText(Control<QLineEdit>(dlg, IDC_SUB_CASE_NUMBER), "12");
            if (byEscape)
                QTest::keyClick(dlg, Qt::Key_Escape);
            else
                Click(dlg, 2);
        });
        // A cancel returns false and leaves the current submission, the tree, the saved flag and
        // the status part as they were, with no background job.
        EXPECT_FALSE(EditSubmission(nullptr, true));
        EXPECT_TRUE(script.Done());
        EXPECT_TRUE(Same(_Submissions, before));
        EXPECT_EQ(_curSubSequenceInt, 1);
        EXPECT_EQ(_curSubSequence, L"0001");
        EXPECT_EQ(Rows(), tree);
        EXPECT_FALSE(_background_thread_active);
        EXPECT_EQ(_ProjectSaved, 1);
        EXPECT_EQ(services.status[SB_PART_STATE], L"");
    }
}

TEST_F(SubmissionsTest, CancelAfterEditingPutsTheRecordsBack)
{
    UseSubmissions({Record(0), Record(1, 2)}, 1);
    const std::vector<TSubmission> before = _Submissions;
    script.Then(IDD_SUBMISSION, [&](QDialog* dlg) {
        TypeText(Control<QLineEdit>(dlg, IDC_SUB_DESCRIPTION), "x");
        // The description typed before the cancel must not stay in the record.
        Click(dlg, 2);
    });
    EXPECT_FALSE(EditSubmission(nullptr, false));
    EXPECT_TRUE(Same(_Submissions, before));
}

TEST_F(SubmissionsTest, NewSubmissionBecomesCurrentAndTheTreesFollow)
{
    OpenNewProject();
    ASSERT_EQ(Images(), std::vector<int>{2});
    script.Then(IDD_SUBMISSION, [&](QDialog* dlg) {
        EXPECT_EQ(dlg->windowTitle(), QString::fromWCharArray(L"Новая последовательность подачи"));
        // A new submission gets the next number, 0001, and the number cannot be changed. The type
        // starts at the first of six, the status is fixed, and the date fields and their clear
        // buttons stay disabled until a date is picked.
        QComboBox* number = Control<QComboBox>(dlg, IDC_SUB_NUMBER);
        EXPECT_FALSE(number->isEnabled());
        EXPECT_EQ(number->currentText(), QStringLiteral("0001"));
        QComboBox* type = Control<QComboBox>(dlg, IDC_SUB_TYPE);
        EXPECT_TRUE(type->isEnabled());
        EXPECT_EQ(type->count(), 6);
        EXPECT_EQ(type->currentText(), QString::fromWCharArray(L"Ответ на запрос"));
        QComboBox* status = Control<QComboBox>(dlg, IDC_SUB_STATUS);
        EXPECT_FALSE(status->isEnabled());
        EXPECT_EQ(status->currentText(), QString::fromWCharArray(L"Проект"));
        EXPECT_EQ(Control<QComboBox>(dlg, IDC_SUB_COUNTRY)->currentText(),
                  QString::fromWCharArray(L"Российская Федерация"));
        EXPECT_FALSE(Control<QLineEdit>(dlg, IDC_SUB_SUBMITTED)->isEnabled());
        EXPECT_FALSE(Control<QWidget>(dlg, IDC_SUB_SUBMITTED_CLEAR)->isEnabled());
        EXPECT_FALSE(Control<QWidget>(dlg, IDC_SUB_DECISION_CLEAR)->isEnabled());
        SaveShot(dlg, "submission-new");
        // Two Down presses move the type from index 0 to 2, which is stored as Type 2. The one
        // Down on the country below is stored as Country 1.
        QTest::keyClick(type, Qt::Key_Down);
        QTest::keyClick(type, Qt::Key_Down);
        QTest::keyClick(Control<QComboBox>(dlg, IDC_SUB_COUNTRY), Qt::Key_Down);
        TypeText(Control<QLineEdit>(dlg, IDC_SUB_CASE_NUMBER), QString::fromWCharArray(L"Дело 7"));
        // Queued inside the handler so it answers the popup that the pick button opens next.
        script.Then(134, [&](QDialog* popup) { PickDay(popup, QDate(2024, 3, 5)); });
        Click(dlg, IDC_SUB_SUBMITTED_PICK);
        // The picked day is shown as dd.mm.yyyy, and only the submitted-date clear button becomes
        // enabled.
        EXPECT_EQ(Control<QLineEdit>(dlg, IDC_SUB_SUBMITTED)->text(), QStringLiteral("05.03.2024"));
        EXPECT_TRUE(Control<QWidget>(dlg, IDC_SUB_SUBMITTED_CLEAR)->isEnabled());
        EXPECT_FALSE(Control<QWidget>(dlg, IDC_SUB_DECISION_CLEAR)->isEnabled());
        SaveShot(dlg, "submission-new-filled");
        // Return in the line edit accepts the dialog as OK does.
        QTest::keyClick(Control<QLineEdit>(dlg, IDC_SUB_CASE_NUMBER), Qt::Key_Return);
    });
    ASSERT_TRUE(EditSubmission(nullptr, true));
    EXPECT_TRUE(script.Done());
    ASSERT_EQ(_Submissions.size(), 2u);
    const TSubmission& rec = _Submissions[1];
    EXPECT_EQ(rec.Number, 1);
    EXPECT_EQ(rec.Type, 2);
    EXPECT_EQ(rec.Status, 0);
    EXPECT_EQ(rec.Country, 1);
    EXPECT_EQ(rec.Closed, 0);
    EXPECT_EQ(FieldToWide(rec.CaseNumber, 64), L"Дело 7");
    EXPECT_EQ(FieldToWide(rec.SubmissionDate, 32), L"05.03.2024");
    EXPECT_EQ(FieldToWide(rec.DecisionDate, 32), L"");
    EXPECT_EQ(_curSubSequenceInt, 1);
    EXPECT_EQ(_curSubSequence, L"0001");
    // Adding a submission marks the project changed, both in _ProjectSaved and in the status part.
    EXPECT_EQ(_ProjectSaved, 0);
    EXPECT_EQ(services.status[SB_PART_STATE], L"Изменено");

    // The submissions tree at once; the dossier tree in the background for the new submission.
    const std::vector<SubRow> expected = {
        {L"Последовательность подач", SUB_IMG_FOLDER_OPEN, nullptr},
        {Label(0, L"Заявление на новый препарат"), 4, SubmissionData(0)},
        {Label(1, L"Изменение по качеству"), 2, SubmissionData(1)},
    };
    EXPECT_EQ(Rows(), expected);
    WaitForJob();
    EXPECT_NE(right_->GetRoot(), nullptr);
    // The window is disabled when the background rebuild starts and enabled again at its end.
    EXPECT_EQ(services.enableCalls.front(), false);
    EXPECT_EQ(services.enableCalls.back(), true);
    const std::string text = log.Since();
    EXPECT_NE(text.find("New Submission was added\n"), std::string::npos);
    EXPECT_NE(text.find("DATE PICKER 1\n2024-3-5\n"), std::string::npos);
}

TEST_F(SubmissionsTest, EditingSubmissionZeroOffersNoTypeAndOtherSubmissionsCanBeChosen)
{
    // Current is 0 while 0001 has its own description, decision date, status 2, country 3 and type
    // 4, so switching shows whether the dialog loads them.
    std::vector<TSubmission> list = {Record(0), Record(1, 4), Record(2, 1)};
    WideToField(list[1].Description, 128, L"Первая");
    WideToField(list[1].DecisionDate, 32, L"01.02.2024");
    list[1].Status = 2;
    list[1].Country = 3;
    UseSubmissions(list, 0);
    script.Then(IDD_SUBMISSION, [&](QDialog* dlg) {
        EXPECT_EQ(dlg->windowTitle(), QString::fromWCharArray(L"Редактирование последовательности подачи"));
        QComboBox* number = Control<QComboBox>(dlg, IDC_SUB_NUMBER);
        EXPECT_TRUE(number->isEnabled());
        EXPECT_EQ(number->count(), 3);
        EXPECT_EQ(number->currentText(), QStringLiteral("0000"));
        QComboBox* type = Control<QComboBox>(dlg, IDC_SUB_TYPE);
        EXPECT_FALSE(type->isEnabled());
        EXPECT_EQ(type->count(), 1);
        EXPECT_EQ(type->currentText(), QString::fromWCharArray(L"Заявление на новый препарат"));
        EXPECT_TRUE(Control<QComboBox>(dlg, IDC_SUB_STATUS)->isEnabled());
        SaveShot(dlg, "submission-edit-0");

        // Typed into 0000, then 0001 chosen: the typing is dropped.
        TypeText(Control<QLineEdit>(dlg, IDC_SUB_DESCRIPTION), "lost");
        QTest::keyClick(number, Qt::Key_Down);
        EXPECT_EQ(number->currentText(), QStringLiteral("0001"));
        EXPECT_TRUE(type->isEnabled());
        EXPECT_EQ(type->count(), 6);
        EXPECT_EQ(type->currentText(), QString::fromWCharArray(L"Другое изменение"));
        EXPECT_EQ(Control<QLineEdit>(dlg, IDC_SUB_DESCRIPTION)->text(), QString::fromWCharArray(L"Первая"));
        EXPECT_EQ(Control<QComboBox>(dlg, IDC_SUB_STATUS)->currentText(), QString::fromWCharArray(L"Одобрение"));
        EXPECT_EQ(Control<QComboBox>(dlg, IDC_SUB_COUNTRY)->currentText(),
                  QString::fromWCharArray(L"Республика Армения"));
        EXPECT_TRUE(Control<QWidget>(dlg, IDC_SUB_DECISION_CLEAR)->isEnabled());
        Click(dlg, IDC_SUB_DECISION_CLEAR);
        EXPECT_EQ(Control<QLineEdit>(dlg, IDC_SUB_DECISION)->text(), QString());
        EXPECT_FALSE(Control<QWidget>(dlg, IDC_SUB_DECISION_CLEAR)->isEnabled());
        // One Down moves the status from 2 to 3; button 1 is OK. The type is left alone and stays
        // 4.
        QTest::keyClick(Control<QComboBox>(dlg, IDC_SUB_STATUS), Qt::Key_Down);
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditSubmission(nullptr, false));
    EXPECT_EQ(FieldToWide(_Submissions[0].Description, 128), L"");
    EXPECT_EQ(FieldToWide(_Submissions[1].Description, 128), L"Первая");
    EXPECT_EQ(FieldToWide(_Submissions[1].DecisionDate, 32), L"");
    EXPECT_EQ(_Submissions[1].Status, 3);
    EXPECT_EQ(_Submissions[1].Type, 4);
    EXPECT_EQ(_curSubSequenceInt, 0);   // editing changes no current submission
    EXPECT_FALSE(_background_thread_active);
    EXPECT_EQ(_ProjectSaved, 0);
}

TEST_F(SubmissionsTest, OkOnSubmissionZeroKeepsItsStoredType)
{
    UseSubmissions({Record(0, 3), Record(1)}, 0);
    // OK on 0000 writes its fields back, yet its stored type 3 survives even though the dialog
    // offered only the application type.
    script.Then(IDD_SUBMISSION, [&](QDialog* dlg) { Click(dlg, 1); });
    ASSERT_TRUE(EditSubmission(nullptr, false));
    EXPECT_EQ(_Submissions[0].Type, 3);
}

TEST_F(SubmissionsTest, LongTextsAreCutToTheirFields)
{
    UseSubmissions({Record(0), Record(1)}, 1);
    script.Then(IDD_SUBMISSION, [&](QDialog* dlg) {
        Control<QLineEdit>(dlg, IDC_SUB_DESCRIPTION)->setFocus();
        // 126 letters, then one more character built from UTF-8 bytes. Only the 126 letters are
        // stored, so the last character is left out whole.
        TypeText(Control<QLineEdit>(dlg, IDC_SUB_DESCRIPTION),
                 QString(126, QLatin1Char('d')) + QString::fromUtf8("\xF0\x9F\x98\x80"));
        // Seventy characters into a 64-wide field: 63 are kept.
        TypeText(Control<QLineEdit>(dlg, IDC_SUB_DECISION_NUMBER), QString(70, QChar(0x0446)));
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditSubmission(nullptr, false));
    EXPECT_EQ(FieldToWide(_Submissions[1].Description, 128), std::wstring(126, L'd'));
    EXPECT_EQ(FieldToWide(_Submissions[1].DecisionNumber, 64), std::wstring(63, L'ц'));
}

TEST_F(SubmissionsTest, CurrentOutsideTheListShowsNothingAndStoresNothing)
{
    // Current 5 lies outside the list of two: nothing is selected and no type is offered. OK logs
    // the wrong number, returns false and stores nothing, and the saved flag stays 1.
    UseSubmissions({Record(0), Record(1)}, 5);
    const std::vector<TSubmission> before = _Submissions;
    script.Then(IDD_SUBMISSION, [&](QDialog* dlg) {
        EXPECT_EQ(Control<QComboBox>(dlg, IDC_SUB_NUMBER)->currentIndex(), -1);
        EXPECT_EQ(Control<QComboBox>(dlg, IDC_SUB_TYPE)->count(), 0);
        Click(dlg, 1);
    });
    EXPECT_FALSE(EditSubmission(nullptr, false));
    EXPECT_TRUE(Same(_Submissions, before));
    EXPECT_EQ(_ProjectSaved, 1);
    EXPECT_NE(log.Since().find("IDOK, num submission is wrong\n"), std::string::npos);
}

TEST_F(SubmissionsTest, DialogThatCannotBeCreatedCountsAsCancel)
{
    UseSubmissions({Record(0), Record(1)}, 1);
    const std::vector<TSubmission> before = _Submissions;
    for (bool isNew : {true, false}) {
        bool result = true;
        // Run from another thread, where no Qt dialog can be made. The call counts as a cancel for
        // both new and edit, and the script never sees a dialog.
        std::thread([&] { result = EditSubmission(nullptr, isNew); }).join();
        EXPECT_FALSE(result);
        EXPECT_TRUE(Same(_Submissions, before));
        EXPECT_EQ(_curSubSequenceInt, 1);
        EXPECT_EQ(_ProjectSaved, 1);
    }
    EXPECT_EQ(script.shown, 0);
    EXPECT_FALSE(_background_thread_active);
}

// ---- No more submissions than a project file holds ----

class SubmissionsFileTest : public SubmissionsTest {
protected:
    void SetUp() override
    {
        SubmissionsTest::SetUp();
        // mkdtemp replaces XXXXXX to make a fresh folder; the project file and the folder, with
        // its trailing slash, point into it.
        std::string tmpl = WideToUtf8(GetTempFolder()) + "subs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        _ProjectPath = PathToWide(dir_ / "project.prd");
        _ProjectFolder = PathToWide(dir_) + L"/";
    }
    void TearDown() override
    {
        SubmissionsTest::TearDown();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Keeps only the project path and folder, clears all other state and the left tree, then loads
    // from disk, so whatever shows afterwards came from the file.
    void Reload()
    {
        const std::wstring path = _ProjectPath, folder = _ProjectFolder;
        ResetProjectState();
        _ProjectXML.Clear();
        left_->DeleteAllItems();
        _ProjectPath = path;
        _ProjectFolder = folder;
        ASSERT_TRUE(LoadProject());
    }
    fs::path dir_;
};

TEST_F(SubmissionsFileTest, HundredthSubmissionIsAddedAndTheHundredFirstRefused)
{
    OpenNewProject();
    std::vector<TSubmission> list;
    // kMaxSubmissionCount - 1 records, numbered 0 and up, with the last one current; the dialog
    // then offers 0099 and the list reaches 100.
    for (int i = 0; i < kMaxSubmissionCount - 1; ++i)
        list.push_back(Record(i, 1));
    _Submissions = list;
    SetCurrentSubmission(kMaxSubmissionCount - 2);

    script.Then(IDD_SUBMISSION, [&](QDialog* dlg) {
        EXPECT_EQ(Control<QComboBox>(dlg, IDC_SUB_NUMBER)->currentText(), QStringLiteral("0099"));
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditSubmission(nullptr, true));
    WaitForJob();
    ASSERT_EQ(_Submissions.size(), 100u);

    const std::vector<TSubmission> full = _Submissions;
    const std::vector<SubRow> tree = Rows();
    // Set to 1 so the refusal can be seen to leave it alone.
    _ProjectSaved = 1;
    // Refused before any dialog: one warning box that names 100, with the list, current
    // submission, tree and saved flag unchanged.
    EXPECT_FALSE(EditSubmission(nullptr, true));
    EXPECT_EQ(script.shown, 1);   // the dialog did not open for the refused one
    ASSERT_EQ(services.boxes.size(), 1u);
    EXPECT_NE(services.boxes[0].text.find(L"100"), std::wstring::npos);
    EXPECT_NE(services.boxes[0].text.find(L"Новая подача не добавлена"), std::wstring::npos);
    EXPECT_EQ(services.boxes[0].flags, MB_OK | MB_ICONWARNING);
    EXPECT_TRUE(Same(_Submissions, full));
    EXPECT_EQ(_curSubSequenceInt, 99);
    EXPECT_EQ(Rows(), tree);
    EXPECT_EQ(_ProjectSaved, 1);

    // Editing a full list still works, and the full project loads again.
    script.Then(IDD_SUBMISSION, [&](QDialog* dlg) { Click(dlg, 1); });
    // Editing still works with a full list, and a project holding 100 submissions saves and loads
    // again.
    EXPECT_TRUE(EditSubmission(nullptr, false));
    ASSERT_TRUE(SaveProject());
    Reload();
    EXPECT_EQ(_Submissions.size(), 100u);
}

TEST_F(SubmissionsFileTest, NewSubmissionSavesLoadsAndShowsTheSameTree)
{
    OpenNewProject();
    script.Then(IDD_SUBMISSION, [&](QDialog* dlg) {
        QTest::keyClick(Control<QComboBox>(dlg, IDC_SUB_TYPE), Qt::Key_Down);
        TypeText(Control<QLineEdit>(dlg, IDC_SUB_DESCRIPTION), QString::fromWCharArray(L"Новая подача"));
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditSubmission(nullptr, true));
    WaitForJob();
    const std::vector<SubRow> shown = Rows();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2].label, Label(1, L"Административное изменение"));
    const std::vector<TSubmission> saved = _Submissions;
    ASSERT_TRUE(SaveProject());

    Reload();
    // After a save and a load, the records are byte for byte the same, 0001 is still current and
    // the tree is unchanged.
    EXPECT_TRUE(Same(_Submissions, saved));
    EXPECT_EQ(_curSubSequenceInt, 1);
    EXPECT_EQ(Rows(), shown);
}

}   // namespace
