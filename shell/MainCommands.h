#pragma once
// The main window's commands: the menu items, toolbar buttons, check boxes, filter box and
// recent projects, and the import and preview notifications, each with its traces, questions
// and the state in which it may run.

#include <vector>

class MainWindow;

// What a command needs before it may run.
enum class CommandNeeds { Nothing, NoJob, Project };

// One command of the main window: where it shows, when it is enabled and what it does.
struct MainCommandSpec {
    int id;
    int menu;   // its top menu (kMainMenuTitles), -1 for none
    const wchar_t* menuText;
    bool grayedAtStart;   // grayed in the menu as it is made
    int toolbarImage;     // its toolbar button's image and place (DrawToolbarImage), -1 for none
    const wchar_t* toolText;
    const wchar_t* tooltip;
    bool enabledWithProject;    // its menu item and button are enabled only while a project is open
    bool disabledWhileBusy;     // its menu item and button are disabled while a job runs
    CommandNeeds needs;         // checked before it runs, with a trace when not met
    void (*run)(MainWindow*);   // null: the window itself carries it out (exit, About, recent projects)
};

// The top menus, left to right.
inline constexpr const wchar_t* kMainMenuTitles[] = {L"&Файл", L"&Досье", L"По&следовательности", L"&Программа"};
inline constexpr int kProgramMenuPosition = 3;
// Toolbar images that a separator stands before.
inline constexpr int kToolbarSeparatorsBefore[] = {0, 3, 5, 6};

// Every command, menu items first in menu order.
const std::vector<MainCommandSpec>& MainCommandTable();
// The command of an id; null when there is none.
const MainCommandSpec* FindMainCommand(int id);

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
