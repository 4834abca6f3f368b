// A new project, and making sure the project is stored before an operation that needs it.
#include "dossier/ProjectLifecycle.h"

#include <filesystem>
#include <string>

#include "dossier/Attach.h"
#include "dossier/AttachRun.h"
#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "platform/ProjectLock.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "dossier/SubstanceBranches.h"
#include "dossier/Submissions.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/FileDialogs.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowServices.h"

namespace {

const wchar_t* const kSaveDialogTitle = L"Выберите файл проекта регистрационного досье";

const wchar_t* const kAskSaveForDocuments =
    L"Перед добавлением документов в досье, проект нужно сохранить на диск. Добавляемые документы должны быть "
    L"внутри папки проекта.\nХотите сохранить проект сейчас?";
const wchar_t* const kAskSaveForImport =
    L"Перед импортом данных из XML, проект нужно сохранить на диск. \nХотите сохранить проект сейчас?";
const wchar_t* const kAskSaveForExport =
    L"Перед экспортом данных в XML, проект нужно сохранить на диск. \nХотите сохранить проект сейчас?";

const wchar_t* SaveQuestion(int purpose)
{
    switch (purpose) {
    case SAVE_FOR_IMPORT: return kAskSaveForImport;
    case SAVE_FOR_EXPORT: return kAskSaveForExport;
    default: return kAskSaveForDocuments;
    }
}

// A project whose model could not be built is no project: nothing stays open.
void AbandonNewProject()
{
    ClearDossierTree();
    _ProjectXML.Clear();
    ForgetSectionPaths();
    ResetProjectState();
    if (LeftTreeView)
        LeftTreeView->DeleteAllItems();
    ShowFilesCount();
    _background_thread_active = false;
    SetStatusText(SB_PART_STATE, kStateError);
    ProgressEnd();
    ScrollDossierTreeTop();
    EnableControls(true);
}

bool SaveAfterChoosing(QWidget* owner)
{
    if (!ChooseProjectSavePath(owner)) {
        TraceText("Save dialog canceled\n");
        return false;
    }
    if (!SaveProject()) {
        TraceText("SaveProject FAIL\n");
        return false;
    }
    return true;
}

bool StoredOnDisk() { return _ProjectSaved != -1 && !_ProjectFolder.empty() && !_ProjectPath.empty(); }

}   // namespace

bool InitNewProject(bool (*createModel)())
{
    EnableControls(false);

    // Tree items and substance records point into the model: they go before it does.
    ClearDossierTree();
    _Substantion.clear();
    _Solvent.clear();
    _ProjectXML.Clear();
    ForgetSectionPaths();
    // The new project is stored nowhere yet: its first save asks for a name, and no
    // document is taken relative to the folder of the project that was open before.
    _ProjectPath.clear();
    _ProjectFolder.clear();
    // The project that was open is no longer this instance's to write.
    ReleaseProjectLock();
    ForgetProjectFile();

    if (!(createModel ? createModel : &CreateNewProject)()) {
        TraceText("CreateNewProject Failed!\n");
        AbandonNewProject();
        return false;
    }

    SetCurrentSubmission(0);
    _curOperationAtt = L"new";

    const int n = _newDocInfo.nSubstantions;
    SubstanceEntry first{};
    first.rec.Number = 1;
    _Substantion.push_back(first);
    if (n == 1) {
        AddOrUpdateSubstance(1, L"", L"", RightTreeView, false);
    } else {
        // Record i is named n - i + 1: the substances dialog lists them back to front.
        for (int i = 1; i <= n; ++i)
            AddOrUpdateSubstance(i, StrFormatW(L"%d", n - i + 1).c_str(), L"", RightTreeView, false);
    }

    TraceText("FillInitialSubmission>>>>\n");
    TSubmission submission;
    InitSubmission(submission);
    _Submissions.assign(1, submission);
    RebuildSubmissionTree();

    _ProjectCreated = true;
    EnableControls(true);
    _background_thread_active = false;
    _ProjectSaved = -1;
    SetStatusText(SB_PART_STATE, kStateNewProject);
    ProgressEnd();
    ScrollDossierTreeTop();
    return true;
}

bool ChooseProjectSavePath(QWidget* owner)
{
    FileDialogRequest request;
    request.kind = FileDialogRequest::SaveFile;
    request.owner = owner;
    request.title = kSaveDialogTitle;
    request.filters = {{L"All", L"*.*"}, {L"Проект рег. досье", L"*.PRD"}};
    request.selectedFilter = 1;
    request.fileName = kProposedProjectFileName;
    request.defaultExtension = L"PRD";
    // The project's own folder; a project never stored goes where projects were last loaded from.
    request.folder = _ProjectFolder.empty() ? Persistent_LoadText(kValueLoadFolder) : _ProjectFolder;
    request.confirmOverwrite = true;
    const FileDialogResult result = ShowFileDialog(request);
    if (!result.accepted || result.paths.empty() || result.paths.front().empty())
        return false;

    const std::wstring& chosen = result.paths.front();
    TraceFormatW(L"Will process %s file\n", chosen.c_str());
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(WidePath(chosen), error);
    const std::wstring name = PathToWide(path.filename());
    if (error || name.empty())
        return false;
    _ProjectFolder = AddTrailingSlash(PathToWide(path.parent_path()));
    _ProjectPath = PathToWide(path);
    if (name.find(L'.') == std::wstring::npos)
        _ProjectPath += L".PRD";
    return true;
}

bool SaveCurrentProject(QWidget* owner)
{
    if (!_ProjectCreated) {
        TraceText("Project even not yet created!\n");
        return false;
    }
    if (!StoredOnDisk()) {
        TraceText("Save first time\n");
        return SaveAfterChoosing(owner);
    }
    if (!SaveProject()) {
        TraceText("SaveProject FAIL\n");
        return false;
    }
    return true;
}

bool EnsureProjectSaved(int purpose)
{
    if (!_ProjectCreated) {
        TraceText("Project even not yet created!\n");
        return false;
    }
    // A modified project (0) counts as stored: its folder exists.
    if (StoredOnDisk())
        return true;
    if (AppMessageBox(SaveQuestion(purpose), MB_YESNOCANCEL, true) != IDYES) {
        TraceText("Cancel is choosen\n");
        return false;
    }
    return SaveAfterChoosing(nullptr);
}

void AddDocumentsCommand(TreeViewOps* tree, HTREEITEM item, tinyxml2::XMLNode* node, int code)
{
    // The command's texts go to the log in a few writes, not one each (adds into many sections
    // in turn make many short commands).
    const LogTextsHeld held;
    if (!EnsureProjectSaved(SAVE_FOR_DOCUMENTS)) {
        TraceText("PROJECT ARENT SAVED!\n");
        return;
    }
    TraceText("will add document\n");
    if (ChooseAndAddDocumentMulti(tree, item, node, code))
        MarkProjectModified();
    else
        TraceText("DOC WAS NOT ADDED/n");
}
