// File work of the import: the private folder of decoded files, moves and names.
#include "exchange/ImportFiles.h"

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

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagingPrefix = ".velmora-import-";

// The folders swept of dead imports' files during this import.
std::mutex g_sweptMutex;
std::set<std::string> g_swept;

// A folder path without its trailing separators (the root stays "/").
fs::path WithoutTrailingSeparator(fs::path p)
{
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return fs::path(s);
}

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
    if (!folder_.empty()) {
        std::error_code error;
        fs::remove_all(folder_, error);
        if (error)
            TraceFormat("WARNING! cannot remove the import folder %s\n", folder_.string().c_str());
    }
}

std::wstring ImportWorkFolder::Folder()
{
    if (folder_.empty()) {
        std::string pattern = WideToUtf8(GetTempFolder()) + RunTaggedPrefix("import-") + "XXXXXX";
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

// What a dead import left in a folder goes before this import places its first file there, by
// whichever way the file comes (decoded and moved, or copied beside).
void SweepFolderOnce(const fs::path& folder)
{
    const std::lock_guard<std::mutex> lock(g_sweptMutex);
    if (g_swept.insert(folder.string()).second)
        RemoveDeadTaggedFiles(folder, kStagingPrefix);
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
    if (from.native().size() < sizeof fromName && to.native().size() < sizeof toName) {
        std::memcpy(fromName, f, from.native().size() + 1);
        std::memcpy(toName, t, to.native().size() + 1);
        f = fromName;
        t = toName;
    }
    if (renameat2(AT_FDCWD, f, AT_FDCWD, t, RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;
    // File systems without the flag: a hard link fails on an existing name too.
    if (link(f, t) != 0)
        return errno;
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
    std::string pattern = (folder / (RunTaggedPrefix(kStagingPrefix) + "XXXXXX")).string();
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    HoldAsOwned(fd);
    fchmod(fd, 0644);
    staging = pattern;
    HalfDone("import");
    return fd;
}

int CopyBeside(const fs::path& from, const fs::path& to, fs::path& staging)
{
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
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    std::vector<char> buffer;
    for (;;) {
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
            for (ssize_t done = 0; done < r;) {
                const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(r - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0) {
                    error = errno;
                    break;
                }
                done += w;
            }
            if (error)
                break;
        }
        break;
    }
    ::close(in);
    if (::close(out) != 0 && error == 0)
        error = errno;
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

FileWriteFailure PlacingLane::WriteBody(const std::string& path, const ImportBodies* bodies,
                                        const ImportBodies::Range& range, DigestLane* digests, PlaceResult& result)
{
    // In the decoding's order: the file is made, the text decoded, the bytes written.
    FileWriteFailure failure;
    // The decoding folder is private; the file keeps this mode in the project, as an attached one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return {FileWriteFailure::kOpen, errno};
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
    try {
        if (!bodies || !bodies->DecodeSmall(range, bytes, size))
            failure = {FileWriteFailure::kDecode, 0};
    } catch (const std::exception&) {
        // Out of memory on the way: told as a write that failed, the file gone.
        failure = {FileWriteFailure::kWrite, ENOMEM};
    }
    for (std::size_t done = 0; failure.step == FileWriteFailure::kNone && done < size;) {
        const ssize_t w = ::write(fd, bytes + done, size - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            failure = {FileWriteFailure::kWrite, errno};
        else
            done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0 && failure.step == FileWriteFailure::kNone)
        failure = {FileWriteFailure::kClose, errno};
    if (failure.step != FileWriteFailure::kNone) {
        ::unlink(path.c_str());
        std::free(bytes);
        return failure;
    }
    // As a decoded file of one piece: hashed on the digest lane, or here.
    if (digests && (result.digestTicket = digests->Give(bytes, size)) != 0) {
        bytes = nullptr;
    } else {
        MD5 md5;
        md5.Update(bytes, static_cast<std::uint32_t>(size));
        result.digest = md5.Finalize().HexDigest();
    }
    std::free(bytes);
    return failure;
}

PlaceResult PlacingLane::Do(PlaceJob& job, DigestLane* digests)
{
    PlaceResult result;
    try {
        result.failure = WriteBody(job.temp, job.bodies, job.range, digests, result);
    } catch (const std::exception&) {
        ::unlink(job.temp.c_str());
        result = {};
        result.failure = {FileWriteFailure::kWrite, ENOMEM};
    }
    if (result.failure.step == FileWriteFailure::kNone && !job.dest.empty())
        result.moved = RenameNoReplace(job.temp, job.dest);
    return result;
}

PlacingLane::~PlacingLane()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        room_.notify_all();
    }
    for (std::thread& t : writers_)
        t.join();
    // What was written ahead for documents the import never came to.
    for (const Ahead& a : ahead_)
        if (a.failure.step == FileWriteFailure::kNone)
            ::unlink(a.path.c_str());
}

void PlacingLane::StartWriters(const ImportBodies* bodies, const std::string& folder, std::uint64_t offset)
{
    std::lock_guard lock(mutex_);
    bodies_ = bodies;
    folder_ = folder;
    after_ = offset;
    try {
        for (unsigned i = 0; i < kWriters; ++i)
            writers_.emplace_back([this] { RunWriter(); });
    } catch (const std::exception&) {
        // Fewer threads, or none: the import writes what no thread took.
    }
}

void PlacingLane::RunWriter()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_)
            return;
        ImportBodies::Range range;
        const bool room = ahead_.size() < kAheadFiles && aheadBytes_ < kAheadBytes;
        if (!room || !bodies_->NextSmall(true, after_, range)) {
            // Woken once half the room is free again, or at the end.
            ++sleeping_;
            woken_ = false;
            room_.wait(lock);
            --sleeping_;
            continue;
        }
        after_ = range.offset;
        Ahead* ahead = nullptr;
        try {
            ahead = &ahead_.emplace_back();
            ahead->offset = range.offset;
            ahead->length = range.length;
            ahead->path = folder_ + "ahead\\" + std::to_string(++names_);
        } catch (const std::exception&) {
            if (ahead)
                ahead_.pop_back();
            return;   // out of memory: the import writes the rest
        }
        aheadBytes_ += range.length;
        lock.unlock();
        PlaceResult result;
        FileWriteFailure failure;
        try {
            failure = WriteBody(ahead->path, bodies_, range, nullptr, result);
        } catch (const std::exception&) {
            ::unlink(ahead->path.c_str());
            failure = {FileWriteFailure::kWrite, ENOMEM};
        }
        lock.lock();
        ahead->failure = failure;
        ahead->digest = std::move(result.digest);
        ahead->done = true;
        if (waiting_)
            written_.notify_all();
    }
}

