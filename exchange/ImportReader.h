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
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "foundation/Md5.h"

// Digests of decoded files taken on threads of their own, several files at once, so that the
// file after is decoded and placed meanwhile. Memory stays bounded: lanes far behind take no
// more, and the caller hashes for itself.
class DigestLane {
public:
    DigestLane();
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
    Md5Workers workers_;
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
                std::uint64_t* ticket = nullptr) const;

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

// The characters from at on, count of them: in memory, or read into storage (which lives until the
// piece is decoded); null when they cannot be had. Called from several threads at once.
using Base64Source = std::function<const char*(std::uint64_t at, std::size_t count, std::string& storage)>;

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
// it; or, with lane and ticket, the bytes of a file decoded in one piece are handed to the lane,
// which hashes them on its thread (ticket set, digest untouched). A partly written file is removed.
bool DecodeBase64ToFile(std::uint64_t length, const Base64Source& text, const std::wstring& path, MD5* digest = nullptr,
                        bool blanks = false, DigestLane* lane = nullptr, std::uint64_t* ticket = nullptr);
