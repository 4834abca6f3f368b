// The submission dialog: the submissions of the project edited, or a new one added.
#include "dossierui/SubmissionDialog.h"

#include <exception>

#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "dossier/DossierTree.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossierui/DialogHelpers.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "windowservices/QtText.h"
#include "windowservices/WindowServices.h"

namespace {

// A list value the list does not know selects nothing.
void Select(QComboBox* box, int value) { box->setCurrentIndex(value >= 0 && value < box->count() ? value : -1); }

// Edits the global _Submissions in place, one record at a time: the entry index of the number list
// is the record's position in _Submissions, and the caller keeps a copy of the whole list to put
// back on cancel.
class SubmissionDialog : public QDialog {
public:
    // With newSubmission the record has already been appended by EditSubmission, so the last entry
    // is the one to edit.
    SubmissionDialog(QWidget* owner, bool newSubmission) : QDialog(owner), new_(newSubmission)
    {
        setObjectName(ControlName(IDD_SUBMISSION));
        _OnDatePicked = UpdateSubmissionDateButtons;

        auto* grid = new QGridLayout;
        int row = 0;
        // The label goes in column 0 and the control in column 1; the buddy is passed apart for
        // wrapped controls (Narrow, DateRow), so that the label's shortcut focuses the field
        // itself and not its wrapper.
        auto addRow = [&](const wchar_t* label, QWidget* control, QWidget* buddy) {
            auto* text = new QLabel(Q(label), this);
            text->setBuddy(buddy ? buddy : control);
            grid->addWidget(text, row, 0);
            grid->addWidget(control, row, 1);
            ++row;
        };
        // Each control's object name carries its id, which is how FindControl finds it, as
        // UpdateSubmissionDateButtons does.
        auto combo = [&](int id, const wchar_t* tip) {
            auto* box = new QComboBox(this);
            box->setObjectName(ControlName(id));
            CreateToolTip(box, tip);
            return box;
        };
        auto edit = [&](int id, const wchar_t* tip) {
            auto* line = new QLineEdit(this);
            line->setObjectName(ControlName(id));
            CreateToolTip(line, tip);
            return line;
        };

        number_ = combo(IDC_SUB_NUMBER, L"Номер последовательноти подачи");
        // One entry per record, in list order; the number is shown with four digits, so Number 3
        // reads "0003".
        for (const TSubmission& rec : _Submissions)
            number_->addItem(QString::fromStdWString(StrFormatW(L"%04d", rec.Number)));
        // While adding, only the new submission may be edited, so the number list is locked.
        number_->setEnabled(!new_);
        // Another submission chosen: edits made to the one shown are dropped.
        connect(number_, &QComboBox::activated, this, [this](int index) { ShowSubmission(index); });
        addRow(L"Порядковый номер подачи:", Narrow(number_), number_);

        type_ = combo(IDC_SUB_TYPE, L"Тип подачи");
        addRow(L"Тип подачи:", type_, nullptr);
        caseNumber_ = edit(IDC_SUB_CASE_NUMBER, L"Номер заявление (дела)");
        addRow(L"Номер заявления (дела):", caseNumber_, nullptr);
        submitted_ = edit(IDC_SUB_SUBMITTED, L"Дата подачи заявление (дела)");
        addRow(L"Дата подачи:", DateRow(submitted_, IDC_SUB_SUBMITTED_PICK, IDC_SUB_SUBMITTED_CLEAR, "DATE PICKER 1\n"),
               submitted_);
        description_ = edit(IDC_SUB_DESCRIPTION, L"Описание плдачи");
        addRow(L"Описание подачи:", description_, nullptr);
        decisionNumber_ = edit(IDC_SUB_DECISION_NUMBER, nullptr);
        addRow(L"Номер решения:", decisionNumber_, nullptr);
        decision_ = edit(IDC_SUB_DECISION, L"Дата решения");
        addRow(L"Дата решения:", DateRow(decision_, IDC_SUB_DECISION_PICK, IDC_SUB_DECISION_CLEAR, "DATE PICKER 2\n"),
               decision_);

        status_ = combo(IDC_SUB_STATUS, L"Статус подачи");
        for (const wchar_t* text : kSubmissionStatusTexts)
            status_->addItem(Q(text));
        // A new submission starts as a draft.
        status_->setEnabled(!new_);
        addRow(L"Статус подачи:", status_, nullptr);
        country_ = combo(IDC_SUB_COUNTRY, L"Государство подачи");
        for (int i = 0; i < kSubmissionCountryCount; ++i)
            country_->addItem(Q(SubmissionCountryText(i)));
        addRow(L"Государство подачи:", country_, nullptr);

        // OK runs Store, which itself accepts or rejects the dialog.
        LayOutDialogWithButtons(
            this, grid, [this] { Store(); }, L"Применить", L"Отменить изменения");

        setWindowTitle(Q(new_ ? L"Новая последовательность подачи" : L"Редактирование последовательности подачи"));
        // 302 x 245 dialog units of an 8-point dialog font.
        resize(453, 398);

        // A new submission shows the one just added, otherwise the current one.
        const int shown = new_ ? static_cast<int>(_Submissions.size()) - 1 : _curSubSequenceInt;
        // The current submission index may lie outside the list (for example -1, or an empty
        // list); then nothing is selected, and Store will reject on OK.
        if (shown >= 0 && shown < number_->count()) {
            number_->setCurrentIndex(shown);
            ShowSubmission(shown);
        } else {
            number_->setCurrentIndex(-1);
            // Still run with no record shown, so the clear buttons match the empty date fields.
            UpdateSubmissionDateButtons(this);
        }
    }

private:
    // The number list keeps its natural width at the left of its row.
    QWidget* Narrow(QWidget* control)
    {
        // The stretch after the control takes the row's spare width, so the combo box keeps its
        // size hint.
        auto* row = new QWidget(this);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        control->setParent(row);
        layout->addWidget(control);
        layout->addStretch(1);
        return row;
    }

