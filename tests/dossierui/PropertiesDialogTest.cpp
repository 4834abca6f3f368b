// The dossier properties dialog: new and edited dossiers, the substance count, long texts, the
// date fields with their calendar and tooltips.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>

#include <cstring>
#include <string>
#include <thread>

#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "dossierui/DialogHelpers.h"
#include "dossierui/DossierPropertiesDialog.h"
#include "foundation/Helpers.h"
#include "support/RecordingServices.h"
#include "DialogTestSupport.h"

namespace {

template <std::size_t N>
void SetNarrow(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

// A record as an import or a load leaves it, with stray bytes behind every terminator
// and in the padding, so that a restore that copies only texts shows.
TNewDoc FilledRecord()
{
    // Setting every byte, padding included, to the same non-zero fill lets the whole-record memcmp
    // checks below catch any byte the dialog rewrites, including bytes behind a terminator or
    // between fields.
    TNewDoc d;
    std::memset(&d, 0xA5, sizeof d);
    // These indices are what the editing test reads back from the three lists.
    d.RegistrationKind = 1;
    d.ReferenceState = 3;
    d.OtherStates = 1;
    // Copies at most cap - 1 units and then a terminator, and leaves every later unit as fill. For
    // example, "05.03.2024" in a 32-unit field takes units 0 to 9, unit 10 becomes 0, and units 11
    // to 31 keep 0xA5A5.
    auto put = [](char16_t* field, std::size_t cap, const wchar_t* text) {
        const std::wstring w(text);
        std::size_t i = 0;
        // The i + 1 < cap bound keeps one unit free for the terminator written after the loop, so
        // a text longer than its field is cut rather than overrunning it.
        for (; i < w.size() && i + 1 < cap; ++i)
            field[i] = static_cast<char16_t>(w[i]);
        field[i] = 0;   // the rest stays 0xA5A5
    };
    put(d.Applicant, 1024, L"ООО «Велмора Фарм»");
    put(d.CaseNumber, 256, L"№ 42/2024");
    put(d.CaseDate, 32, L"05.03.2024");
    put(d.NameTM, 1024, L"Парацетамол-Велмора");
    put(d.CertNumber, 256, L"ЛП-000123");
    put(d.CertDate, 32, L"06.03.2024");
    // The editing test checks that OK keeps the solvent count at 2, since only a new dossier
    // resets it.
    d.nSubstantions = 3;
    d.nSolvents = 2;
    std::strcpy(d.EDocDateTime, "2024-03-05T09:07:02");
    // The new-dossier test checks that OK replaces this identifier with a freshly made one.
    std::strcpy(d.EDocId, "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
    std::strcpy(d.ApplicationId, "APP-2024-17");
    return d;
}

std::wstring Text(const QWidget* dialog, int id)
{
    const QLineEdit* edit = FindControl<QLineEdit>(dialog, id);
    return edit ? edit->text().toStdWString() : L"<none>";
}

// Each test starts from a reset project that counts as created and saved (1). OK is then seen to
// clear the saved flag, and Cancel is seen to leave it at 1.
class PropertiesDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetProjectState();
        _ProjectCreated = true;
        _ProjectSaved = 1;
    }
    // The date callback is cleared as well, so a dialog's callback never outlives its test.
    void TearDown() override
    {
        ResetProjectState();
        _OnDatePicked = nullptr;
    }

    // Records the status-bar parts the code writes, read back through status[SB_PART_STATE].
    RecordingServices services;
    // Installs the dialog hook for the test's lifetime. Every dialog EditDossier opens must match
    // the next queued step.
    DialogScript script;
    // Marks the log at the fixture's start, so Since() returns only what this test wrote.
    LogMark log;
};

// ---- Cancel gives back every byte ----

struct CancelCase {
    const char* name;
    bool edit;
    bool byEscape;       // else the "Отмена" button
    bool changeFields;   // type, pick and clear before cancelling
};

TEST_F(PropertiesDialogTest, CancelLeavesTheRecordByteForByte)
{
    // The four cases cover a new and an edited dossier, Escape and the cancel button, and
    // cancelling with and without prior changes.
    const CancelCase cases[] = {
        {"new, Escape", false, true, false},
        {"new, Отмена after changes", false, false, true},
        {"edit, Escape after changes", true, true, true},
        {"edit, Отмена", true, false, false},
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        _newDocInfo = FilledRecord();
        // A full copy, so memcmp compares every byte of the record and not just its texts.
        const TNewDoc before = _newDocInfo;
        // The step runs from inside EditDossier's modal loop. It captures c by reference, which
        // holds because EditDossier returns before the loop moves on.
        script.Then(IDD_DOSSIER, [&](QDialog* dlg) {
            if (c.changeFields) {
                QTest::keyClicks(Control<QLineEdit>(dlg, IDC_DOSSIER_APPLICANT), "X");
                QTest::keyClick(Control<QComboBox>(dlg, IDC_DOSSIER_KIND), Qt::Key_Down);
                QTest::keyClick(Control<QSpinBox>(dlg, IDC_DOSSIER_SUBSTANCES_SPIN), Qt::Key_Up);
                Click(dlg, IDC_DOSSIER_CERT_DATE_CLEAR);
            }
            if (c.byEscape)
                QTest::keyClick(dlg, Qt::Key_Escape);
            else
                Click(dlg, IDC_DIALOG_CANCEL);
        });
        // Cancel makes EditDossier return false, whichever way it was done.
        EXPECT_FALSE(EditDossier(nullptr, c.edit));
        EXPECT_TRUE(script.Done());
        // Nothing typed, chosen or cleared may reach the record, not even the padding or the fill
        // behind the terminators.
        EXPECT_EQ(std::memcmp(&_newDocInfo, &before, sizeof before), 0);
        EXPECT_EQ(_ProjectSaved, 1);
        // No "changed" state is shown after a cancel.
        EXPECT_EQ(services.status[SB_PART_STATE], L"");
    }
}

// A dialog that is never created counts as cancelled: false is returned, no dialog reaches the
// hook, the record and saved flag stay as they were, and the log names the cause.
TEST_F(PropertiesDialogTest, DialogThatCannotBeCreatedCountsAsCancel)
{
    // Widgets can be made only on the window thread; a call from elsewhere gets no dialog.
    _newDocInfo = FilledRecord();
    const TNewDoc before = _newDocInfo;
    bool result = true;
    // The join comes before the checks, so result is read only after the other thread has written
    // it.
    std::thread([&] { result = EditDossier(nullptr, false); }).join();
    EXPECT_FALSE(result);
    EXPECT_EQ(script.shown, 0);
    EXPECT_EQ(std::memcmp(&_newDocInfo, &before, sizeof before), 0);
    EXPECT_EQ(_ProjectSaved, 1);
    EXPECT_NE(log.Since().find("EditDossier: the dialog cannot be created\n"), std::string::npos);
}

// ---- OK ----

TEST_F(PropertiesDialogTest, NewDossierOkWithEveryFieldEmptyIsAccepted)
{
    // The record starts filled, so this also proves that a new dossier shows empty fields whatever
    // the record held, and that OK overwrites it.
    _newDocInfo = FilledRecord();
    script.Then(IDD_DOSSIER, [&](QDialog* dlg) {
        EXPECT_EQ(dlg->windowTitle(), QString::fromWCharArray(L"Новое регистрационное досье"));
        for (int id : {IDC_DOSSIER_APPLICANT, IDC_DOSSIER_CASE_NUMBER, IDC_DOSSIER_CASE_DATE, IDC_DOSSIER_NAME_TM,
                       IDC_DOSSIER_CERT_NUMBER, IDC_DOSSIER_CERT_DATE})
            EXPECT_EQ(Text(dlg, id), L"") << id;
        for (int id : {IDC_DOSSIER_KIND, IDC_DOSSIER_REFERENCE_STATE, IDC_DOSSIER_OTHER_STATES})
            EXPECT_EQ(Control<QComboBox>(dlg, id)->currentIndex(), 0) << id;
        // A new dossier starts at one substance, and its arrows are enabled.
        EXPECT_EQ(Text(dlg, IDC_DOSSIER_SUBSTANCES), L"1");
        EXPECT_TRUE(Control<QSpinBox>(dlg, IDC_DOSSIER_SUBSTANCES_SPIN)->isEnabled());
        // Nothing to clear yet.
        EXPECT_FALSE(Control<QWidget>(dlg, IDC_DOSSIER_CASE_DATE_CLEAR)->isEnabled());
        EXPECT_FALSE(Control<QWidget>(dlg, IDC_DOSSIER_CERT_DATE_CLEAR)->isEnabled());
        SaveShot(dlg, "dossier-properties-new");
        // Return in a line edit triggers the default button, which accepts the dialog.
        QTest::keyClick(Control<QLineEdit>(dlg, IDC_DOSSIER_APPLICANT), Qt::Key_Return);   // Enter is OK
    });
    ASSERT_TRUE(EditDossier(nullptr, false));
    const TNewDoc& d = _newDocInfo;
    EXPECT_EQ(d.RegistrationKind, 0);
    EXPECT_EQ(d.ReferenceState, 0);
    EXPECT_EQ(d.OtherStates, 0);
    EXPECT_EQ(FieldToWide(d.Applicant, 1024), L"");
    EXPECT_EQ(FieldToWide(d.CaseDate, 32), L"");
    EXPECT_EQ(FieldToWide(d.NameTM, 1024), L"");
    EXPECT_EQ(FieldToWide(d.CertDate, 32), L"");
    // A new dossier resets both counts: substances to the shown 1 and solvents to 0.
    EXPECT_EQ(d.nSubstantions, 1);
    EXPECT_EQ(d.nSolvents, 0);
    EXPECT_EQ(FieldToNarrow(d.ApplicationId, 51), "");
    // A fresh time stamp and identifier of their own.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$")
                    .match(QString::fromStdString(FieldToNarrow(d.EDocDateTime, 48)))
                    .hasMatch());
    const std::string id = FieldToNarrow(d.EDocId, 48);
    // The identifier must have the version-4 UUID form: lowercase hex, version digit 4, and a
    // variant digit of 8, 9, a or b.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .match(QString::fromStdString(id))
                    .hasMatch())
        << id;
    EXPECT_NE(id, "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
    // OK marks the project unsaved and shows "Изменено" in the state part of the status bar.
    EXPECT_EQ(_ProjectSaved, 0);
    EXPECT_EQ(services.status[SB_PART_STATE], L"Изменено");
}

