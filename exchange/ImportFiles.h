#pragma once
// File work of the import: the private folder where embedded files are decoded, moving and
// copying into the project without replacing a file that the dossier may still use, and the
// tests that keep every path inside its folder.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/RunOwnership.h"

#include "exchange/ImportReader.h"

// A folder of its own in the temporary folder, made when first asked for and removed, with
// whatever is left in it, when the object goes.
class ImportWorkFolder {
public:
    ImportWorkFolder() = default;
    ~ImportWorkFolder();
    ImportWorkFolder(const ImportWorkFolder&) = delete;
    ImportWorkFolder& operator=(const ImportWorkFolder&) = delete;
    // The folder with a trailing "/"; empty when it cannot be made.
    std::wstring Folder();

private:
    std::filesystem::path folder_;
    OwnedMark mark_;   // held as this run's own until removed
};

// Whether path, with its symbolic links followed as far as they exist, lies below folder
// (followed the same way). The folder itself does not count.
bool IsInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The "05" path of an unpacked archive resolved against the XML's folder: false when, after
// normalisation, it names nothing below that folder.
bool ResolveArchivePath(const std::wstring& xmlFolder, const std::wstring& text, std::wstring& out);

// Renames from to to unless to exists (errno-style result: 0, EEXIST, EXDEV, ...). The first
// file an import places into a folder removes what dead imports left there first.
int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the regular file from into a new file of its own name beside to (nothing at to is
// touched). 0 with staging set, or an errno-style error.
int CopyBeside(const std::filesystem::path& from, const std::filesystem::path& to, std::filesystem::path& staging);

// Forgets which folders this import has swept of dead imports' staging files: the next import
// sweeps each folder again before it places its first file there.
void ForgetSweptFolders();

// The MD5 digest of the file's bytes as 32 lower-case hex digits; false, with hex emptied, when
// the file cannot be read.
bool Md5OfFile(const std::filesystem::path& path, std::string& hex);

// A new file created beside to for writing (mode 0644); -1 with errno on failure. The first time
// an import places a file in a folder, the staging files dead imports left there are removed.
int CreateBeside(const std::filesystem::path& to, std::filesystem::path& staging);

// A small file's body on its way into the project: decoded into the decoding folder, as the
// decoding writes a file, then moved to its place unless that name is taken.
struct PlaceJob {
    std::string temp;                      // the decoded file's path in the decoding folder
    std::filesystem::path dest;            // empty: only written
    const ImportBodies* bodies = nullptr;  // the body, small (ImportBodies::IsSmall)
    ImportBodies::Range range;
};
struct PlaceResult {
    FileWriteFailure failure;         // no file was written (none is left), nothing was moved
    int moved = -1;                   // RenameNoReplace's answer; -1: not tried
    std::uint64_t digestTicket = 0;   // the digest of the bytes, taken on the digest lane,
    std::string digest;               // or here when the lane did not take them
};

// Decodes small files' bodies and moves the files into place on a thread of its own, so that the
// import reads and decides meanwhile: a body is handed as soon as its element names it, its place
// when the import knows it. The steps are done one at a time in the order they were given (a
// file's digest ticket comes before the next file's). A step the thread has not begun when an
// answer is wanted is done by the one who wants it: a busy machine that keeps the thread waiting
// costs no more than doing the work in turn. At most kFiles files are on their way at once.
class PlacingLane {
public:
    static constexpr std::size_t kFiles = 2;

    PlacingLane() = default;
    ~PlacingLane();
    PlacingLane(const PlacingLane&) = delete;
    PlacingLane& operator=(const PlacingLane&) = delete;

    // Starts decoding the small body into temp; the file's ticket. Fewer than kFiles files may be
    // unanswered.
    std::uint64_t Write(std::string temp, const ImportBodies* bodies, const ImportBodies::Range& range,
                        DigestLane* digests);
    // The written file is moved to dest, unless its write failed.
    void Move(std::uint64_t ticket, std::filesystem::path dest);
    // The file's answer once its write, and its move if one was asked for, are done.
    PlaceResult Wait(std::uint64_t ticket);
    // A body decoded before its file is made: its bytes (from malloc), or that it is no base64.
    struct Decoded {
        std::uint64_t offset = 0;
        unsigned char* bytes = nullptr;
        std::size_t size = 0;
        bool ok = false;
    };
    // The job's work on the calling thread: written, then moved when dest is given. decoded: the
    // body decoded already (taken over).
    static PlaceResult Do(PlaceJob& job, DigestLane* digests, Decoded* decoded = nullptr);

private:
    struct File {
        PlaceJob job;
        DigestLane* digests = nullptr;
        PlaceResult result;
        std::uint64_t lastStep = 0;   // the number of its last step
    };
    struct Step {
        std::uint64_t ticket = 0;
        bool move = false;
    };
    static constexpr std::size_t kSteps = 2 * kFiles;
    void Run();
    void Give(const Step& step);
    // Does step number n (started_ was just taken from n to n + 1).
    void Perform(std::uint64_t n);
    // Sleeps until a step is done or given after done and given were seen.
    void WaitForChange(std::uint64_t done, std::uint64_t given);
    void Notify();
    File& FileOf(std::uint64_t ticket) { return files_[ticket % kFiles]; }
    // Decodes the next small body after those given and decoded so far, while the lane has no
    // step to do: the import reads its bodies in the file's order, so that most are decoded before
    // their element is read. False when there is none or enough wait.
    bool DecodeAhead();
    // The body at offset if it was decoded ahead; those before it are dropped.
    bool TakeDecoded(std::uint64_t offset, Decoded& decoded);

    std::array<File, kFiles> files_;
    std::array<Step, kSteps> steps_;
    std::uint64_t tickets_ = 0;               // files handed (the import's own)
    std::atomic<std::uint64_t> given_{0};     // steps given
    std::atomic<std::uint64_t> started_{0};   // steps begun
    std::atomic<std::uint64_t> done_{0};      // steps done
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    int sleepers_ = 0;   // threads asleep on changed_ (under mutex_)
    std::thread thread_;
    bool noThread_ = false;
    // Bodies decoded ahead, in the file's order (under mutex_).
    static constexpr std::size_t kAheadBytes = std::size_t{4} << 20;
    static constexpr std::size_t kAheadFiles = 64;
    const ImportBodies* aheadBodies_ = nullptr;
    std::uint64_t aheadAfter_ = 0;   // the offset of the last body given or decoded ahead
    bool aheadAny_ = false;          // aheadAfter_ names one
    std::deque<Decoded> ahead_;
    std::size_t aheadBytes_ = 0;
};
