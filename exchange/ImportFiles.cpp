// File work of the import: the private folder of decoded files, moves and names.
#include "exchange/ImportFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

}  // namespace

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

}  // namespace

int RenameNoReplace(const fs::path& from, const fs::path& to)
{
    SweepFolderOnce(to.parent_path());
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;
    // File systems without the flag: a hard link fails on an existing name too.
    if (link(from.c_str(), to.c_str()) != 0)
        return errno;
    unlink(from.c_str());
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

PlaceResult PlacingLane::Do(PlaceJob& job, DigestLane* digests, Decoded* decoded)
{
    // In the decoding's order: the file is made, the text decoded, the bytes written.
    PlaceResult result;
    FileWriteFailure& failure = result.failure;
    // The decoding folder is private; the file keeps this mode in the project, as an attached one.
    const int fd = ::open(job.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        failure = {FileWriteFailure::kOpen, errno};
        if (decoded)
            std::free(decoded->bytes);
        return result;
    }
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
    if (decoded) {
        bytes = decoded->bytes;
        size = decoded->size;
        if (!decoded->ok)
            failure = {FileWriteFailure::kDecode, 0};
    } else if (!job.bodies || !job.bodies->DecodeSmall(job.range, bytes, size)) {
        failure = {FileWriteFailure::kDecode, 0};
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
        ::unlink(job.temp.c_str());
        std::free(bytes);
        return result;
    }
    // As a decoded file of one piece: hashed on the digest lane, or here when it is full.
    if (digests && (result.digestTicket = digests->Give(bytes, size)) != 0) {
        bytes = nullptr;
    } else {
        MD5 md5;
        md5.Update(bytes, static_cast<std::uint32_t>(size));
        result.digest = md5.Finalize().HexDigest();
    }
    std::free(bytes);
    if (!job.dest.empty())
        result.moved = RenameNoReplace(job.temp, job.dest);
    return result;
}

PlacingLane::~PlacingLane()
{
    stop_.store(true, std::memory_order_release);
    Notify();
    if (thread_.joinable())
        thread_.join();
    for (Decoded& d : ahead_)
        std::free(d.bytes);
}

bool PlacingLane::DecodeAhead()
{
    ImportBodies::Range range;
    const ImportBodies* bodies = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!aheadBodies_ || aheadBytes_ >= kAheadBytes || ahead_.size() >= kAheadFiles ||
            !aheadBodies_->NextSmall(aheadAny_, aheadAfter_, range))
            return false;
        bodies = aheadBodies_;
        aheadAfter_ = range.offset;
        aheadAny_ = true;
    }
    Decoded decoded;
    decoded.offset = range.offset;
    try {
        decoded.ok = bodies->DecodeSmall(range, decoded.bytes, decoded.size);
    } catch (const std::exception&) {
        return false;   // out of memory: decoded when its file is written
    }
    std::lock_guard lock(mutex_);
    try {
        ahead_.push_back(decoded);
    } catch (const std::exception&) {
        std::free(decoded.bytes);
        return false;
    }
    aheadBytes_ += decoded.size;
    return true;
}

bool PlacingLane::TakeDecoded(std::uint64_t offset, Decoded& decoded)
{
    std::lock_guard lock(mutex_);
    while (!ahead_.empty() && ahead_.front().offset < offset) {
        std::free(ahead_.front().bytes);
        aheadBytes_ -= ahead_.front().size;
        ahead_.pop_front();
    }
    if (ahead_.empty() || ahead_.front().offset != offset)
        return false;
    decoded = ahead_.front();
    aheadBytes_ -= decoded.size;
    ahead_.pop_front();
    return true;
}

void PlacingLane::Notify()
{
    std::lock_guard lock(mutex_);
    if (sleepers_ > 0)
        changed_.notify_all();
}

