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
// The store is one for the program's life and safe from any thread. The Save functions keep
// the value in memory and return at once; the file is written in a batch by Persistent_Flush
// and when the program ends (returning from main included), and every Load sees the latest
// Save. Stores the int; failures are ignored.
void Persistent_SaveValue(const wchar_t* name, int value);
// A stored text; empty when there is none or it is not a text.
std::wstring Persistent_LoadText(const wchar_t* name);
// Stores the text; failures are ignored. Safe from any thread.
void Persistent_SaveText(const wchar_t* name, const std::wstring& text);
// Writes every value saved so far to the store's file before it returns (a record that must
// be on disk before work goes on).
void Persistent_Flush();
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
