#pragma once
// Reading the imported XML file. The base64 text of each embedded file is left in the file and
// decoded from there when its element is read, so that an import holds neither the file's text
// nor a decoded file in memory; the rest of the document is parsed as it stands. Each document
// element ("hccdo:RegistrationDossierDocDetails") is kept aside as its text and parsed on its own
// when the import comes to it, so that the parsed document does not grow with the dossier.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "foundation/Md5.h"

// The characters from at on, count of them: in memory, or read into storage (which lives until the
// piece is decoded); null when they cannot be had. Called from several threads at once.
using Base64Source = std::function<const char*(std::uint64_t at, std::size_t count, std::string& storage)>;

// Threads kept through an import that decode the pieces of large bodies side by side, a few
// pieces ahead of the writing, and the buffers of decoded pieces, used again from piece to piece
// and from file to file (fresh memory costs more to touch than the decoding itself). The threads
// start with the first file of several pieces and sleep on a condition while nothing is to be
// decoded; they end with the object.
class DecodeWorkers {
public:
    // threads 0: as the machine has processors, at most 4.
    explicit DecodeWorkers(unsigned threads = 0);
    ~DecodeWorkers();
    DecodeWorkers(const DecodeWorkers&) = delete;
    DecodeWorkers& operator=(const DecodeWorkers&) = delete;

    // Room for one decoded piece (from malloc), a kept one first; null when none can be had.
    unsigned char* Buffer();
    // Gives bytes back, from any thread: a buffer of Buffer's is kept for the next piece (a few
    // are), anything else is freed.
    void Release(unsigned char* bytes);
    // Buffers of Buffer's given out and not given back.
    std::size_t Lent() const;

    enum class Outcome { kDone, kFailed, kNoThread };
    // Where a decoded piece goes at once, on the thread that decoded it: the piece's bytes and
    // their place in the decoded whole. 0, or the system's error.
    using Place = std::function<int(const unsigned char* bytes, std::size_t size, std::uint64_t at)>;
    // What becomes of each decoded piece after, in order, on the caller's thread, with the error of
    // its placing. It owns the piece's buffer (to Release) whatever it answers; false stops the
    // decoding.
    using Take = std::function<bool(unsigned char* bytes, std::size_t size, int error)>;
    // Decodes the base64 text of the given length (whole groups of 4, no white space) piece by
    // piece on the threads, places each and hands it to take. kFailed: a piece could not be read
    // or decoded, or take refused one.
    Outcome Decode(std::uint64_t length, const Base64Source& text, const Place& place, const Take& take);

private:
    struct Slot {
        unsigned char* bytes = nullptr;
        std::size_t size = 0;
        int error = 0;   // of its placing
        bool ok = false;
        bool ready = false;
    };
    struct Job {
        std::uint64_t length = 0;
        const Base64Source* text = nullptr;
        const Place* place = nullptr;
        std::size_t pieces = 0;
        std::size_t next = 0;    // the next piece for a thread to take
        std::size_t taken = 0;   // pieces handed to take
        int busy = 0;            // threads decoding one of its pieces
        bool stop = false;
        bool waiting = false;                // the caller sleeps until the piece at taken is ready
        bool placing = false;                // a thread writes the file's pieces
        std::vector<std::size_t> unplaced;   // decoded pieces waiting for it
        std::condition_variable done;        // only the caller waits on it
        std::vector<Slot> decoded;
    };
    // Each thread sleeps on a condition of its own rather than all on one: notifying a condition
    // that others sleep on while those woken before have not run yet waits for them, which on a
    // busy machine held the import up.
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        bool asleep = false;
    };
    bool ClaimableLocked(const Job& job) const;
    Job* ClaimableLocked() const;
    // Reads and decodes one piece; no lock held.
    Slot DecodePiece(const Job& job, std::size_t index, std::string& storage);
    // Places a decoded piece, with the others decoded meanwhile, unless another thread does.
    void PlaceLocked(std::unique_lock<std::mutex>& lock, Job& job, std::size_t index, const Slot& slot);
    void WakeOneLocked();
    void Run(Worker& self);

    const unsigned threads_;
    mutable std::mutex mutex_;
    std::deque<Job*> jobs_;
    std::vector<std::unique_ptr<Worker>> pool_;
    bool stop_ = false;
    mutable std::mutex buffersMutex_;
    std::vector<unsigned char*> kept_;
    std::unordered_set<unsigned char*> mine_;   // every buffer of Buffer's not freed yet
};

