// File work of the import: the private folder of decoded files, moves and names.
#include "exchange/import/ImportFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <cerrno>
#include <system_error>
#include <vector>

#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "platform/RunOwnership.h"
#include "foundation/Log.h"
#include "foundation/Md5.h"
#include "platform/WriteAll.h"

namespace fs = std::filesystem;

namespace {

// The folders swept of dead imports' files during this import.
std::mutex g_sweptMutex;
// Folders keyed by their path string; an insert that succeeds means this is the first file of the
// import there, and ForgetSweptFolders empties the set so the next import sweeps again.
std::set<std::string> g_swept;

// A folder path without its trailing separators (the root stays "/").
fs::path WithoutTrailingSeparator(fs::path p)
{
    // Example: "/a/b//" becomes "/a/b"; "/" keeps its one character because of the size check.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return fs::path(s);
}

// True only when path lies strictly below folder, compared lexically: "/a/b/c" under "/a/b" gives
// "c", so true; "/a/b" itself gives ".", and "/a/x" gives "../x", so both are false.
bool Below(const fs::path& path, const fs::path& folder)
{
    const fs::path rel = path.lexically_relative(folder);
    if (rel.empty() || rel == ".")
        return false;
    const auto first = rel.begin();
    return first != rel.end() && *first != "..";
}

}   // namespace

ImportWorkFolder::~ImportWorkFolder()
{
    // Removes the private folder with every file still in it; a failure is only traced.
    if (!folder_.empty()) {
        std::error_code error;
        fs::remove_all(folder_, error);
        if (error)
            TraceFormat("WARNING! cannot remove the import folder %s\n", folder_.string().c_str());
    }
}

std::wstring ImportWorkFolder::Folder()
{
    // The folder is made on the first call and reused after it; mkdtemp rewrites the "XXXXXX" in
    // pattern in place, so pattern then holds the made name. On failure folder_ stays empty and a
    // later call tries again.
    if (folder_.empty()) {
        std::string pattern = WideToUtf8(GetTempFolder()) + RunTaggedPrefix("import-") + "XXXXXX";
        const MakingOwn making;
        if (!mkdtemp(pattern.data()))
            return std::wstring();
        folder_ = pattern;
        mark_.Hold(pattern);
    }
    return PathToWide(folder_) + L"/";
}

bool IsInsideFolder(const fs::path& path, const fs::path& folder)
{
    std::error_code error;
    // Both sides are resolved through links in their existing parts before the lexical test, so a
    // link inside the folder that leads out of it is not counted as inside; any error answers
    // false.
    const fs::path p = fs::weakly_canonical(path, error);
    if (error)
        return false;
    const fs::path f = fs::weakly_canonical(WithoutTrailingSeparator(folder), error);
    if (error)
        return false;
    return Below(p.lexically_normal(), WithoutTrailingSeparator(f.lexically_normal()));
}

bool ResolveArchivePath(const std::wstring& xmlFolder, const std::wstring& text, std::wstring& out)
{
    // Example: "sub\\a.pdf" becomes "sub/a.pdf" and is joined to the folder; "../x.pdf" normalizes
    // to outside the folder and is refused, as are empty and absolute names.
    std::wstring rel = RemoveLeadingSlash(text);
    // Written on Windows the levels may be separated by "\\"; either way they are levels.
    std::replace(rel.begin(), rel.end(), L'\\', L'/');
    const fs::path relPath = WidePath(rel);
    if (rel.empty() || relPath.is_absolute())
        return false;
    const fs::path base = WithoutTrailingSeparator(WidePath(xmlFolder).lexically_normal());
    const fs::path full = (base / relPath).lexically_normal();
    if (!Below(full, base))
        return false;
    out = PathToWide(full);
    return true;
}

namespace {

std::wstring FoldedCase(const std::wstring& text)
{
    std::wstring out(text);
    for (wchar_t& c : out) {
        // Lower-cases Latin A–Z and the Cyrillic capitals U+0410–U+042F (+0x20) and U+0400–U+040F
        // (+0x50); every other character stays as it is.
        if ((c >= L'A' && c <= L'Z') || (c >= 0x410 && c <= 0x42F))
            c = static_cast<wchar_t>(c + 0x20);
        else if (c >= 0x400 && c <= 0x40F)
            c = static_cast<wchar_t>(c + 0x50);
    }
    return out;
}

}   // namespace

fs::path SoleEntryIgnoringCase(const fs::path& path)
{
    // Scans the parent folder for names equal after case folding; the answer is empty when there
    // is none, more than one, or the folder cannot be read.
    const std::wstring wanted = FoldedCase(PathToWide(path.filename()));
    fs::path sole;
    std::error_code error;
    for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end; it.increment(error)) {
        if (FoldedCase(PathToWide(it->path().filename())) != wanted)
            continue;
        if (!sole.empty())
            return {};
        sole = it->path();
    }
    return error ? fs::path() : sole;
}

