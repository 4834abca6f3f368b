// The preview cache: one BMP of a document's first page under ".cache".
#include "preview/PreviewCache.h"

#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "foundation/Log.h"
#include "foundation/Md5.h"
#include "windowservices/BackgroundJobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <string>

namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Creates one cache folder; one that exists already is fine, unless it is a
// symbolic link, which could lead the cache anywhere.
bool MakeCacheFolder(const std::wstring& path)
{
    const std::string bytes = WideToUtf8(path);
    if (::mkdir(bytes.c_str(), 0777) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat st;
    return ::lstat(bytes.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

bool IsDotName(const std::wstring& name) { return name == L"." || name == L".."; }

// Whole seconds of the file's last write; false when it cannot be opened for
// reading or its time cannot be read.
bool LastWriteSecond(const std::wstring& path, long long& seconds)
{
    const int fd = ::open(WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (ok)
        seconds = static_cast<long long>(st.st_mtim.tv_sec);
    return ok;
}

// The picture's file name: the document's whole file name, "." and the page, ".bmp"
// ("rep.docx.pdf.1.bmp"), so that no two documents of a folder share one, whatever their
// extensions, ".sig" or letter case. Earlier builds ended theirs in "_<page>.bmp", which none of
// these names does: a picture they left is never taken for another document's page. A name too
// long for the file system is cut at a character and followed by "~", the digest of the whole
// name, "~" and the page: the "~" before the page keeps these apart from the usual names.
std::wstring PictureName(const std::wstring& name, int page)
{
    const std::string bytes = WideToUtf8(name);
    const std::string tail = "." + std::to_string(page) + ".bmp";
    if (bytes.size() + tail.size() <= kMaxFileNameBytes)
        return Utf8ToWide(bytes + tail);
    MD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    const std::string mark = "~" + md5.Finalize().HexDigest() + "~" + std::to_string(page) + ".bmp";
    std::size_t keep = kMaxFileNameBytes - mark.size();
    // Not inside a character's bytes.
    while (keep > 0 && (static_cast<unsigned char>(bytes[keep]) & 0xC0) == 0x80)
        --keep;
    return Utf8ToWide(bytes.substr(0, keep) + mark);
}

}   // namespace

std::wstring COMMFC_GetBmpCachePath(const std::wstring& relPath, const std::wstring& folder, int page)
{
    std::wstring cache = AddTrailingSlash(folder) + L".cache";
    // ".cache" itself must be a real folder of the project: anything else is no cache.
    struct stat cacheStat {};
    if (!MakeCacheFolder(cache) || ::lstat(WideToUtf8(cache).c_str(), &cacheStat) != 0 || !S_ISDIR(cacheStat.st_mode)) {
        TraceFormatW(L"Cannot create dir for .cache\n");
        return {};
    }

    const std::size_t sep = relPath.find_last_of(L"/\\");
    const std::wstring name = sep == std::wstring::npos ? relPath : relPath.substr(sep + 1);
    std::wstring dirs = sep == std::wstring::npos ? std::wstring() : relPath.substr(0, sep);
    if (!dirs.empty() && IsSeparator(dirs.front()))
        dirs.erase(0, 1);

    // Only plain names below ".cache": nothing that climbs out of it. Checked
    // whole before any folder is made.
    std::vector<std::wstring> components;
    for (std::size_t start = 0; start < dirs.size();) {
        std::size_t end = start;
        while (end < dirs.size() && !IsSeparator(dirs[end]))
            ++end;
        if (end > start)   // doubled separators give empty components, skipped
            components.push_back(dirs.substr(start, end - start));
        start = end + 1;
    }
    const bool climbs = IsDotName(name) || std::any_of(components.begin(), components.end(), IsDotName);
    if (climbs) {
        TraceFormatW(L"Path leaves .cache: %s\n", relPath.c_str());
        return {};
    }
    for (const std::wstring& component : components) {
        cache = AddTrailingSlash(cache) + component;
        if (!MakeCacheFolder(cache)) {
            TraceFormatW(L"Cannot create dir for add path\n");
            return {};
        }
    }
    cache = AddTrailingSlash(cache);

    return cache + PictureName(name, page);
}

std::wstring COMMFC_GetBmpCachePathOfDoc(const std::wstring& docPath, const std::wstring& folder, int page)
{
    if (docPath.size() < folder.size() || docPath.compare(0, folder.size(), folder) != 0) {
        TraceFormatW(L"Document is not inside the project folder: %s\n", docPath.c_str());
        return {};
    }
    return COMMFC_GetBmpCachePath(docPath.substr(folder.size()), folder, page);
}

bool COMMFC_NeedReRaster(const std::wstring& docPath, const std::wstring& bmpPath)
{
    if (_break_background_thread)
        return false;
    struct stat st;
    if (bmpPath.empty() || ::stat(WideToUtf8(bmpPath).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return true;
    // Compared as whole seconds since the epoch, the same as the local times'
    // texts would be except across a change of the clock's offset.
    long long doc = 0, bmp = 0;
    if (!LastWriteSecond(docPath, doc) || !LastWriteSecond(bmpPath, bmp))
        return true;
    return bmp < doc;
}

void COMMFC_SweepCache(const std::wstring& folder)
{
    // Folder by folder, each opened from ".cache" one level at a time and never through a link:
    // a ".cache" that is no folder of the project's own (a link to elsewhere) is no cache, and
    // only what this program names as its own goes.
    const std::string project = WideToUtf8(AddTrailingSlash(folder));
    const int projectFd = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (projectFd < 0)
        return;
    const int cacheFd = ::openat(projectFd, ".cache", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(projectFd);
    if (cacheFd < 0)
        return;
    std::vector<std::string> folders{std::string()};   // below ".cache"
    while (!folders.empty()) {
        const std::string rel = folders.back();
        folders.pop_back();
        const int fd = OpenFolderBelow(cacheFd, rel);
        if (fd < 0)
            continue;
        const std::string shown = project + ".cache" + (rel.empty() ? "" : "/" + rel);
        RemoveDeadTaggedFilesAt(fd, shown, kCacheTempPrefix);
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            continue;
        }
        ::rewinddir(d);   // the sweep above read through the same open folder
        while (const dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st;
            if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(rel.empty() ? name : rel + "/" + name);
            } else if (S_ISREG(st.st_mode) && st.st_size == 0 && name.size() > 4 &&
                       name.compare(name.size() - 4, 4, ".bmp") == 0 && st.st_uid == ::geteuid()) {
                // An empty picture under its final name is what a run killed in the middle of
                // its raster left (this program puts none there): it would pass for fresh.
                if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0)
                    TraceFormat("Removed the empty picture %s/%s\n", shown.c_str(), name.c_str());
            }
        }
        ::closedir(d);
    }
    ::close(cacheFd);
}
