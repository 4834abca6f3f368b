// The dossier properties dialog: the registration case of a new or an open project.
#include "dossierui/DossierPropertiesDialog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossierui/DialogHelpers.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"

// The constructor sets this from the record, the spin box's valueChanged keeps it current, and
// Store copies it into nSubstantions.
int _DossierSubstanceCount = 1;

namespace {

// Each text's index is the value stored in the record: the first text stands for 0, the second for
// 1.
constexpr std::array<const wchar_t*, 2> kKindTexts = {L"Процедура взаимного признания",
                                                      L"Децентрализованная процедура"};
constexpr std::array<const wchar_t*, 2> kOtherStatesTexts = {L"Не планируется", L"Планируется"};

constexpr int kMinSubstances = 1;
constexpr int kMaxSubstances = 10;

template <std::size_t N>
void Fill(QComboBox* box, const std::array<const wchar_t*, N>& texts, int value)
{
    for (const wchar_t* text : texts)
        box->addItem(QString::fromWCharArray(text));
    // A stored value outside the list selects nothing.
    box->setCurrentIndex(value >= 0 && static_cast<std::size_t>(value) < N ? value : -1);
}

class DossierDialog : public QDialog {
public:
    DossierDialog(QWidget* owner, bool edit) : QDialog(owner)
    {
        setObjectName(ControlName(IDD_DOSSIER));
        // OpenDatePicker refuses to open while this callback is empty, so it is set before any
        // date button can be pressed.
        _OnDatePicked = UpdateDossierDateButtons;
        // The controls are filled from the global record. It changes only in Store, which runs on
        // OK.
        const TNewDoc& d = _newDocInfo;

        auto* grid = new QGridLayout;
        int row = 0;
        auto addRow = [&](const wchar_t* label, QWidget* control) {
            auto* text = new QLabel(QString::fromWCharArray(label), this);
            text->setBuddy(control);
            grid->addWidget(text, row, 0);
            grid->addWidget(control, row, 1);
            ++row;
        };
        auto combo = [&](int id) {
            auto* box = new QComboBox(this);
            box->setObjectName(ControlName(id));
            return box;
        };
        // The trailing underscore keeps this lambda apart from the constructor's edit parameter.
        auto edit_ = [&](int id, const QString& text) {
            auto* line = new QLineEdit(text, this);
            line->setObjectName(ControlName(id));
            return line;
        };

        QComboBox* kind = combo(IDC_DOSSIER_KIND);
        Fill(kind, kKindTexts, d.RegistrationKind);
        addRow(L"Регистрационная процедура:", kind);
        QComboBox* state = combo(IDC_DOSSIER_REFERENCE_STATE);
        Fill(state, kReferenceStateTexts, d.ReferenceState);
        addRow(L"Референтное государство:", state);
        QComboBox* others = combo(IDC_DOSSIER_OTHER_STATES);
        Fill(others, kOtherStatesTexts, d.OtherStates);
        addRow(L"Регистрация в других государствах:", others);

        addRow(L"Наименование заявителя:", edit_(IDC_DOSSIER_APPLICANT, FieldText(d.Applicant)));
        addRow(L"Номер заявления (дела):", edit_(IDC_DOSSIER_CASE_NUMBER, FieldText(d.CaseNumber)));
        addRow(L"Дата заявления (дела):",
               DateRow(IDC_DOSSIER_CASE_DATE, IDC_DOSSIER_CASE_DATE_PICK, IDC_DOSSIER_CASE_DATE_CLEAR,
                       FieldText(d.CaseDate), "DATE PICKER 1\n"));
        addRow(L"Торговое название препарата:", edit_(IDC_DOSSIER_NAME_TM, FieldText(d.NameTM)));
        addRow(L"Номер регистрационного удостоверения:", edit_(IDC_DOSSIER_CERT_NUMBER, FieldText(d.CertNumber)));
        addRow(L"Дата регистрационного удостоверения:",
               DateRow(IDC_DOSSIER_CERT_DATE, IDC_DOSSIER_CERT_DATE_PICK, IDC_DOSSIER_CERT_DATE_CLEAR,
                       FieldText(d.CertDate), "DATE PICKER 2\n"));

        // The number is shown in a read-only field and changed only by the arrows.
        spin_ = new QSpinBox(this);
        spin_->setObjectName(ControlName(IDC_DOSSIER_SUBSTANCES_SPIN));
        // The count of an open dossier changes only with its substances; a project file may
        // hold more than the arrows offer, and OK must store that count unchanged.
        if (edit)
            spin_->setRange(std::min(kMinSubstances, d.nSubstantions), std::max(kMaxSubstances, d.nSubstantions));
        else
            spin_->setRange(kMinSubstances, kMaxSubstances);
        spin_->setValue(d.nSubstantions);
        spin_->setEnabled(!edit);
        // Set directly because valueChanged fires only on a change. When the value the range
        // already forced equals the count, no signal comes.
        _DossierSubstanceCount = d.nSubstantions;
        // The spin box's inner line edit takes the id of the shown number so it can be found by
        // that id.
        if (QLineEdit* number = spin_->findChild<QLineEdit*>()) {
            number->setObjectName(ControlName(IDC_DOSSIER_SUBSTANCES));
            number->setReadOnly(true);
        }
        connect(spin_, &QSpinBox::valueChanged, this, [](int value) { _DossierSubstanceCount = value; });
        auto* spinRow = new QWidget(this);
        auto* spinLayout = new QHBoxLayout(spinRow);
        spinLayout->setContentsMargins(0, 0, 0, 0);
        spinLayout->addWidget(spin_);
        spinLayout->addStretch(1);
        addRow(L"Количество фармацевтических субстанций:", spinRow);

        LayOutDialogWithButtons(this, grid, [this] { Store(); });

        setWindowTitle(QString::fromWCharArray(edit ? L"Редактировать досье" : L"Новое регистрационное досье"));
        // 339 x 281 dialog units of an 8-point dialog font.
        resize(508, 457);
        // Sets the clear buttons' initial states from the loaded dates.
        UpdateDossierDateButtons(this);
    }

private:
    // A read-only date field with its calendar and clear buttons.
    QWidget* DateRow(int fieldId, int pickId, int clearId, const QString& text, const char* trace)
    {
        auto* field = new QLineEdit(text, this);
        field->setObjectName(ControlName(fieldId));
        field->setReadOnly(true);
        // After a clear, the emptied field disables its own clear button.
        return MakeDateRow(this, field, pickId, clearId, trace, [this] { UpdateDossierDateButtons(this); });
    }

