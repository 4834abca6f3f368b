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

int RenameNoReplace(const fs::path& from, const fs::path& to)
{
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
    // What a dead import left in this folder goes before this import places its first file here.
    const fs::path folder = to.parent_path();
    {
        const std::lock_guard<std::mutex> lock(g_sweptMutex);
        if (g_swept.insert(folder.string()).second)
            RemoveDeadTaggedFiles(folder, kStagingPrefix);
    }
    std::string pattern = (folder / (RunTaggedPrefix(kStagingPrefix) + "XXXXXX")).string();
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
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

PlaceResult PlacingLane::Do(PlaceJob& job, DigestLane* digests)
{
    PlaceResult result;
    unsigned char* bytes = job.bytes;
    job.bytes = nullptr;
    if (WriteDecodedFile(job.temp, bytes, job.size, result.failure)) {
        // As a decoded file of one piece: hashed on the digest lane, or here when it is full.
        if (digests && (result.digestTicket = digests->Give(bytes, job.size)) != 0) {
            bytes = nullptr;
        } else {
            MD5 md5;
            md5.Update(bytes, static_cast<std::uint32_t>(job.size));
            result.digest = md5.Finalize().HexDigest();
        }
        if (!job.dest.empty())
            result.moved = RenameNoReplace(job.temp, job.dest);
    }
    std::free(bytes);
    return result;
}

namespace {
// How long a wait spins: for a running job a few times its length; for the next job a few times
// what the import takes to read an element (a lane that sleeps comes back too late, and the
// import does the job itself).
constexpr std::chrono::microseconds kSpinForAnswer{200};
constexpr std::chrono::microseconds kSpinForJob{200};
constexpr unsigned Bit(int state) { return 1u << state; }
}  // namespace

PlacingLane::~PlacingLane()
{
    // A job nobody waited for is not begun any more; one that runs is let finish.
    int expected = kHanded;
    if (!state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel) && expected == kRunning)
        WaitFor(Bit(kDone), kSpinForAnswer);
    if (thread_.joinable()) {
        Set(kStop);
        thread_.join();
    }
    std::free(job_.bytes);
}

int PlacingLane::WaitFor(unsigned wanted, std::chrono::microseconds spin)
{
    const auto until = std::chrono::steady_clock::now() + spin;
    for (unsigned round = 1;; ++round) {
        const int state = state_.load(std::memory_order_acquire);
        if (wanted & Bit(state))
            return state;
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= until)
            break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::unique_lock lock(mutex_);
    ++sleepers_;
    changed_.wait(lock, [&] { return (wanted & Bit(state_.load(std::memory_order_acquire))) != 0; });
    --sleepers_;
    return state_.load(std::memory_order_acquire);
}

void PlacingLane::Set(int state)
{
    state_.store(state, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (sleepers_ > 0)
        changed_.notify_all();
}

void PlacingLane::Hand(PlaceJob job, DigestLane* digests)
{
    job_ = std::move(job);
    digests_ = digests;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::exception&) {
            // No thread: the job is done when its answer is wanted.
        }
    }
    Set(kHanded);
}

PlaceResult PlacingLane::Wait()
{
    int expected = kHanded;
    if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
        // Not begun: done here.
        PlaceJob job = std::move(job_);
        job_ = {};
        return Do(job, digests_);
    }
    if (expected == kIdle)
        return {};
    WaitFor(Bit(kDone), kSpinForAnswer);
    PlaceResult result = std::move(result_);
    state_.store(kIdle, std::memory_order_release);
    return result;
}

void PlacingLane::Run()
{
    for (;;) {
        if (WaitFor(Bit(kHanded) | Bit(kStop), kSpinForJob) == kStop)
            return;
        int expected = kHanded;
        if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel))
            continue;   // taken back by the import
        PlaceJob job = std::move(job_);
        job_ = {};
        try {
            result_ = Do(job, digests_);
        } catch (const std::exception&) {
            // Out of memory on the way: told as a write that failed, the file gone.
            ::unlink(job.temp.c_str());
            result_ = {};
            result_.failure = {FileWriteFailure::kWrite, ENOMEM};
        }
        Set(kDone);
    }
}
