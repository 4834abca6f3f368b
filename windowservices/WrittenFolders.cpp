// The folders that exports and saves wrote into lately.
#include "windowservices/WrittenFolders.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "platform/ProjectLock.h"
#include "windowservices/Settings.h"

namespace {

constexpr const wchar_t* kValueExportFolders = L"Export Folders";

std::vector<std::wstring> Split(const std::wstring& text)
{
    std::vector<std::wstring> folders;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(L'\n', at);
        if (end == std::wstring::npos)
            end = text.size();
        if (end > at)
            folders.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return folders;
}

}   // namespace

std::vector<std::filesystem::path> RecentWrittenFolders()
{
    std::vector<std::filesystem::path> folders;
    for (const std::wstring& folder : Split(Persistent_LoadText(kValueExportFolders)))
        folders.push_back(WidePath(folder));
    return folders;
}

void RememberWrittenFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    if (error)
        return;
    const std::wstring entry = PathToWide(absolute.lexically_normal());
    if (entry.find(L'\n') != std::wstring::npos)
        return;   // cannot be stored in the list
    // The list as the file has it now, changed under the lock every process takes for it: two
    // runs recording their folders at the same moment keep both. It is on disk when this returns,
    // before the export or save leaves anything there: a killed run never gets to it otherwise.
    Persistent_ChangeText(kValueExportFolders, [&entry](std::wstring& text) {
        std::vector<std::wstring> folders = Split(text);
        if (!folders.empty() && folders.front() == entry)
            return;
        folders.erase(std::remove(folders.begin(), folders.end(), entry), folders.end());
        folders.insert(folders.begin(), entry);
        if (folders.size() > kMaxWrittenFolders)
            folders.resize(kMaxWrittenFolders);
        text.clear();
        for (const std::wstring& f : folders)
            text += f + L"\n";
    });
}

void SweepRecentWrittenFolders()
{
    for (const std::filesystem::path& folder : RecentWrittenFolders()) {
        RemoveDeadTemporariesIn(folder);
        RemoveUnheldProjectLocks(folder);
    }
}
