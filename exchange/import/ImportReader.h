#pragma once
// Reading the imported XML file. The base64 text of each embedded file is left in the file and
// decoded from there when its element is read, so that an import holds neither the file's text
// nor a decoded file in memory; the rest of the document is parsed as it stands. Each document
// element ("hccdo:RegistrationDossierDocDetails") is kept aside as its text and parsed on its own
// when the import comes to it, so that the parsed document does not grow with the dossier.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <tinyxml2.h>

class DecodeWorkers;
class DigestLane;
class MD5;

// The substance or solvent text of a replacement or withdrawal, with the identifiers of the
// document it names (ModDocId first) and its code: a branch renamed since is found by them.
struct ImportBranchName {
    bool solvent = false;
    std::string text;
    int code = 0;
    std::vector<std::string> ids;
    std::string docName;      // for the end report: which document says so
    std::string submission;   // its submission text, when the element has one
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
