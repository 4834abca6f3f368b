#pragma once
// Qt's own texts (the standard buttons of message boxes, the file dialogs, the context menus
// of edit fields) in the program's language, from Qt's translations on the system.

// Installs the translator of Qt's base texts on the application. False, with a log line, when
// there is no application or the translation is not installed: Qt's texts stay English.
bool InstallQtTranslations();
// Takes the translator off again (tests that compare with Qt's own texts).
void RemoveQtTranslations();