    QLineEdit* Edit(int id) const { return FindControl<QLineEdit>(this, id); }
    QComboBox* Combo(int id) const { return FindControl<QComboBox>(this, id); }

    void Store()
    {
        TNewDoc& d = _newDocInfo;
        // Taken from the global rather than the spin box. The two hold the same value, because
        // each change of the spin box updates the global.
        d.nSubstantions = _DossierSubstanceCount;
        TakeText(d.Applicant, Edit(IDC_DOSSIER_APPLICANT));
        TakeText(d.NameTM, Edit(IDC_DOSSIER_NAME_TM));
        TakeText(d.CaseNumber, Edit(IDC_DOSSIER_CASE_NUMBER));
        TakeText(d.CertNumber, Edit(IDC_DOSSIER_CERT_NUMBER));
        TakeText(d.CaseDate, Edit(IDC_DOSSIER_CASE_DATE));
        TakeText(d.CertDate, Edit(IDC_DOSSIER_CERT_DATE));
        TakeSelection(Combo(IDC_DOSSIER_KIND), d.RegistrationKind);
        TakeSelection(Combo(IDC_DOSSIER_REFERENCE_STATE), d.ReferenceState);
        TakeSelection(Combo(IDC_DOSSIER_OTHER_STATES), d.OtherStates);
        accept();
    }

    QSpinBox* spin_ = nullptr;
};

template <std::size_t N>
void SetNarrow(char (&field)[N], const std::string& text)
{
    // Zeroing the whole field first and copying at most N - 1 bytes leaves it always terminated.
    // Example: with N = 8, a 10-byte text keeps its first 7 bytes.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A new dossier starts from defaults, with its own time stamp and identifier.
void ResetForNewDossier(TNewDoc& d)
{
    d.RegistrationKind = 0;
    d.ReferenceState = 0;
    d.OtherStates = 0;
    // Each text is emptied by its first unit only; the units after that keep whatever they held.
    d.Applicant[0] = d.CaseNumber[0] = d.NameTM[0] = d.CertNumber[0] = d.CaseDate[0] = d.CertDate[0] = 0;
    d.nSubstantions = 1;
    d.nSolvents = 0;
    // One stamp feeds both the date-time field and GenerateUUID.
    const std::string stamp = GetCurrentDateTime();
    SetNarrow(d.EDocDateTime, stamp);
    SetNarrow(d.EDocId, GenerateUUID(stamp.c_str()));
    d.ApplicationId[0] = 0;
}

}   // namespace

void UpdateDossierDateButtons(QWidget* dialog)
{
    const std::pair<int, int> pairs[] = {{IDC_DOSSIER_CASE_DATE, IDC_DOSSIER_CASE_DATE_CLEAR},
                                         {IDC_DOSSIER_CERT_DATE, IDC_DOSSIER_CERT_DATE_CLEAR}};
    // A clear button whose field is missing or empty is disabled.
    for (const auto& [fieldId, clearId] : pairs) {
        const QLineEdit* field = FindControl<QLineEdit>(dialog, fieldId);
        if (QWidget* clear = FindControl<QWidget>(dialog, clearId))
            clear->setEnabled(field && !field->text().isEmpty());
    }
}

bool EditDossier(QWidget* owner, bool edit)
{
    // Cancel gives back every byte, the padding and the bytes after terminators included.
    TNewDoc saved;
    std::memcpy(&saved, &_newDocInfo, sizeof saved);
    // The reset comes before the dialog is built, so the new dossier's controls show the defaults.
    if (!edit)
        ResetForNewDossier(_newDocInfo);

    // The dialog is built inside the callback, so an exception from its constructor also counts as
    // Cancel.
    const int result = RunNewDialog("EditDossier", [&] {
        DossierDialog dialog(owner, edit);
        return RunDialog(dialog);
    });
    if (result != QDialog::Accepted) {
        std::memcpy(&_newDocInfo, &saved, sizeof saved);
        return false;
    }
    // The project is marked modified only after OK; Escape, Cancel and failures return earlier.
    MarkProjectModified();
    return true;
}
