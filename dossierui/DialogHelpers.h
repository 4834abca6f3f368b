#pragma once
// Small facilities that the program's dialogs share: balloon-style tooltips, the 24 x 24
// calendar and clear images of the date buttons, the calendar popup that fills a date
// field, and the one place where a dialog is run (with the seam that lets tests drive it).
#include <functional>
#include <string>

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QComboBox>
#include <QLineEdit>
#include <QWidget>

#include "foundation/Helpers.h"

class QDialog;
class QIcon;
class QGridLayout;
class QLineEdit;
class QDialog;

// Adds a tooltip to the control: the text wraps at 100 pixels, is shown literally (no
// mnemonics, no markup) and, with a title, comes under that title with an information sign.
// Nothing happens without a control or a text.
void CreateToolTip(QWidget* control, const wchar_t* text, const wchar_t* title = nullptr);

// Images of the date buttons.
enum DialogImage : int {
    IDB_CALENDAR = 152,
    IDB_CLEAR_DATE = 153,
};
inline constexpr int kDialogImageSize = 24;
QIcon DialogImageIcon(int id);   // an empty icon for any other id

// The date field the open calendar popup fills and the screen point at the left of its
// bottom edge, where the popup opens.
struct DatePickerTarget {
    QPointer<QLineEdit> field;
    QPoint point;
};
extern DatePickerTarget _DatePickerTarget;
// Called with the owning dialog after a date was written into its field. The dialog that
// opens the picker sets it at initialisation; it keeps the function of the last such dialog.
extern std::function<void(QWidget*)> _OnDatePicked;

// Opens the calendar popup under the date field, modal over the field's dialog. A day
// chosen in the calendar is written as "dd.mm.yyyy" and _OnDatePicked is called; Escape or
// a click outside the popup closes it and leaves the field as it was. Window thread only;
// nothing opens while _OnDatePicked is empty.
void OpenDatePicker(QLineEdit* field);
// A date field with its calendar button (trace logged when pressed) and its clear button
// (afterClear runs once the field is empty), in one row owned by dialog.
QWidget* MakeDateRow(QWidget* dialog, QLineEdit* field, int pickId, int clearId, const char* trace,
                     std::function<void()> afterClear);
// The dialog's body: the grid of fields, then "ОК" (id 1, the default button, running onOk) and
// "Отмена" (id 2, rejecting) at the bottom right; tooltips where given.
void LayOutDialogWithButtons(QDialog* dialog, QGridLayout* grid, std::function<void()> onOk,
                             const wchar_t* okTip = nullptr, const wchar_t* cancelTip = nullptr);
// The date text of a picked day: day and month with two digits, the year with four.
std::wstring DatePickerText(int year, int month, int day);

// Runs a modal dialog and returns QDialog::exec()'s result. A test may install a hook
// that is called with each dialog once it is running (from inside its event loop), to
// drive it with keys and clicks as a user would.
int RunDialog(QDialog& dialog);
using DialogHook = std::function<void(QDialog*)>;
void SetDialogHook(DialogHook hook);   // empty: no hook

// A dialog can be made only on the window thread of a running widget application;
// elsewhere the caller treats the dialog as cancelled.
bool CanCreateDialog();
// Builds and runs a dialog (createAndRun returns RunDialog's result); a dialog that cannot be
// created, or whose building throws, counts as Cancel, with a log line naming it.
int RunNewDialog(const char* name, const std::function<int()>& createAndRun);

// Object name of a control by its dialog id (controls are found by it, as by their ids).
inline QString ControlName(int id) { return QString::number(id); }
template <typename T>
T* FindControl(const QWidget* dialog, int id)
{
    return dialog ? dialog->findChild<T*>(ControlName(id)) : nullptr;
}

// The text as it fits a record field of the capacity (terminator included): cut to at most
// capacity - 1 UTF-16 units at the last boundary between characters, so that neither a
// surrogate pair nor a letter with its combining marks is split.
std::wstring CutToField(const QString& text, std::size_t capacity);

// A stored UTF-16 field as the text of an edit control.
template <std::size_t N>
QString FieldText(const char16_t (&field)[N])
{
    return QString::fromStdWString(FieldToWide(field, N));
}

// An edit control's text into a stored field, cut to its capacity.
template <std::size_t N>
void TakeText(char16_t (&field)[N], const QLineEdit* edit)
{
    WideToField(field, N, CutToField(edit->text(), N));
}

// A list's selected position into a stored value; nothing selected keeps the stored value.
void TakeSelection(const QComboBox* box, std::int32_t& field);
// The same, and a disabled list keeps the stored value too.
void TakeEnabledSelection(const QComboBox* box, std::int32_t& field);