// A new dossier stores what was typed into each text field, along with the index chosen in each
// list.
TEST_F(PropertiesDialogTest, NewDossierTakesWhatWasTypedAndChosen)
{
    script.Then(IDD_DOSSIER, [&](QDialog* dlg) {
        // Cyrillic goes through TypeText, while Latin text can use keyClicks.
        TypeText(Control<QLineEdit>(dlg, IDC_DOSSIER_APPLICANT), QString::fromWCharArray(L"АО «Фарм»"));
        QTest::keyClicks(Control<QLineEdit>(dlg, IDC_DOSSIER_CASE_NUMBER), "17/2024");
        TypeText(Control<QLineEdit>(dlg, IDC_DOSSIER_NAME_TM), QString::fromWCharArray(L"Велмолин"));
        QTest::keyClicks(Control<QLineEdit>(dlg, IDC_DOSSIER_CERT_NUMBER), "LP-1");
        QTest::keyClick(Control<QComboBox>(dlg, IDC_DOSSIER_KIND), Qt::Key_Down);
        QComboBox* state = Control<QComboBox>(dlg, IDC_DOSSIER_REFERENCE_STATE);
        // Four Down presses from index 0 select index 4, which is stored as ReferenceState 4.
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(state, Qt::Key_Down);
        EXPECT_EQ(state->currentText(), QString::fromWCharArray(L"Кыргызская Республика"));
        QTest::keyClick(Control<QComboBox>(dlg, IDC_DOSSIER_OTHER_STATES), Qt::Key_Down);
        Click(dlg, IDC_DIALOG_OK);
    });
    ASSERT_TRUE(EditDossier(nullptr, false));
    const TNewDoc& d = _newDocInfo;
    EXPECT_EQ(d.RegistrationKind, 1);
    EXPECT_EQ(d.ReferenceState, 4);
    EXPECT_EQ(d.OtherStates, 1);
    EXPECT_EQ(FieldToWide(d.Applicant, 1024), L"АО «Фарм»");
    EXPECT_EQ(FieldToWide(d.CaseNumber, 256), L"17/2024");
    EXPECT_EQ(FieldToWide(d.NameTM, 1024), L"Велмолин");
    EXPECT_EQ(FieldToWide(d.CertNumber, 256), L"LP-1");
}

