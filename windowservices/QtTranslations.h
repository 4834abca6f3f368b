#pragma once
// Qt's own texts (the standard buttons of message boxes, the file dialogs, the context menus
// of edit fields) in the program's language, from Qt's translations on the system; Qt's own
// formatting (sizes, dates, names of file types) by the program's language as well.

// Makes Russian the default locale of Qt's formatting and installs the translator of Qt's base
// texts on the application. False, with a log line, when there is no application or the
// translation is not installed: Qt's texts stay English.
bool InstallQtTranslations();
// Takes the translator off again and gives Qt's formatting the system's locale back (tests that
// compare with Qt's own texts).
void RemoveQtTranslations();