// Digests of decoded files taken on threads of their own, several files at once, so that the
// file after is decoded and placed meanwhile. Memory stays bounded: lanes far behind take no
// more, and the caller hashes for itself.
class DigestLane {
public:
    // buffers: where the bytes go once hashed (freed without).
    explicit DigestLane(DecodeWorkers* buffers = nullptr);
    ~DigestLane();
    DigestLane(const DigestLane&) = delete;
    DigestLane& operator=(const DigestLane&) = delete;

    // Takes bytes (from malloc; the lane frees them) to hash: their ticket, or 0 when the lane
    // does not take them (the caller keeps them).
    std::uint64_t Give(unsigned char* bytes, std::size_t size);
    // A file given in pieces: Open gives its ticket (0: no lane, hash it yourself), Add each piece
    // in order, the last one marked. Add takes the bytes whatever happens; while the lane holds
    // too much it waits for room.
    std::uint64_t Open();
    void Add(std::uint64_t ticket, unsigned char* bytes, std::size_t size, bool last);
    // The digest of ticket as 32 lower-case hex digits. wait: until it is taken; else false while
    // it is not. A ticket asked for forgets every one before it.
    bool Take(std::uint64_t ticket, bool wait, std::string& hex);

private:
    // The pieces of Add are passed on to the workers by a thread of the lane's own: passing one on
    // may wait for the workers' threads to run, which on a busy machine would hold the import up.
    struct Passing {
        std::uint64_t ticket;
        unsigned char* bytes;
        std::size_t size;
        bool last;
    };
    void PassOn();
    bool HoldsLocked(std::uint64_t ticket) const;

    const std::function<void(unsigned char*)> release_;
    Md5Workers workers_;
    std::mutex mutex_;
    std::condition_variable given_;    // the passing thread waits for pieces
    std::condition_variable passed_;   // Add waits for room, Take for its pieces to be passed on
    std::deque<Passing> passing_;
    std::size_t held_ = 0;       // bytes of passing_ and of the piece being passed on
    std::uint64_t inHand_ = 0;   // the ticket of the piece being passed on
    int waiting_ = 0;            // callers asleep on passed_
    bool stop_ = false;
    bool noThread_ = false;   // the passing thread could not be started: Add passes on itself
    std::thread passer_;
};

// The substance or solvent text of a replacement or withdrawal, with the identifiers of the
// document it names (ModDocId first) and its code: a branch renamed since is found by them.
struct ImportBranchName {
    bool solvent = false;
    std::string text;
    int code = 0;
    std::vector<std::string> ids;
};
// Adds what the document element says of its branch, when it replaces or withdraws.
void CollectBranchNames(const tinyxml2::XMLElement* details, std::vector<ImportBranchName>& names);

// The bodies left in the file: each body element of the parsed document holds, in place of its
// text, a marker that names its place in the file.
class ImportBodies {
public:
    ImportBodies() = default;
    ~ImportBodies();
    ImportBodies(const ImportBodies&) = delete;
    ImportBodies& operator=(const ImportBodies&) = delete;