struct CountCase {
    const char* name;
    Qt::Key key;
    int presses;
    int expected;
};

// The arrows clamp the count. From the starting 1, 14 Up presses stop at 10 rather than 15, and 2
// Down presses stay at 1.
TEST_F(PropertiesDialogTest, SubstanceCountRunsFromOneToTenByTheArrows)
{
    const CountCase cases[] = {
        {"untouched", Qt::Key_Up, 0, 1},
        {"three up", Qt::Key_Up, 3, 4},
        {"stops at ten", Qt::Key_Up, 14, 10},
        {"stops at one", Qt::Key_Down, 2, 1},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        script.Then(IDD_DOSSIER, [&](QDialog* dlg) {
            QSpinBox* spin = Control<QSpinBox>(dlg, IDC_DOSSIER_SUBSTANCES_SPIN);
            for (int i = 0; i < c.presses; ++i)
                QTest::keyClick(spin, c.key);
            // Typing into the number does nothing.
            QTest::keyClicks(Control<QLineEdit>(dlg, IDC_DOSSIER_SUBSTANCES), "7");
            EXPECT_EQ(Text(dlg, IDC_DOSSIER_SUBSTANCES), std::to_wstring(c.expected));
            // The global count follows the arrows while the dialog is still open, not only after
            // OK.
            EXPECT_EQ(_DossierSubstanceCount, c.expected);
            Click(dlg, IDC_DIALOG_OK);
        });
        ASSERT_TRUE(EditDossier(nullptr, false));
        EXPECT_EQ(_newDocInfo.nSubstantions, c.expected);
    }
}