void PlacingLane::WaitForChange(std::uint64_t done, std::uint64_t given)
{
    // Asleep until a step is given or done: the one who changes either wakes the sleepers.
    std::unique_lock lock(mutex_);
    ++sleepers_;
    changed_.wait(lock, [&] {
        return stop_.load(std::memory_order_acquire) || done_.load(std::memory_order_acquire) != done ||
               given_.load(std::memory_order_acquire) != given;
    });
    --sleepers_;
}

void PlacingLane::Give(const Step& step)
{
    const std::uint64_t n = given_.load(std::memory_order_relaxed);
    steps_[n % kSteps] = step;
    FileOf(step.ticket).lastStep = n;
    given_.store(n + 1, std::memory_order_release);
    if (!thread_.joinable() && !noThread_) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::exception&) {
            noThread_ = true;   // the steps are done when their answers are wanted
        }
    }
    Notify();
}

std::uint64_t PlacingLane::Write(std::string temp, const ImportBodies* bodies, const ImportBodies::Range& range,
                                 DigestLane* digests)
{
    const std::uint64_t ticket = ++tickets_;
    File& file = FileOf(ticket);
    {
        // Bodies after this one are decoded ahead, from here on.
        std::lock_guard lock(mutex_);
        if (aheadBodies_ != bodies) {
            for (Decoded& d : ahead_)
                std::free(d.bytes);
            ahead_.clear();
            aheadBytes_ = 0;
            aheadAny_ = false;
        }
        aheadBodies_ = bodies;
        if (!aheadAny_ || range.offset > aheadAfter_) {
            aheadAfter_ = range.offset;
            aheadAny_ = true;
        }
    }
    file.job = PlaceJob{std::move(temp), {}, bodies, range};
    file.digests = digests;
    file.result = {};
    Give({ticket, false});
    return ticket;
}

void PlacingLane::Move(std::uint64_t ticket, std::filesystem::path dest)
{
    FileOf(ticket).job.dest = std::move(dest);
    Give({ticket, true});
}

void PlacingLane::Perform(std::uint64_t n)
{
    const Step step = steps_[n % kSteps];
    File& file = FileOf(step.ticket);
    try {
        if (!step.move) {
            PlaceJob job{file.job.temp, {}, file.job.bodies, file.job.range};
            Decoded decoded;
            const bool ahead = TakeDecoded(job.range.offset, decoded);
            file.result = Do(job, file.digests, ahead ? &decoded : nullptr);
        } else if (file.result.failure.step == FileWriteFailure::kNone) {
            file.result.moved = RenameNoReplace(file.job.temp, file.job.dest);
        }
    } catch (const std::exception&) {
        // Out of memory on the way: told as a write that failed, the file gone.
        ::unlink(file.job.temp.c_str());
        file.result = {};
        file.result.failure = {FileWriteFailure::kWrite, ENOMEM};
    }
    done_.store(n + 1, std::memory_order_release);
    Notify();
}

PlaceResult PlacingLane::Wait(std::uint64_t ticket)
{
    File& file = FileOf(ticket);
    const std::uint64_t last = file.lastStep;
    for (;;) {
        const std::uint64_t done = done_.load(std::memory_order_acquire);
        if (done > last)
            break;
        // Nothing runs: the next step is done here.
        std::uint64_t next = done;
        if (started_.load(std::memory_order_acquire) == done &&
            started_.compare_exchange_strong(next, done + 1, std::memory_order_acq_rel)) {
            Perform(done);
            continue;
        }
        WaitForChange(done, given_.load(std::memory_order_acquire));
    }
    return std::move(file.result);
}

void PlacingLane::Run()
{
    for (;;) {
        if (stop_.load(std::memory_order_acquire))
            return;
        const std::uint64_t done = done_.load(std::memory_order_acquire);
        const std::uint64_t given = given_.load(std::memory_order_acquire);
        std::uint64_t next = done;
        if (given > done && started_.load(std::memory_order_acquire) == done &&
            started_.compare_exchange_strong(next, done + 1, std::memory_order_acq_rel)) {
            Perform(done);
            continue;
        }
        if (DecodeAhead())
            continue;
        WaitForChange(done, given);
    }
}
