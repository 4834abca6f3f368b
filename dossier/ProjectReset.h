#pragma once
// Forgetting the open project in memory: the dossier tree's items first, then the model they
// are bound to, the records and the project state.

// Forgets the open project: no project open, never stored, the model and the dossier
// tree emptied (no item keeps an element), empty lists, zero properties and file
// count, submission 0. The project path and folder and the add mode stay: a load
// reads that path next and keeps the add mode.
void DiscardProject();
// Back to the state at program start: DiscardProject, and no path, folder or add mode.
void ResetProjectState();
