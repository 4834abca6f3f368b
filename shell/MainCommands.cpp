// The main window's commands: menu items, toolbar buttons, check boxes and the filter box.
#include "dossierui/SubmissionDialog.h"
#include "shell/MainCommands.h"

#include <map>

#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossierui/DossierPropertiesDialog.h"
#include "dossierui/QtTreeView.h"
#include "dossierui/SubstancesDialog.h"
#include "exchange/Check.h"
#include "exchange/ExportXML.h"
#include "exchange/ExportZIP.h"
#include "exchange/import/Import.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/ProjectPaths.h"
#include "preview/Commfc.h"
#include "previewui/PreviewPane.h"
#include "shell/MainWindow.h"
#include "shell/PreviewMonitor.h"
#include "shell/RecentProjectsMenu.h"
#include "shell/SettingsDialog.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/FileDialogs.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

namespace {

// Decides from a command's needs whether it may run now. Nothing always runs, even during a job;
// NoJob is refused while a background job runs; Project is also refused without an open project. A
// refusal leaves only a trace.
bool MayRun(const MainCommandSpec& command)
{
    const int id = command.id;
    const CommandNeeds needs = command.needs;
    if (needs == CommandNeeds::Nothing)
        return true;
    if (_background_thread_active) {
        TraceFormat("Command %d: a job is running\n", id);
        return false;
    }
    if (needs == CommandNeeds::Project && !_ProjectCreated) {
        TraceFormat("Command %d: no project open\n", id);
        return false;
    }
    return true;
}

// The save question before the open project goes: false when the command must stop.
bool OfferToSave(MainWindow* window, const wchar_t* question)
{
    // There is nothing to ask when no project exists or it is saved (_ProjectSaved non-zero).
    if (!(_ProjectCreated && _ProjectSaved == 0))
        return true;
    // Yes saves and goes on only if the save worked; No goes on without saving; Cancel, or any
    // other answer, stops the command.
    const int answer = AppMessageBox(question, MB_YESNOCANCEL);
    if (answer == IDYES) {
        if (!SaveCurrentProject(window)) {
            TraceText("Project was not saved!\n");
            return false;
        }
        return true;
    }
    return answer == IDNO;
}

// The dossier properties dialog is shown for a new dossier, and the new project is set up only
// after that dialog is accepted.
void NewProjectCommand(MainWindow* window)
{
    TraceText("Create new project\n");
    if (!OfferToSave(window, kAskSaveBeforeNewProject))
        return;
    if (!EditDossier(window, false)) {
        TraceText("Cancel create new document!\n");
        return;
    }
    InitNewProject();
}

void LoadProjectCommand(MainWindow* window)
{
    TraceText("Load project\n");
    // Loading drops the open project: its changes are offered for saving first.
    if (!OfferToSave(window, kAskSaveBeforeLoadProject))
        return;
    FileDialogRequest request;
    request.kind = FileDialogRequest::OpenFile;
    request.owner = window;
    request.title = kLoadDialogTitle;
    request.filters = {{L"All", L"*.*"}, {L"Проект рег. досье", L"*.PRD"}};
    request.selectedFilter = 1;
    request.defaultExtension = L"PRD";
    // Where projects were last loaded from; the first time, the open project's folder.
    request.rememberIn = kValueLoadFolder;
    request.folder = _ProjectFolder;
    const FileDialogResult result = ShowFileDialog(request);
    // An empty first path is treated like a cancelled dialog.
    if (!result.accepted || result.paths.empty() || result.paths.front().empty()) {
        TraceText("Choose Load Project Fail\n");
        return;
    }
    const std::wstring& chosen = result.paths.front();
    TraceFormatW(L"Will process %s file\n", chosen.c_str());
    // LoadProject takes no path: it works from the folder and path set here.
    _ProjectFolder = ProjectFolderOf(chosen);
    _ProjectPath = chosen;
    // Only the text after the folder's length is searched, so a dot in a folder name does not
    // count: with the folder "C:\a.b\", a chosen "C:\a.b\proj" becomes "C:\a.b\proj.PRD".
    if (chosen.substr(_ProjectFolder.size()).find(L'.') == std::wstring::npos)
        _ProjectPath += L".PRD";
    if (!LoadProject())
        TraceText("LoadProject Fail!\n");
}

void SaveProjectCommand(MainWindow* window)
{
    TraceText("Save project\n");
    if (!SaveCurrentProject(window))
        TraceText("WARNING! project was not saved!");
}

// The steps stop at the first failure: no project, a cancelled save dialog, then the save itself.
// Each leaves its own trace and then the common warning.
void SaveProjectAsCommand(MainWindow* window)
{
    TraceText("Save project AS...\n");
    bool saved = false;
    if (!_ProjectCreated)
        TraceText("Project even not yet created!\n");
    else if (!ChooseProjectSavePath(window))
        TraceText("Save dialog canceled\n");
    else if (!SaveProject())
        TraceText("SaveProject FAIL\n");
    else
        saved = true;
    if (!saved)
        TraceText("WARNING! project was not saved!");
}

void ImportCommand(MainWindow* window)
{
    TraceText("Import XML\n");
    // The import goes ahead only when EnsureProjectSaved returns true for the import case.
    if (!EnsureProjectSaved(SAVE_FOR_IMPORT)) {
        TraceText("Project was not saved!\n");
        return;
    }
    FileDialogRequest request;
    request.kind = FileDialogRequest::OpenFile;
    request.owner = window;
    request.title = kImportDialogTitle;
    request.filters = {{L"All", L"*.*"}, {L"XML", L"*.XML"}};
    request.selectedFilter = 1;
    request.rememberIn = kValueImportFolder;
    const FileDialogResult result = ShowFileDialog(request);
    if (!result.accepted || result.paths.empty() || result.paths.front().empty())
        return;
    const std::wstring path = result.paths.front();
    TraceFormatW(L"Will process %s file\n", path.c_str());
    // Every imported document queues its first page: the pool gets a worker per hardware
    // thread for the import, and two again once the conversions are done. The pool grows
    // in place: a conversion under way is not waited for, and no office starts for it.
    const bool resized = _MSWord_available && _ShowPreview;
    if (resized) {
        TraceText("_ShowPreview");
        // hardware_concurrency may return 0, so at least one worker is asked for.
        COMMFC::COMMFC_Pool_Init(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
        TraceText("After Pool Init");
    }
    if (!ImportXMLAsyn(path) && resized) {
        // No import, so no notification of its end: the pool goes back at once.
        COMMFC::COMMFC_Pool_Init(kNormalPoolWorkers);
    }
}

void ExportCommand()
{
    TraceText("EXPORT XML Command\n");
    // Export mode 1 writes a ZIP; any other value writes XML.
    if (_ExportMode == 1)
        ExportZIPCommand();
    else
        ExportXMLCommand();
}

void SubstancesCommand(MainWindow* window, bool solvents)
{
    TraceText(solvents ? "Edit solvents dialog\n" : "Edit substantion dialog\n");
    // Only a true result from EditSubstances leaves the trace.
    if (EditSubstances(window, RightTreeView, solvents))
        TraceText(solvents ? "_Solvent edited, need update tree\n" : "_Substantion edited, need update tree\n");
}

void CheckCommand()
{
    TraceText("ID_DOC_CHECK PRESSED\n");
    DocCheckCommand();   // the check, then the dossier tree's icons from its root
}

void CloseSubmissionCommand()
{
    TraceText("Close Submission\n");
    const int index = _curSubSequenceInt;
    // An already closed submission stops the command before any question; an out-of-range index
    // skips this test and is reported only after the user agrees.
    if (index >= 0 && index < static_cast<int>(_Submissions.size()) &&
        _Submissions[static_cast<std::size_t>(index)].Closed != 0) {
        TraceText("The current submission is closed already\n");
        return;
    }
    if (AppMessageBox(kAskCloseSubmission, MB_YESNO) != IDYES)
        return;
    if (index < 0 || index >= static_cast<int>(_Submissions.size())) {
        AppMessageBox(kWrongSubmissionIndex, MB_ICONWARNING);
        return;
    }
    _Submissions[static_cast<std::size_t>(index)].Closed = 1;
    // Marking the project unsaved makes OfferToSave ask before the next new or loaded project.
    _ProjectSaved = 0;
    SetStatusText(SB_PART_STATE, kStateProjectChanged);
    // The right tree is refreshed without the submission flag, the left one with it.
    if (TreeViewOps* tree = RightTreeView)
        RefreshTreeIcons(tree, tree->GetRoot(), false);
    // The submission's own item shows the closed image too, not only its documents.
    if (TreeViewOps* tree = LeftTreeView)
        RefreshTreeIcons(tree, tree->GetRoot(), true);
    EnableControls(true);
}

// Reached straight from MainCommand without MayRun, so it checks for a background job itself.
void RecentProjectCommand(MainWindow* window, std::size_t index)
{
    TraceText("Choose load recently");
    if (_background_thread_active) {
        TraceText("_background_thread_active already true!");
        return;
    }
    // The index is in range: MainCommand passes only ids below IDM_RECENTLY_FIRST plus the number
    // of recent paths.
    const std::wstring path = _recently_paths[index];
    TraceFormatInt("Choose recently path %d", static_cast<int>(index));
    TraceFormatW(L"%s", path.c_str());
    std::error_code error;
    const std::filesystem::path file = WidePath(path);
    // A missing path or a folder is reported before the save question, so the user is not asked to
    // save for a project that cannot be loaded.
    if (!std::filesystem::exists(file, error) || std::filesystem::is_directory(file, error)) {
        TraceText("ERROR RECENT PROJECT DOESNT EXIST!\n");
        AppMessageBox(L"Проект " + path + L" не существует!", MB_ICONERROR);
        return;
    }
    if (!OfferToSave(window, kAskSaveBeforeLoadProject))
        return;
    _ProjectPath = path;
    const std::size_t separator = path.find_last_of(L"\\/");
    // The folder keeps its trailing separator: "D:\p\x.PRD" gives "D:\p\"; a bare file name gives
    // an empty folder.
    _ProjectFolder = separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
    LoadProject();   // reports its own failure
}

void ShowLinesCommand(MainWindow* window)
{
    TraceText("Show lines clicked\n");
    // The check box's state becomes 0 or 1, is kept as a setting and is then applied to the
    // dossier tree.
    _ShowLines = window->CheckBox(IDC_SHOW_LINES)->isChecked() ? 1 : 0;
    Persistent_SaveSetting(_ShowLines);
    window->SetDossierTreeLines(_ShowLines != 0);
}

void FilterCommand(MainWindow* window)
{
    // The filter is the combo box's current index, kept as a setting and applied by rebuilding the
    // tree in the background.
    _FilterItems = window->FilterBox()->currentIndex();
    Persistent_SaveSetting(_FilterItems);
    RebuildTreeAsync();
}

void ColoredCommand(MainWindow* window)
{
    TraceText("IDC_COLORED\n");
    _Colored = window->CheckBox(IDC_COLORED)->isChecked() ? 1 : 0;
    Persistent_SaveSetting(_Colored);
    // The item colours are read as the items are drawn.
    if (QtTreeView* tree = window->DossierTree())
        tree->widget()->viewport()->repaint();
}

void ShowPreviewCommand(MainWindow* window)
{
    TraceText("Show Preview clicked\n");
    _ShowPreview = window->CheckBox(IDC_SHOW_PREVIEW)->isChecked() ? 1 : 0;
    Persistent_SaveSetting(_ShowPreview);
    // The layout that follows makes the pane when it is needed and gives the dossier its width.
    // Switched off, the pane lets its page go: switched on again it shows the selection's.
    QPointer<MainWindow> guard(window);
    // The relayout and the preview of the selection are queued to run after this handler returns;
    // the QPointer and IsDestroyed test skip them if the window is gone by then.
    QMetaObject::invokeMethod(
        window,
        [guard] {
            if (!guard || guard->IsDestroyed())
                return;
            guard->Relayout();
            guard->PreviewSelection();
        },
        Qt::QueuedConnection);
    // Visibility changes at once, before the queued relayout; when the preview is switched off,
    // the pane's bitmap is released first.
    if (PreviewPane* pane = window->Preview()) {
        if (!_ShowPreview)
            pane->LoadPreview(nullptr);
        pane->setVisible(_ShowPreview);
    }
}

}   // namespace

// Built once on first use. Entries whose run is null (the recent submenu, exit and about) are
// never run by MainCommand.
const std::vector<MainCommandSpec>& MainCommandTable()
{
    using N = CommandNeeds;
    // Named values make the enabled-with-project and busy-off columns readable in the rows below.
    constexpr bool kBusyOff = true;
    constexpr bool kWithProject = true;
    // Menu items need no project to run unless they say so: save, save as, import and export
    // refuse without one by themselves, with their own traces.
    static const std::vector<MainCommandSpec> kTable = {
        // id, menu, menu text, grayed, toolbar image, toolbar text, tooltip, enabled with project, busy off, needs, run
        {IDM_NEW_PROJECT, 0, L"Новый проект", false, 0, L"Новый Проект", L"Новый проект регистрационного досье", false,
         kBusyOff, N::NoJob, [](MainWindow* w) { NewProjectCommand(w); }},
        {IDM_LOAD_PROJECT, 0, L"&Загрузить проект", false, 1, L"Загрузить Проект",
         L"Загрузить проект регистрационного досье", false, kBusyOff, N::NoJob,
         [](MainWindow* w) { LoadProjectCommand(w); }},
        {IDM_RECENTLY, 0, kRecentlyMenuText, false, -1, nullptr, nullptr, false, false, N::NoJob, nullptr},
        {IDM_SAVE_PROJECT, 0, L"&Сохранить проект", false, 2, L"Сохранить Проект",
         L"Сохранить проект регистрационного досье", kWithProject, kBusyOff, N::NoJob,
         [](MainWindow* w) { SaveProjectCommand(w); }},
        {IDM_SAVE_PROJECT_AS, 0, L"Сохранить &как...", false, -1, nullptr, nullptr, kWithProject, kBusyOff, N::NoJob,
         [](MainWindow* w) { SaveProjectAsCommand(w); }},
        {IDM_IMPORT_XML, 0, L"Импорт из XML", true, 4, L"Импортировать XML",
         L"Импортировать данные регистрационного досье из XML файла", kWithProject, kBusyOff, N::NoJob,
         [](MainWindow* w) { ImportCommand(w); }},
        {IDM_EXPORT_XML, 0, L"&Экспорт в XML", false, 5, L"Экспортировать XML",
         L"Экспортировать данные регистрационного досье в XML файл", kWithProject, kBusyOff, N::NoJob,
         [](MainWindow*) { ExportCommand(); }},
        {IDM_EXIT, 0, L"Вы&ход", false, -1, nullptr, nullptr, false, false, N::Nothing, nullptr},
        {IDM_DOSSIER_PROPERTIES, 1, L"&Свойства регистрационного досье", true, -1, nullptr, nullptr, kWithProject,
         kBusyOff, N::Project, [](MainWindow* w) { EditDossier(w, true); }},
        {IDM_SUBSTANCES, 1, L"&Фармацевтические субстанции", true, -1, nullptr, nullptr, kWithProject, kBusyOff,
         N::Project, [](MainWindow* w) { SubstancesCommand(w, false); }},
        {IDM_SOLVENTS, 1, L"&Растворители", true, -1, nullptr, nullptr, kWithProject, kBusyOff, N::Project,
         [](MainWindow* w) { SubstancesCommand(w, true); }},
        {ID_DOC_CHECK, 1, L"&Проверить досье", false, 3, L"Проверить Досье",
         L"Проверить правильность структуры данных в досье", kWithProject, kBusyOff, N::Project,
         [](MainWindow*) { CheckCommand(); }},
        {IDM_SUBMISSIONS, 2, L"&Подачи", false, -1, nullptr, nullptr, kWithProject, kBusyOff, N::Project,
         [](MainWindow* w) {
             TraceText("Submissions\n");
             EditSubmission(w, false);
         }},
        {IDM_NEW_SUBMISSION, 2, L"&Новая подача", false, -1, nullptr, nullptr, kWithProject, kBusyOff, N::Project,
         [](MainWindow* w) {
             TraceText("New Submission\n");
             if (EditSubmission(w, true))
                 RebuildSubmissionTree();
         }},
        // Enabled only while the current submission is open (MainWindow::EnableControlsNow).
        {IDM_CLOSE_SUBMISSION, 2, L"&Закрыть подачу", false, -1, nullptr, nullptr, kWithProject, kBusyOff, N::Project,
         [](MainWindow*) { CloseSubmissionCommand(); }},
        {IDM_SETTINGS, 3, L"&Настройки...", false, 6, L"Настройки", L"Дополнительные настройки ", false, kBusyOff,
         N::NoJob, [](MainWindow* w) { SettingsCommand(w); }},
        {IDM_ABOUT, 3, L"&О программе...", false, -1, nullptr, nullptr, false, kBusyOff, N::NoJob, nullptr},
        // The toolbar's check boxes and filter box (disabled while busy with the trees).
        {IDC_SHOW_LINES, -1, nullptr, false, -1, nullptr, nullptr, false, kBusyOff, N::NoJob,
         [](MainWindow* w) { ShowLinesCommand(w); }},
        {IDC_FILTER_ITEMS, -1, nullptr, false, -1, nullptr, nullptr, false, kBusyOff, N::NoJob,
         [](MainWindow* w) { FilterCommand(w); }},
        {IDC_COLORED, -1, nullptr, false, -1, nullptr, nullptr, false, kBusyOff, N::NoJob,
         [](MainWindow* w) { ColoredCommand(w); }},
        {IDC_SHOW_PREVIEW, -1, nullptr, false, -1, nullptr, nullptr, false, kBusyOff, N::NoJob,
         [](MainWindow* w) { ShowPreviewCommand(w); }},
        // "Прервать" and the notifications of jobs and conversions.
        {IDC_BREAK, -1, nullptr, false, -1, nullptr, nullptr, false, false, N::Nothing,
         [](MainWindow*) { OnBreakPressed(); }},
        {IDC_IMPORT_HAS_FINISHED, -1, nullptr, false, -1, nullptr, nullptr, false, false, N::Nothing,
         [](MainWindow*) { OnImportHasFinished(); }},
        {IDC_RENDERING_HAS_FINISHED, -1, nullptr, false, -1, nullptr, nullptr, false, false, N::Nothing,
         [](MainWindow*) { OnRenderingHasFinished(); }},
    };
    // The table is static, so the pointers FindMainCommand returns stay valid for the rest of the
    // run.
    return kTable;
}

// Linear search: the first entry with that id wins, null when there is none.
const MainCommandSpec* FindMainCommand(int id)
{
    for (const MainCommandSpec& command : MainCommandTable())
        if (command.id == id)
            return &command;
    return nullptr;
}

// Returns true when the id was handled here, also when MayRun refused the command; false for a
// null window, an unknown id or an entry without a run function.
bool MainCommand(MainWindow* window, int id)
{
    CheckWindowThread("MainCommand");
    if (!window)
        return false;
    // Ids from IDM_RECENTLY_FIRST onward map onto _recently_paths: with three paths,
    // IDM_RECENTLY_FIRST + 2 is the last one, and + 3 falls through to the table.
    const bool recent = id >= IDM_RECENTLY_FIRST && id - IDM_RECENTLY_FIRST < static_cast<int>(_recently_paths.size());
    if (recent) {
        // The recent entries refuse a running job by themselves, with their own trace.
        RecentProjectCommand(window, static_cast<std::size_t>(id - IDM_RECENTLY_FIRST));
        return true;
    }
    const MainCommandSpec* command = FindMainCommand(id);
    if (!command || !command->run)
        return false;
    if (MayRun(*command))
        command->run(window);
    return true;
}

// Both callbacks hold a QPointer, so once the window is destroyed the command handler returns
// false and the filter reset does nothing.
void InstallMainCommands(MainWindow* window)
{
    QPointer<MainWindow> guard(window);
    SetMainCommandHandler([guard](int id) { return guard && MainCommand(guard.data(), id); });
    SetImportFilterBoxReset([guard] {
        if (guard && !guard->IsDestroyed())
            guard->FilterBox()->setCurrentIndex(0);
    });
}
