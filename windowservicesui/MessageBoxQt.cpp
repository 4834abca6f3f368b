// Message boxes over QMessageBox with the MB_* flags and ID* results.
#include "windowservicesui/MessageBoxQt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "foundation/Helpers.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

namespace {

// The byte count is passed explicitly, so the conversion does not stop at an embedded null
// character in the UTF-8 text.
QString ToQString(const std::wstring& text)
{
    const std::string utf8 = WideToUtf8(text);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Only the icon bits (MB_ICONMASK) are compared, so button flags never change the icon; an icon
// value outside the four listed, such as 0x50, shows no icon.
QMessageBox::Icon IconOf(unsigned flags)
{
    switch (flags & MB_ICONMASK) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    case MB_ICONQUESTION: return QMessageBox::Question;
    default: return QMessageBox::NoIcon;
    }
}

struct ButtonSet {
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton first;    // default button, as the first button of the box
    QMessageBox::StandardButton escape;   // answer to Escape and to closing the box
};

// Only the low four bits pick the buttons; MB_OK (0) and any unlisted value give a lone OK that
// also answers Escape.
ButtonSet ButtonsOf(unsigned flags)
{
    switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL: return {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, QMessageBox::Cancel};
    case MB_YESNOCANCEL:
        return {QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes, QMessageBox::Cancel};
    case MB_YESNO: return {QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::No};
    default: return {QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok};
    }
}

// Any button outside the four mapped ones answers 0, which the caller reads as no answer.
int ResultOf(QMessageBox::StandardButton button)
{
    switch (button) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return 0;
    }
}

}   // namespace

int ShowQtMessageBox(QWidget* owner, const std::wstring& text, const std::wstring& caption, unsigned flags)
{
    const ButtonSet set = ButtonsOf(flags);
    // The escape answer is the result until a click replaces it, so with MB_YESNO and no widget
    // application the call returns IDNO without showing anything.
    int result = ResultOf(set.escape);
    // Without a widget application nobody could answer: the box counts as dismissed.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return result;
    // Capturing by reference is sound because RunOnWindowThread returns only after the lambda has
    // run.
    RunOnWindowThread([&]() {
        QMessageBox box(owner);
        box.setWindowTitle(ToQString(caption));
        box.setText(ToQString(text));
        box.setTextFormat(Qt::PlainText);
        // A path in the text can be selected and copied.
        box.setTextInteractionFlags(Qt::TextSelectableByMouse);
        box.setIcon(IconOf(flags));
        box.setStandardButtons(set.buttons);
        box.setDefaultButton(set.first);
        box.setEscapeButton(set.escape);
        box.exec();
        QAbstractButton* clicked = box.clickedButton();
        // A null clicked button, or one that maps to 0, leaves the escape answer in result.
        const int answer = clicked ? ResultOf(box.standardButton(clicked)) : 0;
        if (answer != 0)
            result = answer;
    });
    return result;
}
