#pragma once
// The recent-projects entry of the File menu, for the main window to place.
#include <functional>

class QMenu;

inline constexpr int IDM_RECENTLY = 32849;        // the "Недавние проекты" entry
inline constexpr int IDM_RECENTLY_FIRST = 7778;   // entry i opens _recently_paths[i]
inline constexpr int kRecentlyMenuPosition = 2;   // its place in the File menu
inline constexpr const wchar_t* kRecentlyMenuText = L"Недавние проекты";

// Rebuilds the entry at position 2 of the File menu from _recently_paths: a submenu with one
// item per path, newest first, whose activation calls onCommand(7778 + index); with an empty
// list the entry at position 2 is disabled. Window thread only.
void FillRecentlyMenu(QMenu* fileMenu, const std::function<void(int)>& onCommand);

// From now on UpdateRecentlyMenu rebuilds this File menu (from any thread, on the window
// thread). A null menu detaches it.
void AttachRecentlyMenu(QMenu* fileMenu, std::function<void(int)> onCommand);
