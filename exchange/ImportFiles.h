#pragma once
// File work of the import: the private folder where embedded files are decoded, moving and
// copying into the project without replacing a file that the dossier may still use, and the
// tests that keep every path inside its folder.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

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
};

// Whether path, with its symbolic links followed as far as they exist, lies below folder
// (followed the same way). The folder itself does not count.
bool IsInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The "05" path of an unpacked archive resolved against the XML's folder: false when, after
// normalisation, it names nothing below that folder.
bool ResolveArchivePath(const std::wstring& xmlFolder, const std::wstring& text, std::wstring& out);

// Renames from to to unless to exists (errno-style result: 0, EEXIST, EXDEV, ...).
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

// A decoded file on its way into the project: written into the decoding folder, then moved to its
// place unless that name is taken.
struct PlaceJob {
    std::string temp;                 // the decoded file's path in the decoding folder
    std::filesystem::path dest;       // empty: only written
    unsigned char* bytes = nullptr;   // from malloc; the job's own, freed when done
    std::size_t size = 0;
};
struct PlaceResult {
    FileWriteFailure failure;         // the write failed: the file is gone, nothing was moved
    int moved = -1;                   // RenameNoReplace's answer; -1: not tried
    std::uint64_t digestTicket = 0;   // the digest of the bytes, taken on the digest lane,
    std::string digest;               // or here when the lane did not take them
};

// Places one decoded file at a time on a thread of its own, so that the import reads the next
// element meanwhile. Holding a single job, it holds at most one decoded file. A job the thread has
// not begun when its answer is wanted is done by the one who wants it: a busy machine that keeps
// the thread waiting costs no more than doing the work in turn.
class PlacingLane {
public:
    PlacingLane() = default;
    ~PlacingLane();
    PlacingLane(const PlacingLane&) = delete;
    PlacingLane& operator=(const PlacingLane&) = delete;

    // Starts the job; the one before must have been waited for.
    void Hand(PlaceJob job, DigestLane* digests);
    // The answer of the job handed last, once it is done.
    PlaceResult Wait();
    // The job's work, on the calling thread.
    static PlaceResult Do(PlaceJob& job, DigestLane* digests);

private:
    enum : int { kIdle, kHanded, kRunning, kDone, kStop };
    void Run();
    // Waits until the state is one of wanted (a bit set of states), spinning for at most spin
    // first: a small file is placed in some microseconds, a thread put to sleep takes longer to
    // come back. The state it found.
    int WaitFor(unsigned wanted, std::chrono::microseconds spin);
    void Set(int state);
    std::atomic<int> state_{kIdle};
    std::mutex mutex_;
    std::condition_variable changed_;
    int sleepers_ = 0;   // threads asleep on changed_ (under mutex_)
    PlaceJob job_;
    DigestLane* digests_ = nullptr;
    PlaceResult result_;
    std::thread thread_;
};
