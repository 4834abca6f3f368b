#pragma once
// The user's stored settings and the recent-projects list, in the per-user store
// QSettings("Korvanta", "Velmora"): numbers as int, the list as a string list.
// Both the dossier (which puts a project first on load and save) and the main window
// reach it here; the main window installs the rebuild of its recent-projects menu.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Value names and the defaults of the four numbers.
inline constexpr const wchar_t* kValueShowPreview = L"ShowPreview";
inline constexpr const wchar_t* kValueShowLines = L"Show Lines";
inline constexpr const wchar_t* kValueColored = L"Colored";
inline constexpr const wchar_t* kValueFilterItems = L"Filter Items";
inline constexpr const wchar_t* kValueRecently = L"Recently";
// The folders last used to load a project and to import an XML document (file dialogs start there).
inline constexpr const wchar_t* kValueLoadFolder = L"Load Folder";
inline constexpr const wchar_t* kValueImportFolder = L"Import Folder";
inline constexpr int kDefaultShowPreview = 1;
inline constexpr int kDefaultShowLines = 1;
inline constexpr int kDefaultColored = 0;
inline constexpr int kDefaultFilterItems = 0;

// After an addition the list holds at most this many paths.
inline constexpr std::size_t kMaxRecentlyPaths = 10;

// Settings in memory beside _ShowPreview, _FilterItems and _ExportMode.
extern int _ShowLines;
extern int _Colored;
// Recent project paths, newest first.
extern std::vector<std::wstring> _recently_paths;

// Sets *value to the default, then to the stored value when there is one that reads as a
// 32-bit int. Nothing is created.
void Persistent_LoadValue(const wchar_t* name, int* value, int defaultValue);
// The Save functions queue the write for the store's own thread and return at once; the
// latest value of a key wins, and every Load first waits for the writes queued before it.
// Stores the int; failures are ignored. Safe from any thread.
void Persistent_SaveValue(const wchar_t* name, int value);
// A stored text; empty when there is none or it is not a text.
std::wstring Persistent_LoadText(const wchar_t* name);
// Stores the text; failures are ignored. Safe from any thread.
void Persistent_SaveText(const wchar_t* name, const std::wstring& text);
// Waits until every write queued so far is in the store's file.
void Persistent_Flush();
// Waits for the queued writes and stops the store's thread (at the program's end); safe
// when nothing was ever written, and a later write starts the thread again.
void Persistent_Shutdown();
// Replaces _recently_paths by the stored list (empty when missing or not a list).
void Persistent_LoadList();
// Stores _recently_paths; an empty list is never written.
void Persistent_SaveList();
// Trims every entry and drops later repeats of an entry; stores the list when any was dropped.
void DeleteDoubledPaths();
// Drops the entries whose file is gone or is a folder, in memory only (at start-up).
void DropVanishedRecentPaths();
// Puts the project path first (once), cuts the list to kMaxRecentlyPaths, stores it and
// rebuilds the recent-projects menu.
void AddProjectToRecently(const std::wstring& projectPath);

// Rebuilds the recent-projects menu through the installed function (none: nothing).
void UpdateRecentlyMenu();
void SetRecentlyMenuUpdater(std::function<void()> update);   // empty: none
