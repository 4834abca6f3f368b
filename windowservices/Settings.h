#pragma once
// The user's stored settings and the recent-projects list, in the per-user store
// QSettings("Korvanta", "Velmora"): numbers as int, the list as a string list.
// Both the dossier (which puts a project first on load and save) and the main window
// reach it here; the main window installs the rebuild of its recent-projects menu.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Settings in memory. The four numbers are stored (kNumberSettings); _ExportMode, in
// dossier/ProjectState.h, never is.
extern int _ShowPreview;   // previews shown and documents rastered
extern int _ShowLines;
extern int _Colored;
extern int _FilterItems;   // 0 all, 1 only without documents, 2 only with documents
// Recent project paths, newest first.
extern std::vector<std::wstring> _recently_paths;

// A number kept in the store: its value name, its default and the variable that holds it while
// the program runs.
struct NumberSetting {
    const wchar_t* name;
    int defaultValue;
    int* variable;
};
inline constexpr std::array<NumberSetting, 4> kNumberSettings{{
    {L"ShowPreview", 1, &_ShowPreview},
    {L"Show Lines", 1, &_ShowLines},
    {L"Colored", 0, &_Colored},
    {L"Filter Items", 0, &_FilterItems},
}};

// Text values, read when they are needed.
inline constexpr const wchar_t* kValueRecently = L"Recently";
// The folders last used to load a project and to import an XML document (file dialogs start there).
inline constexpr const wchar_t* kValueLoadFolder = L"Load Folder";
inline constexpr const wchar_t* kValueImportFolder = L"Import Folder";

// After an addition the list holds at most this many paths.
inline constexpr std::size_t kMaxRecentlyPaths = 10;

// At start: every variable of kNumberSettings gets its stored value, or its default.
void Persistent_LoadSettings();
// Stores what variable, one of kNumberSettings', holds now.
void Persistent_SaveSetting(const int& variable);

// The store is one for the program's life and safe from any thread. Its first use reads the
// file; after that no Load or Save touches the disk or waits for a thread that does: values
// are kept in memory, every Load sees the latest Save, and the file is written in a batch by
// Persistent_Flush and when the program ends (returning from main included).

// Sets *value to the default, then to the stored value when there is one that reads as a
// 32-bit int. Nothing is created.
void Persistent_LoadValue(const wchar_t* name, int* value, int defaultValue);
// Stores the int; failures are ignored.
void Persistent_SaveValue(const wchar_t* name, int value);
// A stored text; empty when there is none or it is not a text.
std::wstring Persistent_LoadText(const wchar_t* name);
// Stores the text; failures are ignored.
void Persistent_SaveText(const wchar_t* name, const std::wstring& text);
// Writes every value saved so far to the store's file before it returns (a record that must
// be on disk before work goes on), and takes in what other processes wrote there since. One
// flush runs at a time: a flush waits for another thread's.
void Persistent_Flush();
// Rewrites the text stored under name as it stands in the file now, and writes it before it
// returns. Every process changes such a text under one lock file beside the store's, so that
// of two processes changing it at once neither loses its change.
void Persistent_ChangeText(const wchar_t* name, const std::function<void(std::wstring& text)>& change);
// Writes and closes the store's file; the next use opens it where Qt's settings paths then
// point (tests point them at a folder of their own).
void Persistent_Reopen();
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
