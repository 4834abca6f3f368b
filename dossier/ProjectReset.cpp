// Forgetting the open project in memory.
#include "dossier/ProjectReset.h"

#include <cstring>
#include <exception>

#include "dossier/AttachRun.h"
#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "platform/ProjectLock.h"
#include "dossier/ProjectState.h"
#include "foundation/Log.h"

void DiscardProject()
{
    _ProjectCreated = false;
    _ProjectSaved = -1;
    // The items go before the elements they are bound to.
    try {
        // A throw from clearing the tree is only logged, so the model and the records below are
        // still emptied.
        ClearDossierTree();
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
    } catch (...) {
        TraceText("EXCETION! unknown exception\n");
    }
    _ProjectXML.Clear();
    ForgetSectionPaths();
    _NFiles = 0;
    _Substantion.clear();
    _Submissions.clear();
    _Solvent.clear();
    // Zeroing byte by byte fits because TNewDoc is packed plain data.
    std::memset(&_newDocInfo, 0, sizeof _newDocInfo);
    SetCurrentSubmission(0);
}

void ResetProjectState()
{
    DiscardProject();
    // The lock goes after the project is forgotten; Release unlinks its file when this process
    // took it.
    ReleaseProjectLock();
    ForgetProjectFile();
    _ProjectPath.clear();
    _ProjectFolder.clear();
    _curOperationAtt = L"new";
}