// An edited dossier shows every stored field and list choice. Its arrows are disabled, so the
// stored count, including 12, which is above the arrows' top of 10, survives OK unchanged.
TEST_F(PropertiesDialogTest, EditingShowsTheRecordAndKeepsTheSubstanceCount)
{
    // A project file may hold more substances than the arrows offer; OK keeps the count.
    for (int count : {3, 12}) {
        SCOPED_TRACE(count);
        _newDocInfo = FilledRecord();
        _newDocInfo.nSubstantions = count;
        const TNewDoc before = _newDocInfo;
        script.Then(IDD_DOSSIER, [&](QDialog* dlg) {
            EXPECT_EQ(dlg->windowTitle(), QString::fromWCharArray(L"Редактировать досье"));
            EXPECT_EQ(Text(dlg, IDC_DOSSIER_APPLICANT), L"ООО «Велмора Фарм»");
            EXPECT_EQ(Text(dlg, IDC_DOSSIER_CASE_NUMBER), L"№ 42/2024");
            EXPECT_EQ(Text(dlg, IDC_DOSSIER_CASE_DATE), L"05.03.2024");
            EXPECT_EQ(Text(dlg, IDC_DOSSIER_NAME_TM), L"Парацетамол-Велмора");
            EXPECT_EQ(Text(dlg, IDC_DOSSIER_CERT_NUMBER), L"ЛП-000123");
            EXPECT_EQ(Text(dlg, IDC_DOSSIER_CERT_DATE), L"06.03.2024");
            EXPECT_EQ(Control<QComboBox>(dlg, IDC_DOSSIER_KIND)->currentText(),
                      QString::fromWCharArray(L"Децентрализованная процедура"));
            EXPECT_EQ(Control<QComboBox>(dlg, IDC_DOSSIER_REFERENCE_STATE)->currentText(),
                      QString::fromWCharArray(L"Республика Армения"));
            EXPECT_EQ(Control<QComboBox>(dlg, IDC_DOSSIER_OTHER_STATES)->currentText(),
                      QString::fromWCharArray(L"Планируется"));
            EXPECT_EQ(Text(dlg, IDC_DOSSIER_SUBSTANCES), std::to_wstring(count));
            QSpinBox* spin = Control<QSpinBox>(dlg, IDC_DOSSIER_SUBSTANCES_SPIN);
            EXPECT_FALSE(spin->isEnabled());
            // With the spin disabled, this press must leave the shown count as it was.
            QTest::keyClick(spin, Qt::Key_Up);
            EXPECT_TRUE(Control<QWidget>(dlg, IDC_DOSSIER_CASE_DATE_CLEAR)->isEnabled());
            if (count == 3)
                SaveShot(dlg, "dossier-properties-edit");
            QLineEdit* applicant = Control<QLineEdit>(dlg, IDC_DOSSIER_APPLICANT);
            // Selecting all first makes the typed text replace the applicant instead of adding to
            // it.
            applicant->selectAll();
            TypeText(applicant, QString::fromWCharArray(L"ЗАО Новое"));
            Click(dlg, IDC_DIALOG_OK);
        });
        ASSERT_TRUE(EditDossier(nullptr, true));
        EXPECT_EQ(_newDocInfo.nSubstantions, count);
        EXPECT_EQ(FieldToWide(_newDocInfo.Applicant, 1024), L"ЗАО Новое");
        // Editing keeps what only a new dossier sets.
        EXPECT_EQ(_newDocInfo.nSolvents, 2);
        // The length 48 + 48 + 51 matches the sizes passed to FieldToNarrow for EDocDateTime,
        // EDocId and ApplicationId. The run from EDocDateTime must be byte-identical to the record
        // before the dialog.
        EXPECT_EQ(std::memcmp(_newDocInfo.EDocDateTime, before.EDocDateTime, 48 + 48 + 51), 0);
        // The lists were not touched, so the stored kind and state come back as they were.
        EXPECT_EQ(_newDocInfo.RegistrationKind, 1);
        EXPECT_EQ(_newDocInfo.ReferenceState, 3);
    }
}