std::wstring ArchiveFileAsNamed(const std::wstring& xmlFolder, const std::wstring& text, const std::wstring& resolved)
{
    // Only a name with a backslash and no slash gets another reading: "sub\\a.pdf" is first taken
    // as levels, and only when neither that path nor a sole case-variant of it exists, and the
    // whole name as one file in the XML's folder does, is that file taken.
    const std::wstring name = RemoveLeadingSlash(text);
    if (name.find(L'\\') == std::wstring::npos || name.find(L'/') != std::wstring::npos)
        return resolved;
    std::error_code error;
    const fs::path levels = WidePath(resolved);
    if (fs::exists(fs::symlink_status(levels, error)) || !SoleEntryIgnoringCase(levels).empty())
        return resolved;
    // One name, in the XML's folder itself: no level to climb out of it.
    const fs::path one = WithoutTrailingSeparator(WidePath(xmlFolder)) / WidePath(name);
    if (!fs::exists(fs::symlink_status(one, error)) && SoleEntryIgnoringCase(one).empty())
        return resolved;
    TraceFormatW(L"%s names no file, the file %s is taken\n", resolved.c_str(), PathToWide(one).c_str());
    return PathToWide(one);
}

namespace {

// What a dead import left in a folder goes before this import places its first file there, by
// whichever way the file comes (decoded and moved, or copied beside).
void SweepFolderOnce(const fs::path& folder)
{
    // The lock is held through the sweep, so a second thread placing into the same folder waits
    // until the leftovers are gone.
    const std::lock_guard<std::mutex> lock(g_sweptMutex);
    if (g_swept.insert(folder.string()).second)
        RemoveDeadTaggedFiles(folder, kImportStagingPrefix);
}

}   // namespace

int RenameNoReplace(const fs::path& from, const fs::path& to)
{
    SweepFolderOnce(to.parent_path());
    // The names reach the system from the stack: a heap page the system has not read from before
    // can cost it more than the rename itself (on virtual machines that shadow the page tables).
    char fromName[PATH_MAX];
    char toName[PATH_MAX];
    const char* f = from.c_str();
    const char* t = to.c_str();
    // Copied only when both names fit with their terminator; otherwise the heap strings are used.
    if (from.native().size() < sizeof fromName && to.native().size() < sizeof toName) {
        std::memcpy(fromName, f, from.native().size() + 1);
        std::memcpy(toName, t, to.native().size() + 1);
        f = fromName;
        t = toName;
    }
    if (renameat2(AT_FDCWD, f, AT_FDCWD, t, RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL and ENOSYS mean the flag is not supported; any other error, such as EEXIST for a
    // taken name, is the answer.
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;
    // File systems without the flag: a hard link fails on an existing name too.
    if (link(f, t) != 0)
        return errno;
    // A failing unlink is not reported: the file is already at to, and from is left as a second
    // name.
    unlink(f);
    return 0;
}

void ForgetSweptFolders()
{
    const std::lock_guard<std::mutex> lock(g_sweptMutex);
    g_swept.clear();
}

int CreateBeside(const fs::path& to, fs::path& staging)
{
    const fs::path folder = to.parent_path();
    SweepFolderOnce(folder);
    std::string path;
    // The staging file is made in the destination's own folder, so the later rename stays on one
    // file system.
    const int fd = CreateRunTaggedFile(folder, kImportStagingPrefix, path);
    if (fd < 0)
        return -1;
    staging = path;
    HalfDone("import");
    return fd;
}

int CopyBeside(const fs::path& from, const fs::path& to, fs::path& staging)
{
    // O_NONBLOCK keeps the open of a pipe or device from hanging before fstat refuses anything
    // that is not a regular file; it is cleared once the file is accepted.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return errno;
    struct stat st {};
    int refused = 0;
    if (fstat(in, &st) != 0)
        refused = errno;
    else if (!S_ISREG(st.st_mode))
        refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (refused != 0) {
        ::close(in);
        return refused;
    }
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
    const int out = CreateBeside(to, staging);
    if (out < 0) {
        // errno is read before close can change it.
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    std::vector<char> buffer;
    for (;;) {
        // Copies up to 1 GiB per call until it reports the end; with null offsets both file
        // offsets advance, so the copy by hand below goes on from where the kernel copy stopped.
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0)
            continue;
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            error = errno;
            break;
        }
        // No kernel copy between these files: by hand, from where it stopped.
        buffer.resize(1 << 20);
        for (;;) {
            const ssize_t r = ::read(in, buffer.data(), buffer.size());
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                error = errno;
                break;
            }
            if (r == 0)
                break;
            if ((error = WriteAll(out, buffer.data(), static_cast<std::size_t>(r))) != 0)
                break;
        }
        break;
    }
    ::close(in);
    // A failing close of the copy counts as an error only when nothing failed before it.
    if (::close(out) != 0 && error == 0)
        error = errno;
    // On any failure the half-written staging file is removed and staging emptied, so the caller
    // gets a staging path only with a 0 answer.
    if (error != 0) {
        unlink(staging.c_str());
        staging.clear();
    }
    return error;
}

bool Md5OfFile(const fs::path& path, std::string& hex)
{
    hex.clear();
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    MD5 md5;
    std::vector<unsigned char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        // Reads of at most 1 MiB, so the count always fits the 32-bit size of Update; EINTR is
        // retried, and any other read error leaves hex empty and answers false.
        const ssize_t r = ::read(in, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            ok = false;
        if (r <= 0)
            break;
        md5.Update(buffer.data(), static_cast<std::uint32_t>(r));
    }
    ::close(in);
    if (ok)
        hex = md5.Finalize().HexDigest();
    return ok;
}