bool PlacingLane::TakeAhead(std::uint64_t offset, Ahead& taken)
{
    std::vector<std::string> unused;
    bool found = false;
    {
        std::unique_lock lock(mutex_);
        for (auto it = ahead_.begin(); it != ahead_.end();) {
            if (it->offset < offset && it->done) {
                // A body the import passed by: nobody asks for its file.
                if (it->failure.step == FileWriteFailure::kNone)
                    unused.push_back(std::move(it->path));
                aheadBytes_ -= it->length;
                it = ahead_.erase(it);
                continue;
            }
            if (it->offset != offset) {
                ++it;
                continue;
            }
            if (!it->done) {
                waiting_ = true;
                written_.wait(lock, [&] { return it->done; });
                waiting_ = false;
            }
            aheadBytes_ -= it->length;
            taken = std::move(*it);
            ahead_.erase(it);
            found = true;
            break;
        }
        // No thread took it: none will.
        if (!found && offset > after_)
            after_ = offset;
        if (sleeping_ > 0 && !woken_ && ahead_.size() <= kAheadFiles / 2 && aheadBytes_ <= kAheadBytes / 2) {
            woken_ = true;
            room_.notify_all();
        }
    }
    for (const std::string& path : unused)
        ::unlink(path.c_str());
    return found;
}

std::uint64_t PlacingLane::Write(std::string temp, const ImportBodies* bodies, const ImportBodies::Range& range,
                                 DigestLane* digests)
{
    const std::uint64_t ticket = ++tickets_;
    File& file = FileOf(ticket);
    if (writers_.empty() && folder_.empty() && bodies) {
        const std::size_t slash = temp.rfind('/');
        if (slash != std::string::npos)
            StartWriters(bodies, temp.substr(0, slash + 1), range.offset);
    }
    file.job = PlaceJob{std::move(temp), {}, bodies, range};
    file.digests = digests;
    return ticket;
}

void PlacingLane::Move(std::uint64_t ticket, std::filesystem::path dest) { FileOf(ticket).job.dest = std::move(dest); }

PlaceResult PlacingLane::Wait(std::uint64_t ticket)
{
    File& file = FileOf(ticket);
    PlaceJob& job = file.job;
    const bool inFolder = !folder_.empty() && job.bodies == bodies_ && job.temp.size() > folder_.size() &&
                          job.temp.compare(0, folder_.size(), folder_) == 0 &&
                          job.temp.find('/', folder_.size()) == std::string::npos;
    Ahead ahead;
    if (inFolder && TakeAhead(job.range.offset, ahead) && ahead.failure.step == FileWriteFailure::kNone) {
        // Written ahead: the file only takes its place, or the name it would have been written under.
        PlaceResult result;
        result.digest = std::move(ahead.digest);
        if (!job.dest.empty()) {
            result.moved = RenameNoReplace(ahead.path, job.dest);
            if (result.moved == 0)
                return result;
        }
        if (::rename(ahead.path.c_str(), job.temp.c_str()) == 0)
            return result;
        ::unlink(ahead.path.c_str());
    }
    // Not written ahead, or that failed: written now, so that a failure is the one met in turn.
    return Do(job, file.digests);
}
