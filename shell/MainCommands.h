#pragma once
// The main window's commands: the menu items, toolbar buttons, check boxes, filter box and
// recent projects, and the import and preview notifications, each with its traces, questions
// and the state in which it may run.

class MainWindow;

// Installs the command handler of the window (and the import's reset of its filter box).
void InstallMainCommands(MainWindow* window);
// Carries out one command on the window thread; false for an id that is not a command here.
bool MainCommand(MainWindow* window, int id);

// Texts of the commands' questions and messages.
inline constexpr const wchar_t* kAskSaveBeforeNewProject =
    L"Проект не был сохранен. Хотите сохранить изменения перед созданием нового проекта?";
inline constexpr const wchar_t* kAskSaveBeforeLoadProject =
    L"Проект не был сохранен. Хотите сохранить изменения перед загрузкой проекта?";
inline constexpr const wchar_t* kAskCloseSubmission =
    L"Закрыть текущую подачу перед экспортом и запретить изменения?\nДействие необратимо. После закрытия подачи, "
    L"чтобы сделать изменение в досье, придется создавать новую подачу.";
inline constexpr const wchar_t* kWrongSubmissionIndex = L"Неправильный индекс подачи!";
inline constexpr const wchar_t* kLoadDialogTitle = L"Выберите файл проекта регистрационного досье";
inline constexpr const wchar_t* kImportDialogTitle = L"Выберите XML файл для импорта";
