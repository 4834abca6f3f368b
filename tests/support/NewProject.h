#pragma once
// A new project as the tests start one: the template's dossier, a record left blank but for the
// substance count, submission 0. Only for test programs that link the dossier model; no gtest, so
// that the fuzz targets use it too.
#include <cstring>
#include <filesystem>
#include <string>

#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "foundation/Helpers.h"

// Stored nowhere yet: its first save asks for a name. A record's other fields are set afterwards;
// the start reads only the count.
inline bool StartNewProject(int substances = 1)
{
    std::memset(&_newDocInfo, 0, sizeof _newDocInfo);
    _newDocInfo.nSubstantions = substances;
    return InitNewProject();
}

// With one substance, after whatever was open is discarded, and taken as stored as folder/file:
// the folder is made, the file is not written, and the commands that want a stored project run
// without asking to save first.
inline bool StartNewProjectIn(const std::filesystem::path& folder, const std::wstring& file)
{
    ResetProjectState();
    if (!StartNewProject())
        return false;
    std::filesystem::create_directories(folder);
    _ProjectFolder = PathToWide(folder) + L"/";
    _ProjectPath = _ProjectFolder + file;
    _ProjectSaved = 1;
    return true;
}
