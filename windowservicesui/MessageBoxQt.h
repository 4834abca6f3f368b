#pragma once
// Message boxes over QMessageBox with the MB_* flags and ID* results of
// windowservices/WindowServices.h.
#include <string>

class QWidget;

// Shows a modal box on the window thread (from any thread: the caller waits for the
// answer). owner may be null. Buttons: MB_OK, MB_OKCANCEL, MB_YESNO, MB_YESNOCANCEL;
// icons: MB_ICONERROR, MB_ICONWARNING, MB_ICONINFORMATION, MB_ICONQUESTION.
// Returns IDOK, IDCANCEL, IDYES or IDNO; Escape or closing the box answers IDCANCEL
// when the box has Cancel, IDNO for Yes/No and IDOK for a lone OK.
int ShowQtMessageBox(QWidget* owner, const std::wstring& text, const std::wstring& caption, unsigned flags);
