// The folders that exports and saves wrote into lately.
#include "windowservices/WrittenFolders.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "platform/ProjectLock.h"
#include "windowservices/Settings.h"

namespace {

constexpr const wchar_t* kValueExportFolders = L"Export Folders";

std::mutex g_mutex;

std::vector<std::wstring> Stored()
{
    std::vector<std::wstring> folders;
    const std::wstring text = Persistent_LoadText(kValueExportFolders);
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

void RememberWrittenFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    if (error)
        return;
    const std::wstring entry = PathToWide(absolute.lexically_normal());
    if (entry.find(L'\n') != std::wstring::npos)
        return;   // cannot be stored in the list
    const std::lock_guard<std::mutex> lock(g_mutex);
    // The flush reads the file again when another run wrote it since, so that its folders stay.
    Persistent_Flush();
    std::vector<std::wstring> folders = Stored();
    if (!folders.empty() && folders.front() == entry)
        return;
    folders.erase(std::remove(folders.begin(), folders.end(), entry), folders.end());
    folders.insert(folders.begin(), entry);
    if (folders.size() > kMaxWrittenFolders)
        folders.resize(kMaxWrittenFolders);
    std::wstring text;
    for (const std::wstring& f : folders)
        text += f + L"\n";
    Persistent_SaveText(kValueExportFolders, text);
    // The folder must be on record before the export or save leaves anything there: a killed
    // run never gets to it otherwise.
    Persistent_Flush();
}

void SweepRecentWrittenFolders()
{
    std::vector<std::wstring> folders;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        folders = Stored();
    }
    for (const std::wstring& folder : folders) {
        RemoveDeadTemporariesIn(WidePath(folder));
        RemoveUnheldProjectLocks(WidePath(folder));
    }
}
