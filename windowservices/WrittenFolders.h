#pragma once
// The folders that exports and saves wrote into lately, kept in the settings (shown nowhere), so
// that the next start removes what a killed run left there even when nothing is written there
// again (a save under a new name leaves no file to be loaded or saved later).
#include <filesystem>
#include <vector>

// Puts folder first in the list (at most kMaxWrittenFolders) and writes it to the settings file
// before it returns; another process's record made at the same moment stays. Safe from any thread.
void RememberWrittenFolder(const std::filesystem::path& folder);
// The folders on record, the latest first.
std::vector<std::filesystem::path> RecentWrittenFolders();

// At start: removes from each remembered folder the temporaries of dead runs and the project
// locks no living instance holds.
void SweepRecentWrittenFolders();

inline constexpr std::size_t kMaxWrittenFolders = 10;
