#pragma once
// How an imported replacement or withdrawal finds the document it names, and whether the element
// comes late or again: read from the dossier and the element alone, each answer with its reason
// for the end report. What needs the file at the destination or the incoming bytes is decided
// where the file is placed.
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierTree.h"
#include "exchange/import/ImportElement.h"
#include "exchange/import/ImportIndex.h"

namespace importrun {

// The code of a document whose section is named by its title.
inline constexpr int kCodeByTitle = 99999;

inline constexpr const wchar_t* kNotWithdrawn = L" Отзыв не применён.";

// The submission a document's element belongs to.
int ElementSubmission(const tinyxml2::XMLElement* e);
// A section code as the end report writes it (01001).
std::wstring SectionCode(int code);
// The file name of a document, quoted after a blank, or nothing.
std::wstring Quoted(const tinyxml2::XMLElement* doc);
// The stored path of a document, or nothing.
std::string StoredPath(const tinyxml2::XMLElement* doc);

// What target finding decided for an element.
struct Target {
    enum class Kind {
        Found,     // the document to replace or withdraw: item
        None,      // no document: a replacement comes in as new (why: the sender meant another one),
                   // a withdrawal records itself in its section
        LeftOut,   // the element is left out: why
    };
    Kind kind = Kind::None;
    HTREEITEM item = nullptr;
    std::wstring why;
    int code = 0;   // the section code the end report's line names
};

class ImportTargets {
public:
    // claimed: DocIds that elements of the file name; a document holding one is not found by its name.
    ImportTargets(TreeViewOps* tree, ImportIndex& index, const std::unordered_set<std::string>* claimed = nullptr)
        : tree_(tree), index_(index), claimed_(claimed)
    {
    }

    // The element's section: by its code below parent (none: the whole dossier), or for 99999 by
    // the section title; code takes the section's code.
    HTREEITEM FindSection(HTREEITEM parent, int& code, const ElementValues& v);
    // The document a replacement of the given submission replaces, in its own branch and section.
    // onBranch: the code names the branch itself, which takes the document when no identifier
    // names one.
    Target Replaced(const ElementValues& v, int submission, HTREEITEM parent, int code, bool onBranch);
    // The document a withdrawal withdraws, by its DocId, then by its name.
    Target Withdrawn(const ElementValues& v, int submission, HTREEITEM parent, int code);
    // The element's document imported again into section (the same DocId, name, section and
    // submission): why it is left out, empty otherwise. except: the document the element replaces.
    // shared: another document has the element's DocId.
    std::wstring SameAgain(const ElementValues& v, int submission, const tinyxml2::XMLElement* section,
                           HTREEITEM except, bool& shared);
    // Whether the element comes after a later submission changed what it names: target (found by
    // id, or by its name when id is null) itself, a document that replaced it, or one that names
    // the element's own DocId as the document it replaced. Why, or empty when it is not late.
    std::wstring Late(const ElementValues& v, int submission, HTREEITEM parent, int code, HTREEITEM target,
                      const std::string* id);
    // This import replaced item's document: a later replacement of the same document in the file
    // follows it, as a chain would.
    void TookReplacement(HTREEITEM item) { replacedHere_.insert(item); }

private:
    // The documents that an identifier names: those in the element's section (code, below parent
    // when there is one), and the first one elsewhere.
    struct Located {
        std::vector<HTREEITEM> own;
        HTREEITEM elsewhere = nullptr;
    };
    Located Locate(HTREEITEM parent, const std::string& id, int code);
    // The document of the element's section that replaced the one with id ("ModDocId"), or none.
    HTREEITEM ReplacedBy(HTREEITEM parent, const std::string& id, int code);
    // Why the document found by id elsewhere is not the element's: another section, or another
    // substance's or solvent's branch (a name the sender changed).
    std::wstring ElsewhereReason(const ElementValues& v, HTREEITEM item, const std::string& id, int code);
    // A replacement whose document was replaced before this import.
    Target ReplacedBefore(const ElementValues& v, int submission, HTREEITEM parent, HTREEITEM replaced,
                          int sectionCode);
    // The replacement itself imported again: the document it made, as it made it.
    std::wstring SameReplacementAgain(const ElementValues& v, int submission, HTREEITEM parent, int sectionCode);
    Target WithdrawnById(const ElementValues& v, int submission, HTREEITEM parent, int sectionCode);
    Target WithdrawnByName(const ElementValues& v, int submission, HTREEITEM parent, int code);
    // Whether held is this element's document imported again: the same name, section and the
    // submission it came in with.
    bool SameDocumentAgain(const tinyxml2::XMLElement* held, const ElementValues& v,
                           const tinyxml2::XMLElement* section, int submission) const;

    TreeViewOps* tree_;
    ImportIndex& index_;
    const std::unordered_set<std::string>* claimed_;
    std::set<HTREEITEM> replacedHere_;
};

}   // namespace importrun