    struct Range {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        bool blanks = false;   // white space between the characters (wrapped lines)
    };
    // The range that a marker names; false for every other text.
    bool Find(const char* text, Range& range) const;
    // Whether the body is decoded in one piece, without white space: a small file's body.
    static bool IsSmall(const Range& range);
    // The first small body that stands after offset in the file (any, without after); false: none.
    bool NextSmall(bool after, std::uint64_t offset, Range& range) const;
    // A small body decoded into memory (from malloc); false when it cannot be read or is no
    // base64. Called from several threads at once.
    bool DecodeSmall(const Range& range, unsigned char*& bytes, std::size_t& size) const;
    // Decodes the body's base64 text into the file at path, as DecodeBase64ToFile does.
    bool ToFile(const Range& range, const std::wstring& path, MD5* digest = nullptr, DigestLane* lane = nullptr,
                std::uint64_t* ticket = nullptr, DecodeWorkers* workers = nullptr) const;

    // The element that a document element of the parsed document stands for: one kept aside is
    // parsed into scratch (each only once: its text goes then), any other is element itself.
    // Null when the text kept aside cannot be parsed.
    tinyxml2::XMLElement* Element(tinyxml2::XMLElement* element, tinyxml2::XMLDocument& scratch) const;
    // Numbers the elements of doc from 1 in document order with their "line_number", those of the
    // elements kept aside counted in their place, as SetLineNumbers numbers the whole document.
    // Returns the count.
    int Number(tinyxml2::XMLDocument& doc) const;
    // Puts every element kept aside back into doc: the whole document as the parser reads it.
    void PutBack(tinyxml2::XMLDocument& doc) const;
    // Every DocId and ModDocId that the file's document elements give: a document that one of
    // them names is that element's to take, never another's found by its name.
    const std::unordered_set<std::string>& NamedIds() const { return namedIds_; }
    // The branch texts of the file's replacements and withdrawals, in the file's order.
    const std::vector<ImportBranchName>& BranchNames() const { return branchNames_; }

private:
    friend bool LoadImportDocument(const std::wstring&, tinyxml2::XMLDocument&, ImportBodies&, std::string&);
    struct Aside {
        std::string text;   // the element's text, body markers in place of its bodies
        int elements = 0;   // the element and the elements below it
    };
    const Aside* AsideOf(const tinyxml2::XMLElement* element) const;

    int fd_ = -1;
    std::string marker_;   // the markers' common beginning, unique to this import
    std::vector<Range> ranges_;
    mutable std::vector<Aside> aside_;
    std::unordered_set<std::string> namedIds_;
    std::vector<ImportBranchName> branchNames_;
};

// Parses the XML file at path into doc. False with the parser's error text (or the system's,
// when the file cannot be read) in error.
bool LoadImportDocument(const std::wstring& path, tinyxml2::XMLDocument& doc, ImportBodies& bodies, std::string& error);

// Why a decoded file could not be written: the step that failed and the system's error.
struct FileWriteFailure {
    enum Step { kNone, kOpen, kDecode, kWrite, kClose } step = kNone;
    int error = 0;
};
// The trace line of the failure, as the decoding writes it (none for text that does not decode
// or a failed close).
void TraceFileWriteFailure(const FileWriteFailure& failure);
// Whether base64 text holds white space (which the decoding skips).
bool HasBase64Blank(const char* text, std::size_t length);

// Decodes base64 text of the given length, handed over piece by piece, into the file at path.
// The rules of Base64Decode hold for the text as a whole, but for white space between the
// characters, which is skipped (blanks: the text may hold some; without it the pieces are whole
// groups of 4 characters and are decoded side by side). digest: the decoded bytes are added to
// it; or, with lane and ticket, the decoded bytes are handed to the lane, which hashes them on its
// thread (ticket set, digest untouched). workers: the threads and buffers to decode with (else the
// file's own). A partly written file is removed.
bool DecodeBase64ToFile(std::uint64_t length, const Base64Source& text, const std::wstring& path, MD5* digest = nullptr,
                        bool blanks = false, DigestLane* lane = nullptr, std::uint64_t* ticket = nullptr,
                        DecodeWorkers* workers = nullptr);
