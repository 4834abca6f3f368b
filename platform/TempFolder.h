#pragma once
// The private per-user temporary folder.
#include <string>
#include <vector>

// The private per-user temporary folder, with a trailing "/": "velmora-<uid>" under $TMPDIR
// (when it names a folder) or /tmp, mode 0700. That name can be taken in advance by anyone:
// when the folder there is not ours, is no plain folder, or others may write into it, a fresh
// folder "velmora-<uid>-XXXXXX" made by mkdtemp (0700) in the same place serves for the rest of
// the run. When not even that can be made, "/dev/null/": every file made there fails, and no
// private file ever lands in a shared folder.
// UTF-8.
std::string GetPrivateTempFolder();
//
// A fresh folder is held as this run's own (platform/RunOwnership.h) and removed, with all in it,
// when the process exits normally; after that the run gets "/dev/null/" in its place.

// At start: removes the fresh folders ("velmora-<uid>-XXXXXX" under $TMPDIR and /tmp) of runs
// that are gone, with all in them, and gives their paths. Held folders are left.
std::vector<std::string> RemoveAbandonedPrivateFolders();