// QComboBox reports -1 for no current item. A stored value with no list entry shows that way, and
// OK writes back the original value instead of -1.
TEST_F(PropertiesDialogTest, ListValueOutsideTheListIsKeptByOk)
{
    // A stored value the lists do not offer is shown as no choice and not overwritten.
    _newDocInfo = FilledRecord();
    _newDocInfo.ReferenceState = 7;
    _newDocInfo.RegistrationKind = -1;
    script.Then(IDD_DOSSIER, [&](QDialog* dlg) {
        EXPECT_EQ(Control<QComboBox>(dlg, IDC_DOSSIER_REFERENCE_STATE)->currentIndex(), -1);
        EXPECT_EQ(Control<QComboBox>(dlg, IDC_DOSSIER_KIND)->currentIndex(), -1);
        Click(dlg, IDC_DIALOG_OK);
    });
    ASSERT_TRUE(EditDossier(nullptr, true));
    EXPECT_EQ(_newDocInfo.ReferenceState, 7);
    EXPECT_EQ(_newDocInfo.RegistrationKind, -1);
}

// ---- Texts cut to their fields ----

struct CutCase {
    const char* name;
    int id;
    QString typed;
    std::wstring stored;
};

// A text is cut to its field's capacity minus one unit (255 or 1023) without splitting a
// character. A surrogate pair, or a letter with its combining mark, that would cross the end is
// dropped whole. A pair that ends exactly at the limit is kept.
TEST_F(PropertiesDialogTest, LongTextsAreCutAtACharacterBoundary)
{
    // With 254 'a' units, only one unit is left in a 256-unit field, so a following two-unit pair
    // or a two-unit cluster cannot fit.
    const QString a254(254, QLatin1Char('a'));
    const QString cyr1100(1100, QChar(0x0436));   // ж
    const CutCase cases[] = {
        {"plain, to 255", IDC_DOSSIER_CASE_NUMBER, QString(300, QLatin1Char('b')), std::wstring(255, L'b')},
        {"Cyrillic, to 1023", IDC_DOSSIER_APPLICANT, cyr1100, std::wstring(1023, L'ж')},
        {"pair across the end", IDC_DOSSIER_CERT_NUMBER, a254 + QString::fromUtf8("\xF0\x9F\x98\x80"),
         std::wstring(254, L'a')},
        {"combining mark across the end", IDC_DOSSIER_CASE_NUMBER, a254 + QString::fromWCharArray(L"е\u0301x"),
         std::wstring(254, L'a')},
        {"pair that fits", IDC_DOSSIER_CERT_NUMBER,
         QString(253, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80x"),
         std::wstring(253, L'a') + L"\U0001F600"},
        {"exactly full", IDC_DOSSIER_NAME_TM, QString(1023, QLatin1Char('n')), std::wstring(1023, L'n')},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        script.Then(IDD_DOSSIER, [&](QDialog* dlg) {
            // Pasted, as a long text would come in.
            QApplication::clipboard()->setText(c.typed);
            QLineEdit* edit = Control<QLineEdit>(dlg, c.id);
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
            // The edit itself holds the whole text; the cutting happens only when OK stores it.
            EXPECT_EQ(edit->text(), c.typed);
            Click(dlg, IDC_DIALOG_OK);
        });
        ASSERT_TRUE(EditDossier(nullptr, false));
        const TNewDoc& d = _newDocInfo;
        // Reads back the stored field that belongs to the case's control, with that field's
        // capacity.
        const std::wstring stored = c.id == IDC_DOSSIER_CASE_NUMBER   ? FieldToWide(d.CaseNumber, 256)
                                    : c.id == IDC_DOSSIER_CERT_NUMBER ? FieldToWide(d.CertNumber, 256)
                                    : c.id == IDC_DOSSIER_APPLICANT   ? FieldToWide(d.Applicant, 1024)
                                                                      : FieldToWide(d.NameTM, 1024);
        EXPECT_EQ(stored, c.stored);
    }
}

// ---- Date fields and the calendar popup ----

struct DateRowCase {
    int pick, field, clear;
    const char* trace;
};
// Each date row pairs its pick button, its field and its clear button with the log prefix the
// picker writes for that row.
const DateRowCase kDateRows[] = {
    {IDC_DOSSIER_CASE_DATE_PICK, IDC_DOSSIER_CASE_DATE, IDC_DOSSIER_CASE_DATE_CLEAR, "DATE PICKER 1\n"},
    {IDC_DOSSIER_CERT_DATE_PICK, IDC_DOSSIER_CERT_DATE, IDC_DOSSIER_CERT_DATE_CLEAR, "DATE PICKER 2\n"},
};

// Each date field is read-only: a day comes from the popup, and clear empties the field again.
// After OK, only the row that was used holds a date, and the log shows each picked day.
TEST_F(PropertiesDialogTest, PickingADayWritesItAndTheClearButtonEmptiesTheField)
{
    for (const DateRowCase& c : kDateRows) {
        SCOPED_TRACE(c.trace);
        const LogMark since;
        script.Then(IDD_DOSSIER, [&](QDialog* dlg) {
            QLineEdit* field = Control<QLineEdit>(dlg, c.field);
            QWidget* clear = Control<QWidget>(dlg, c.clear);
            EXPECT_TRUE(field->isReadOnly());
            EXPECT_FALSE(clear->isEnabled());
            // Queued from inside the running step, so the calendar popup (resource 134), opened by
            // the next click, finds its step waiting.
            script.Then(134, [&](QDialog* popup) {
                // Under the field, at its left edge.
                EXPECT_EQ(popup->geometry().topLeft(), field->mapToGlobal(QPoint(0, field->height())));
                if (c.field == IDC_DOSSIER_CASE_DATE)
                    SaveShot(popup, "date-picker");
                PickDay(popup, QDate(2024, 3, 5));
            });
            Click(dlg, c.pick);
            // The picked day is written as dd.MM.yyyy, zero-padded.
            EXPECT_EQ(field->text(), QStringLiteral("05.03.2024"));
            EXPECT_TRUE(clear->isEnabled());
            if (c.field == IDC_DOSSIER_CASE_DATE)
                SaveShot(dlg, "dossier-properties-date");
            Click(dlg, c.clear);
            EXPECT_EQ(field->text(), QString());
            EXPECT_FALSE(clear->isEnabled());
            // Picked again for OK.
            script.Then(134, [&](QDialog* popup) { PickDay(popup, QDate(2023, 12, 31)); });
            Click(dlg, c.pick);
            Click(dlg, IDC_DIALOG_OK);
        });
        ASSERT_TRUE(EditDossier(nullptr, false));
        EXPECT_TRUE(script.Done());
        const TNewDoc& d = _newDocInfo;
        EXPECT_EQ(FieldToWide(c.field == IDC_DOSSIER_CASE_DATE ? d.CaseDate : d.CertDate, 32), L"31.12.2023");
        // The other row's field is untouched and stays empty in a new dossier.
        EXPECT_EQ(FieldToWide(c.field == IDC_DOSSIER_CASE_DATE ? d.CertDate : d.CaseDate, 32), L"");
        const std::string text = since.Since();
        // The trace ends in a newline, so the log must hold the row's prefix line followed
        // directly by the day written as year-month-day without padding.
        EXPECT_NE(text.find(std::string(c.trace) + "2024-3-5\n"), std::string::npos) << text;
        EXPECT_NE(text.find("2023-12-31\n"), std::string::npos) << text;
    }
}

struct CloseCase {
    const char* name;
    std::function<void(QDialog*)> close;
};

// Closing the popup without clicking a day, whether by Escape, a click outside or only the month
// arrows, leaves the field's stored date unchanged through OK.
TEST_F(PropertiesDialogTest, CalendarClosedWithoutADayLeavesTheFieldAsItWas)
{
    const CloseCase cases[] = {
        {"Escape",
         [](QDialog* popup) { QTest::keyClick(popup->focusWidget() ? popup->focusWidget() : popup, Qt::Key_Escape); }},
        {"click outside",
         [](QDialog* popup) {
             // A point past the popup's bottom-right corner, so the click falls outside it.
             const QPoint outside(popup->width() + 40, popup->height() + 40);
             QTest::mouseClick(popup, Qt::LeftButton, {}, outside);
         }},
        {"month arrows only",
         [](QDialog* popup) {
             auto* next = popup->findChild<QToolButton*>("qt_calendar_nextmonth");
             QTest::mouseClick(next, Qt::LeftButton);
             EXPECT_TRUE(popup->isVisible());   // moving through months picks nothing
             QTest::keyClick(popup->focusWidget() ? popup->focusWidget() : popup, Qt::Key_Escape);
         }},
    };
    // A fresh record each round gives the case-date field "05.03.2024" to compare against.
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        _newDocInfo = FilledRecord();
        script.Then(IDD_DOSSIER, [&](QDialog* dlg) {
            script.Then(134, [&](QDialog* popup) {
                c.close(popup);
                EXPECT_FALSE(popup->isVisible());
            });
            Click(dlg, IDC_DOSSIER_CASE_DATE_PICK);
            EXPECT_EQ(Text(dlg, IDC_DOSSIER_CASE_DATE), L"05.03.2024");
            Click(dlg, IDC_DIALOG_OK);
        });
        ASSERT_TRUE(EditDossier(nullptr, true));
        EXPECT_TRUE(script.Done());
        EXPECT_EQ(FieldToWide(_newDocInfo.CaseDate, 32), L"05.03.2024");
    }
}

