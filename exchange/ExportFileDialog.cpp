// The save dialog of an export, once the project is stored.
#include "exchange/ExportFileDialog.h"

#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "windowservices/FileDialogs.h"

// Only the last component after either separator is checked. For example, "/a.b/report" has no
// extension, and ".cfg" counts as having one.
bool HasNoExtension(const std::wstring& path)
{
    const std::size_t slash = path.find_last_of(L"/\\");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    return name.find(L'.') == std::wstring::npos;
}

bool SaveProjectAndChooseExportFile(const wchar_t* title, const wchar_t* typeName, const wchar_t* extension,
                                    std::wstring& path)
{
    // The project is saved before the dialog opens; declining to save ends here without a dialog.
    if (!EnsureProjectSaved(SAVE_FOR_EXPORT))
        return false;
    FileDialogRequest request;
    request.kind = FileDialogRequest::SaveFile;
    request.title = title;
    request.filters = {{L"All", L"*.*"}, {typeName, std::wstring(L"*.") + extension}};
    // Index 1 selects the type's own filter rather than "All".
    request.selectedFilter = 1;
    request.fileName = std::wstring(L"Регистрационное досье.") + extension;
    request.defaultExtension = extension;
    request.folder = _ProjectFolder;
    request.confirmOverwrite = true;
    const FileDialogResult chosen = ShowFileDialog(request);
    // On cancel, or when no path comes back, path is left untouched.
    if (!chosen.accepted || chosen.paths.empty())
        return false;
    path = chosen.paths.front();
    return true;
}
