#pragma once
// The folders that exports wrote into lately, kept in the settings (shown nowhere), so that the
// next start removes what a killed export left there even when no export goes there again.
#include <filesystem>

// Puts folder first in the list (at most kMaxExportFolders), stored at once. Safe from any thread.
void RememberExportFolder(const std::filesystem::path& folder);

// At start: removes from each remembered folder the temporaries of dead runs.
void SweepRecentExportFolders();

inline constexpr std::size_t kMaxExportFolders = 10;
