#pragma once
// The dossier-tree searches of one import, answered as the tree searches answer them but
// without walking the tree for every document: a search below the root passes every document
// added before, so walking for each would make an import cost the square of its size.
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierTree.h"

class ImportIndex {
public:
    explicit ImportIndex(TreeViewOps* tree) : tree_(tree) {}

    // TreeView_FindCode and TreeView_FindFileName of the same arguments.
    HTREEITEM FindCode(HTREEITEM start, int code);
    // Every document (withdrawn copies apart) that has this DocId, in no particular order: a walk
    // to order them would cost the tree's size for each.
    std::vector<HTREEITEM> DocIdItems(const char* docId);
    // A name is found in either Unicode form (NameKey). The name search keeps only documents whose section has the code
    // (none below 0): a name says nothing of where a document stands, and two sections may hold the same name. A
    // withdrawn document is never found by its name: nothing replaces or withdraws it again,
    // and a document of the same name sent beside its withdrawal is another one. Nor is a
    // document whose DocId is claimed (named by an element of the file being imported).
    HTREEITEM FindFileName(HTREEITEM start, const char* fileName, int code,
                           const std::unordered_set<std::string>* claimed = nullptr);
    // Every document the name search would find, in the tree's order.
    std::vector<HTREEITEM> FileNameItems(HTREEITEM start, const char* fileName, int code,
                                         const std::unordered_set<std::string>* claimed = nullptr);
    // Every document (withdrawn copies apart) whose "ModDocId" is this: the ones that replaced it.
    std::vector<HTREEITEM> ModDocIdItems(const char* modDocId);

    // Whether a document named fileName whose file is rel (separators "/" or "\\" alike) is
    // another document than the one with docId (null: none): another DocId, or one of the two
    // without any; or a withdrawn copy, whose file an earlier submission keeps.
    bool AnotherDocumentLists(const char* fileName, const std::string& rel, const char* docId);
    // Whether any document or withdrawn copy named fileName has the file rel.
    bool AnyDocumentLists(const char* fileName, const std::string& rel);

    // An add below parent (bound to section) ended; added: the document it appended at the end of
    // the section, null when it changed the section otherwise.
    void DocumentAdded(HTREEITEM parent, tinyxml2::XMLElement* section, int code, const tinyxml2::XMLElement* added);
    // A document took another identifier or name (a replacement): found by the new ones too.
    void DocumentChanged(HTREEITEM item, const tinyxml2::XMLElement* document);
    // Items were inserted elsewhere (branches of a new substance): every answer is found again.
    void TreeChanged();

    // Whether item stands below start (none: the whole tree).
    bool IsBelow(HTREEITEM item, HTREEITEM start) const;

private:
    using Items = std::unordered_map<std::string, std::vector<HTREEITEM>>;
    HTREEITEM FindDocument(Items& index, const char* attribute, HTREEITEM start, const char* value, bool byName = false,
                           int code = -1, const std::unordered_set<std::string>* claimed = nullptr);
    std::vector<HTREEITEM> FindDocuments(Items& index, const char* attribute, HTREEITEM start, const char* value,
                                         bool byName, int code, const std::unordered_set<std::string>* claimed);
    // The items of index under value whose element still has it.
    std::vector<HTREEITEM> Holding(Items& index, const char* attribute, const char* value);
    void Build();
    // The items among found in the tree's order below start (none: the whole tree).
    std::vector<HTREEITEM> InTreeOrder(const std::vector<HTREEITEM>& found, HTREEITEM start);
    void Take(HTREEITEM item, const tinyxml2::XMLElement* element);
    // A name's key in the name indexes (NameKey), valid until the next call.
    const std::string& NameKeyOf(const char* name);

    // The first item of every code below one start, found by one walk; a code whose answer an
    // add may have changed is found again by a walk of its own.
    struct Codes {
        std::unordered_map<int, HTREEITEM> first;
        std::set<int> stale;
    };
    Codes& CodesBelow(HTREEITEM start);

    TreeViewOps* tree_;
    std::map<HTREEITEM, Codes> codes_;
    bool built_ = false;
    Items docIds_;
    Items modDocIds_;
    // By name key: a name in either Unicode form is one name.
    Items fileNames_;
    Items copyNames_;                                            // withdrawn copies, by the name of the file they keep
    std::map<std::string, std::string, std::less<>> nameKeys_;   // of the names that are not ASCII
    std::string ascii_;
};