// ---- Tooltips ----

TEST_F(PropertiesDialogTest, DateButtonsCarryTheirTooltips)
{
    // Only the pick and clear buttons carry tooltips; the list, the text field, OK and Cancel have
    // none.
    script.Then(IDD_DOSSIER, [&](QDialog* dlg) {
        for (int id : {IDC_DOSSIER_CASE_DATE_PICK, IDC_DOSSIER_CERT_DATE_PICK})
            EXPECT_TRUE(Control<QWidget>(dlg, id)->toolTip().contains(QString::fromWCharArray(L"Выбрать дату")));
        for (int id : {IDC_DOSSIER_CASE_DATE_CLEAR, IDC_DOSSIER_CERT_DATE_CLEAR})
            EXPECT_TRUE(Control<QWidget>(dlg, id)->toolTip().contains(QString::fromWCharArray(L"Очистить дату")));
        for (int id : {IDC_DOSSIER_KIND, IDC_DOSSIER_APPLICANT, IDC_DIALOG_OK, IDC_DIALOG_CANCEL})
            EXPECT_TRUE(Control<QWidget>(dlg, id)->toolTip().isEmpty()) << id;
        QTest::keyClick(dlg, Qt::Key_Escape);
    });
    EXPECT_FALSE(EditDossier(nullptr, false));
}

