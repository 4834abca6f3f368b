#pragma once
// Setting up a new project and making sure a project is stored on disk before an
// operation needs its folder.
#include <tinyxml2.h>

#include "dossier/TreeView.h"

class QWidget;

// What EnsureProjectSaved is asked for; another value asks as for adding documents.
enum SavePurpose : int {
    SAVE_FOR_DOCUMENTS = 0,
    SAVE_FOR_IMPORT = 1,
    SAVE_FOR_EXPORT = 2,
};

inline constexpr const wchar_t* kProposedProjectFileName = L"Проект регистрационного досье.PRD";

// Sets up a new project from _newDocInfo: the template's model, the substances, one open
// submission 0. The new project is never stored: no path, no folder. createModel builds the
// model (tests may pass another); when it fails nothing is left open and false is returned.
bool InitNewProject(bool (*createModel)() = nullptr);

// Asks for the project file's name; sets _ProjectFolder and _ProjectPath (".PRD" appended to
// a name without extension). False when cancelled. owner null: the main window.
bool ChooseProjectSavePath(QWidget* owner);

// Saves the open project, asking for a file name first when it has never been stored.
bool SaveCurrentProject(QWidget* owner);

// True when the project is stored, or the user agrees to store it now and does.
bool EnsureProjectSaved(int purpose);

// The add-documents command: the project stored first, then the files the user chooses attached
// to the section of node (its item in tree).
void AddDocumentsCommand(TreeViewOps* tree, HTREEITEM item, tinyxml2::XMLNode* node, int code);