    // A date field that only the calendar fills, with its calendar and clear buttons.
    QWidget* DateRow(QLineEdit* field, int pickId, int clearId, const char* trace)
    {
        // Disabled so it cannot be typed into.
        field->setEnabled(false);
        return MakeDateRow(this, field, pickId, clearId, trace, [this] { UpdateSubmissionDateButtons(this); });
    }

    // A position outside the list is ignored, leaving every field as it was.
    void ShowSubmission(int position)
    {
        if (position < 0 || position >= static_cast<int>(_Submissions.size()))
            return;
        const TSubmission& rec = _Submissions[static_cast<std::size_t>(position)];
        // The type list is rebuilt each time, because submission 0 has a single fixed entry and
        // the others the full list.
        type_->clear();
        if (position > 0 || new_) {
            for (const wchar_t* text : kSubmissionTypeTexts)
                type_->addItem(Q(text));
            type_->setEnabled(true);
            // A stored type that the list does not hold selects nothing.
            Select(type_, rec.Type);
        } else {
            // Submission 0 is the application itself; its type is not chosen.
            type_->addItem(Q(kNewProductText));
            type_->setEnabled(false);
            type_->setCurrentIndex(0);
        }
        caseNumber_->setText(FieldText(rec.CaseNumber));
        submitted_->setText(FieldText(rec.SubmissionDate));
        description_->setText(FieldText(rec.Description));
        decisionNumber_->setText(FieldText(rec.DecisionNumber));
        decision_->setText(FieldText(rec.DecisionDate));
        Select(status_, rec.Status);
        Select(country_, rec.Country);
        // Run after the date texts are set, so each clear button follows its field.
        UpdateSubmissionDateButtons(this);
    }

