// Temporary: the tree view is being written; these keep the other parts linking.
#include "dossier/DossierTree.h"

TreeViewOps* RightTreeView = nullptr;
bool _TreeRebuilding = false;
bool _DONT_SELECT_ROOT_NOW = false;

void ShowNewProjectTree() {}
void rebuild_Tree(const wchar_t*) {}
void RebuildTreeAsync() {}
void ClearDossierTree() {}
void ScrollDossierTreeTop() {}