TEST(CreateToolTipTest, TextIsShownLiterallyAndWrapsAtItsWidth)
{
    QWidget control;
    CreateToolTip(nullptr, L"text");   // nothing to attach to
    CreateToolTip(&control, nullptr);
    CreateToolTip(&control, L"");
    EXPECT_TRUE(control.toolTip().isEmpty());

    CreateToolTip(&control, L"Сохранить & <b>закрыть</b> этот проект и все его документы");
    QToolTip::showText(QPoint(100, 100), control.toolTip(), &control);
    QCoreApplication::processEvents();
    // Finds the visible top-level widget of class QTipLabel, which Qt uses to show tooltips.
    auto* tip = qobject_cast<QLabel*>([] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel") && w->isVisible())
                return w;
        return static_cast<QWidget*>(nullptr);
    }());
    ASSERT_NE(tip, nullptr);
    // What the user reads: the markup characters themselves, on several lines.
    QTextDocument shown;
    // Rendering the label's rich text shows what the user reads. Getting back the raw '&' and
    // "<b>" proves they were escaped, not interpreted.
    shown.setHtml(tip->text());
    EXPECT_EQ(shown.toPlainText().trimmed(),
              QString::fromWCharArray(L"Сохранить & <b>закрыть</b> этот проект и все его документы"));
    SaveShot(tip, "tooltip");
    // The bound allows 100 pixels of text plus the label's margins and 16 pixels of slack. At that
    // width this sentence cannot fit on one line, so the height check expects at least two lines.
    const int margins = tip->contentsMargins().left() + tip->contentsMargins().right() + 2 * tip->margin() + 16;
    EXPECT_LE(tip->width(), 100 + margins);
    EXPECT_GE(tip->height(), 2 * tip->fontMetrics().height());
    QToolTip::hideText();

    QWidget titled;
    CreateToolTip(&titled, L"Текст", L"Заголовок");
    QTextDocument withTitle;
    withTitle.setHtml(titled.toolTip());
    EXPECT_TRUE(withTitle.toPlainText().trimmed().startsWith(QString::fromWCharArray(L"\u2139 Заголовок")));
    EXPECT_TRUE(withTitle.toPlainText().trimmed().endsWith(QString::fromWCharArray(L"Текст")));
}

// Without a callback from the owning dialog, OpenDatePicker opens no popup. DatePickerText pads
// the day and month: (2024, 3, 5) gives "05.03.2024".
TEST(DatePickerTest, NoCallbackNoPopup)
{
    // The picker needs the function of the dialog that owns the field.
    DialogScript script;
    _OnDatePicked = nullptr;
    QLineEdit field;
    OpenDatePicker(&field);
    EXPECT_EQ(script.shown, 0);
    EXPECT_EQ(DatePickerText(2024, 3, 5), L"05.03.2024");
}

}   // namespace