    // Writes into the record at the number list's current entry.
    void Store()
    {
        const int position = number_->currentIndex();
        if (position < 0 || position >= static_cast<int>(_Submissions.size())) {
            // Nothing was shown, so nothing is stored and nothing changed.
            TraceText("IDOK, num submission is wrong\n");
            reject();
            return;
        }
        TSubmission& rec = _Submissions[static_cast<std::size_t>(position)];
        // As with the status, a disabled list, such as submission 0's type, leaves the record's
        // value unchanged.
        TakeEnabledSelection(type_, rec.Type);
        // A new submission's status stays "Проект"; its list is disabled.
        TakeEnabledSelection(status_, rec.Status);
        TakeEnabledSelection(country_, rec.Country);
        // The text fields are copied back from the edits.
        TakeText(rec.CaseNumber, caseNumber_);
        TakeText(rec.DecisionNumber, decisionNumber_);
        TakeText(rec.SubmissionDate, submitted_);
        TakeText(rec.DecisionDate, decision_);
        TakeText(rec.Description, description_);
        accept();
    }

    // True when the dialog edits a submission that EditSubmission has just appended.
    bool new_;
    QComboBox* number_ = nullptr;
    QComboBox* type_ = nullptr;
    QComboBox* status_ = nullptr;
    QComboBox* country_ = nullptr;
    QLineEdit* caseNumber_ = nullptr;
    QLineEdit* submitted_ = nullptr;
    QLineEdit* description_ = nullptr;
    QLineEdit* decisionNumber_ = nullptr;
    QLineEdit* decision_ = nullptr;
};

}   // namespace

// Works on any widget holding controls with these ids. A missing clear button is skipped; a
// missing date field disables its clear button.
void UpdateSubmissionDateButtons(QWidget* dialog)
{
    const std::pair<int, int> pairs[] = {{IDC_SUB_SUBMITTED, IDC_SUB_SUBMITTED_CLEAR},
                                         {IDC_SUB_DECISION, IDC_SUB_DECISION_CLEAR}};
    for (const auto& [fieldId, clearId] : pairs) {
        const QLineEdit* field = FindControl<QLineEdit>(dialog, fieldId);
        if (QWidget* clear = FindControl<QWidget>(dialog, clearId))
            clear->setEnabled(field && !field->text().isEmpty());
    }
}

bool EditSubmission(QWidget* owner, bool newSubmission)
{
    // Checked before anything is changed, so a refusal leaves the list untouched.
    if (newSubmission && _Submissions.size() >= static_cast<std::size_t>(kMaxSubmissionCount)) {
        // A project with more could be saved but never loaded again.
        TraceFormatInt("EditSubmission: %d submissions, no more can be added\n", kMaxSubmissionCount);
        AppMessageBox(StrFormatW(L"В проекте уже %d подач: больше файл проекта не вмещает.\n"
                                 L"Новая подача не добавлена.",
                                 kMaxSubmissionCount),
                      MB_OK | MB_ICONWARNING);
        return false;
    }
    // The whole list is copied, so cancel also undoes edits made to existing records, not just the
    // appended one.
    const std::vector<TSubmission> saved = _Submissions;
    if (newSubmission) {
        TSubmission rec;
        InitSubmission(rec);
        // The number equals the new position: with 3 submissions the new one gets Number 3 at
        // index 3.
        rec.Number = static_cast<std::int32_t>(_Submissions.size());
        _Submissions.push_back(rec);
    }

    // Any result other than Accepted, including a dialog that could not be created, takes the
    // restore path below.
    const int result = RunNewDialog("EditSubmission", [&] {
        SubmissionDialog dialog(owner, newSubmission);
        return RunDialog(dialog);
    });
    if (result != QDialog::Accepted) {
        _Submissions = saved;
        return false;
    }
    // The list grows only when a submission was appended and OK was pressed, since cancel restores
    // the old size.
    const bool added = _Submissions.size() > saved.size();
    if (added) {
        TraceText("New Submission was added\n");
        // The new submission becomes the current one before the trees are rebuilt.
        SetCurrentSubmission(static_cast<int>(_Submissions.size()) - 1);
    }
    // Shown at once: a changed type, the new submission and the icons that follow it.
    RebuildSubmissionTree();
    // The full dossier tree is rebuilt only when a submission was added, and in the background.
    if (added)
        RebuildTreeAsync();
    // Marked on every OK, whether or not a field actually changed.
    MarkProjectModified();
    return true;
}
