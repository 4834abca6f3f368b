// The import's finding of the documents that replacements and withdrawals name.
#include "exchange/import/ImportTargets.h"

#include <cstring>

#include "dossier/DocumentOperations.h"
#include "dossier/DocumentPaths.h"
#include "dossier/DossierModel.h"
#include "dossier/SubstanceBranches.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"

using tinyxml2::XMLElement;

namespace importrun {

namespace {

// A document found by its name alone must stand in the element's section: the same name in
// another section is another document. A section named by its title has its code only once
// it is found.
int NameSearchCode(int code) { return code == kCodeByTitle ? -1 : code; }

// Gives the file name in guillemets and parentheses after a blank, for example « («a.pdf»)», or an
// empty string when the element is null or has no file-name attribute. ElsewhereReason appends it
// right after the DocId it names.
std::wstring FileNamed(const XMLElement* doc)
{
    const char* name = doc ? doc->Attribute(kAttrFileName) : nullptr;
    return name ? L" («" + QuoteForMessage(std::string_view(name)) + L"»)" : std::wstring();
}

// A substance's or solvent's name as a file writes it: name, comma, producer.
std::wstring RecordText(const TSubstantion& rec)
{
    // Name and Producer are fixed arrays, and their element counts are passed so the conversion
    // stops at the field's end.
    const std::wstring name = FieldToWide(rec.Name, std::size(rec.Name));
    const std::wstring producer = FieldToWide(rec.Producer, std::size(rec.Producer));
    // An empty producer drops the comma: name X with no producer gives «X», and with producer Y
    // gives «X,Y». The whole text is then quoted once.
    return QuoteForMessage(producer.empty() ? name : name + L"," + producer);
}

// The dossier gives the element's DocId to a document already: named with its file and
// submission, so that the user finds it.
std::wstring HeldDocIdReason(const std::string& docId, const XMLElement* held)
{
    // With no stored path the parenthesis is left out, and the reason names only the DocId.
    const std::string path = StoredPath(held);
    std::wstring where;
    if (!path.empty())
        where = L" (файл «" + QuoteForMessage(path) + L"», последовательность подачи " +
                StrFormatW(L"%04d", ElementSubmission(held)) + L")";
    return L"в досье уже есть документ с тем же DocId «" + QuoteForMessage(docId) + L"»" + where +
           L"; второй документ с этим DocId не добавляется.";
}

// An identifier that names no document in particular: the export writes "0" for a document
// without one.
bool NamesADocument(const std::string& id) { return !id.empty() && id != "0"; }

// Added to a reason when the replaced document was found only outside the element's section or
// branch.
constexpr const wchar_t* kAsNew = L" Тот документ не изменён, этот добавлен как новый с операцией replace.";
// Added to every "late" reason of a replacement, after Late's sentence.
constexpr const wchar_t* kNotReplaced = L" Замена не применена.";

// A left-out element carries no item. Its why is the whole line of the end report.
Target LeftOut(int code, std::wstring why) { return Target{Target::Kind::LeftOut, nullptr, std::move(why), code}; }

// Kind None with a reason: the replacement comes in as a new document, and why says which document
// it did not find.
Target AsNew(int code, std::wstring why) { return Target{Target::Kind::None, nullptr, std::move(why), code}; }

}   // namespace

// Gives the submission of the document, or of the incoming element, that the element came with.
int ElementSubmission(const XMLElement* e)
{
    const char* s = e ? e->Attribute(kAttrSubSequenceInt) : nullptr;
    // A null element or an absent or empty attribute counts as submission 0. Late therefore never
    // finds such a document later than a non-negative submission.
    return s && *s ? SafeAtoi(s) : 0;
}

// Zero-padded to five digits: 1001 gives 01001, and kCodeByTitle stays 99999.
std::wstring SectionCode(int code) { return StrFormatW(L"%05d", code); }

// The leading blank lets callers write "документ" + Quoted(doc) and get either a name or nothing
// after the word.
std::wstring Quoted(const XMLElement* doc)
{
    const char* name = doc ? doc->Attribute(kAttrFileName) : nullptr;
    return name ? L" «" + QuoteForMessage(std::string_view(name)) + L"»" : std::wstring();
}

// An absent path gives an empty string. HeldDocIdReason then omits the file and submission.
std::string StoredPath(const XMLElement* doc)
{
    const char* path = doc ? doc->Attribute(kAttrFilePath) : nullptr;
    return path ? path : "";
}

// Searches from parent, or from the tree's root when parent is null. The result is null when
// neither is available. Callers such as Replaced and Withdrawn use only the updated code and
// ignore the returned item.
HTREEITEM ImportTargets::FindSection(HTREEITEM parent, int& code, const ElementValues& v)
{
    const HTREEITEM start = parent ? parent : (tree_ ? tree_->GetRoot() : nullptr);
    // The index is tried by code first, even for 99999. The title is only a fallback.
    HTREEITEM item = index_.FindCode(start, code);
    // The title search runs only for title-named sections with a non-empty title.
    if (!item && code == kCodeByTitle && !v.sectionTitle.empty()) {
        item = TreeView_FindLabel(tree_, start, v.sectionTitle, true);
        if (item) {
            const int sectionCode = TreeView_GetCode(tree_, item);
            // A found section whose code is not positive leaves code at 99999, so later lookups
            // still search under 99999.
            if (sectionCode > 0)
                code = sectionCode;
        }
    }
    return item;
}

// Runs two checks in order. First, the target itself may carry a later submission. Second, the
// same section below parent may hold a later document whose ModDocId is id or the element's own
// DocId. The first later document met gives the reason.
std::wstring ImportTargets::Late(const ElementValues& v, int submission, HTREEITEM parent, int code, HTREEITEM target,
                                 const std::string* id)
{
    // A null target skips straight to the ModDocId check. Example: element submission 3 and target
    // submission 5 gives "изменён позже, в последовательности подачи 0005".
    if (const XMLElement* doc = target ? TreeView_GetNode(tree_, target) : nullptr;
        doc && ElementSubmission(doc) > submission) {
        // A target found by id is named by its DocId and its current file. A target found by name
        // is named by its file alone.
        if (id)
            return L"документ с DocId «" + QuoteForMessage(*id) + L"» изменён позже, в последовательности подачи " +
                   StrFormatW(L"%04d", ElementSubmission(doc)) +
                   (doc->Attribute(kAttrFileName) ? L" (сейчас это" + Quoted(doc) + L")" : std::wstring()) + L".";
        return L"документ" + Quoted(doc) + L" изменён позже, в последовательности подачи " +
               StrFormatW(L"%04d", ElementSubmission(doc)) + L".";
    }
    // A later document that replaced the target, or that names the element's own document as the
    // one it replaced: the element's change came after it.
    std::vector<const std::string*> named;
    if (id)
        named.push_back(id);
    // The element's DocId is checked too, but only once when it equals id.
    if (v.docId && (!id || *v.docId != *id))
        named.push_back(&*v.docId);
    for (const std::string* n : named) {
        // An empty id or "0" is skipped, since every document exported without an identifier would
        // match it.
        if (!NamesADocument(*n))
            continue;
        for (HTREEITEM item : index_.ModDocIdItems(n->c_str())) {
            const XMLElement* doc = TreeView_GetNode(tree_, item);
            // Only a replacement in the element's own section code and below parent counts as
            // having changed what the element names.
            if (doc && getItemCode(doc) == code && index_.IsBelow(item, parent) && ElementSubmission(doc) > submission)
                return L"документ с DocId «" + QuoteForMessage(*n) + L"» изменён позже, в последовательности подачи " +
                       StrFormatW(L"%04d", ElementSubmission(doc)) +
                       (doc->Attribute(kAttrFileName) ? L" (сейчас это" + Quoted(doc) + L")" : std::wstring()) + L".";
        }
    }
    // Empty means the element is not late.
    return {};
}

// Every document with the id in the element's section below parent goes to own, because more than
// one must be reported as ambiguous. Only the first other one is kept as elsewhere. Items without
// a node are skipped.
ImportTargets::Located ImportTargets::Locate(HTREEITEM parent, const std::string& id, int code)
{
    Located at;
    for (HTREEITEM item : index_.DocIdItems(id.c_str())) {
        const XMLElement* doc = TreeView_GetNode(tree_, item);
        if (!doc)
            continue;
        if (getItemCode(doc) == code && index_.IsBelow(item, parent))
            at.own.push_back(item);
        else if (!at.elsewhere)
            at.elsewhere = item;
    }
    return at;
}

// Returns the first document, in the index's order, whose ModDocId is id in the element's section
// below parent.
HTREEITEM ImportTargets::ReplacedBy(HTREEITEM parent, const std::string& id, int code)
{
    for (HTREEITEM item : index_.ModDocIdItems(id.c_str())) {
        const XMLElement* doc = TreeView_GetNode(tree_, item);
        if (doc && getItemCode(doc) == code && index_.IsBelow(item, parent))
            return item;
    }
    return nullptr;
}

// Picks the first fitting explanation: a different section code, then a substance branch, then a
// solvent branch, else a generic "other branch" sentence.
std::wstring ImportTargets::ElsewhereReason(const ElementValues& v, HTREEITEM item, const std::string& id, int code)
{
    const XMLElement* doc = TreeView_GetNode(tree_, item);
    const std::wstring which = L"документ с DocId «" + QuoteForMessage(id) + L"»" + FileNamed(doc);
    if (doc && getItemCode(doc) != code)
        return which + L" находится в другом разделе (код " + SectionCode(getItemCode(doc)) +
               L"), а в XML указан раздел с кодом " + SectionCode(code) + L".";
    // The same section of another branch: the sender's name of the substance or solvent is not
    // the one the branch holding the document has.
    for (const bool solvent : {false, true}) {
        // Substances are tried first with the element's api name, then solvents with its solvent
        // name.
        const std::optional<std::string>& named = solvent ? v.solvent : v.api;
        for (const SubstanceEntry& e : SubstanceList(solvent)) {
            // An entry counts when the element names a substance of that kind and the document
            // lies under either of the entry's two branch items. The first such entry supplies the
            // name in the message.
            if (!named || !((e.item2_3_S && index_.IsBelow(item, e.item2_3_S)) ||
                            (e.item3_2_S && index_.IsBelow(item, e.item3_2_S))))
                continue;
            return which +
                   (solvent
                        ? L" находится в ветви растворителя «" + RecordText(e.rec) + L"», в XML указан растворитель «" +
                              QuoteForMessage(*named) + L"»; возможно, отправитель переименовал растворитель."
                        : L" находится в ветви вещества «" + RecordText(e.rec) + L"», в XML указано вещество «" +
                              QuoteForMessage(*named) + L"»; возможно, отправитель переименовал вещество.");
        }
    }
    return which + L" находится в другой ветви досье (раздел с кодом " + SectionCode(code) + L").";
}

// Detects the same replacement imported again. A document with the element's DocId in the section
// below parent must already be a replace with the same file name, the same replaced DocId and the
// element's own submission.
std::wstring ImportTargets::SameReplacementAgain(const ElementValues& v, int submission, HTREEITEM parent,
                                                 int sectionCode)
{
    // Without a real DocId and a name there is nothing to compare, so no repeat is reported.
    if (!v.docId || !NamesADocument(*v.docId) || !v.docName)
        return {};
    for (HTREEITEM held : index_.DocIdItems(v.docId->c_str())) {
        const XMLElement* doc = TreeView_GetNode(tree_, held);
        if (!doc || getItemCode(doc) != sectionCode || !index_.IsBelow(held, parent))
            continue;
        // What the replacement made of it: its name, its operation, the document it replaced, in
        // the element's submission.
        const char* op = doc->Attribute(kAttrOperationAtt);
        const char* name = doc->Attribute(kAttrFileName);
        const char* modDocId = doc->Attribute(kAttrModDocId);
        // Absent ModDocIds on both sides count as the same. An element ModDocId requires an equal
        // one on the held document.
        const bool sameReplaced = v.modDocId ? modDocId && *v.modDocId == modDocId : !modDocId;
        if (op && std::strcmp(op, "replace") == 0 && name && SameName(*v.docName, name) && sameReplaced &&
            ElementSubmission(doc) == submission)
            return HeldDocIdReason(*v.docId, doc);
    }
    return {};
}

// Requires v.modDocId: Replaced calls it only inside its v.modDocId branch. Both documents stay,
// and only a later change leaves the element out.
Target ImportTargets::ReplacedBefore(const ElementValues& v, int submission, HTREEITEM parent, HTREEITEM replaced,
                                     int sectionCode)
{
    if (std::wstring late = Late(v, submission, parent, sectionCode, replaced, &*v.modDocId); !late.empty())
        return LeftOut(sectionCode, late + kNotReplaced);
    const XMLElement* doc = TreeView_GetNode(tree_, replaced);
    return AsNew(sectionCode, L"заменяемый документ с DocId «" + QuoteForMessage(*v.modDocId) +
                                  L"» уже заменён документом" + Quoted(doc) + L" (последовательность подачи " +
                                  StrFormatW(L"%04d", ElementSubmission(doc)) +
                                  L"). Оба оставлены: этот добавлен как новый с операцией replace.");
}

// Runs its steps in order: the repeat check, then the search by ModDocId and then by DocId, then
// documents this import already replaced, then the search by name, then the late check. A found
// target passes only if it is not withdrawn.
Target ImportTargets::Replaced(const ElementValues& v, int submission, HTREEITEM parent, int code, bool onBranch)
{
    // The replaced document by the identifier it had ("ModDocId"), then as the file says, in the
    // element's own branch and section only.
    int sectionCode = code;
    // Only the resolved code is used. The section item itself is not needed here.
    if (code == kCodeByTitle)
        FindSection(parent, sectionCode, v);
    // The repeat check comes first, so a file imported twice is left out rather than replacing its
    // own earlier copy.
    if (std::wstring again = SameReplacementAgain(v, submission, parent, sectionCode); !again.empty())
        return LeftOut(sectionCode, again);
    // named is the identifier the report quotes, ModDocId first. It is null only when the element
    // has neither identifier.
    const std::string* named = v.modDocId ? &*v.modDocId : v.docId ? &*v.docId : nullptr;
    std::vector<const std::string*> ids;
    if (v.modDocId)
        ids.push_back(&*v.modDocId);
    if (v.docId)
        ids.push_back(&*v.docId);
    HTREEITEM elsewhere = nullptr;
    HTREEITEM found = nullptr;
    const std::string* foundBy = nullptr;
    for (const std::string* id : ids) {
        const Located at = Locate(parent, *id, sectionCode);
        // Two or more candidates are ambiguous. Late then runs without a target, so only the
        // ModDocId check applies.
        if (at.own.size() > 1) {
            if (std::wstring late = Late(v, submission, parent, sectionCode, nullptr, nullptr); !late.empty())
                return LeftOut(sectionCode, late + kNotReplaced);
            return AsNew(sectionCode, L"в разделе с кодом " + SectionCode(sectionCode) + L" " +
                                          std::to_wstring(at.own.size()) + L" документа с DocId «" +
                                          QuoteForMessage(*id) + L"»: неясно, какой из них заменяется. " +
                                          (at.own.size() == 2 ? L"Оба" : L"Все") +
                                          L" оставлены, этот добавлен как новый с операцией replace.");
        }
        // Exactly one candidate ends the search, so the DocId is not tried once ModDocId found a
        // document.
        if (at.own.size() == 1) {
            found = at.own.front();
            foundBy = id;
            break;
        }
        if (id == named && at.elsewhere)
            elsewhere = at.elsewhere;
    }
    // Replaced already: by this import (the later replaces the earlier one's replacement, as a
    // chain would), or before it (both stay).
    if (!found && v.modDocId)
        if (const HTREEITEM replaced = ReplacedBy(parent, *v.modDocId, sectionCode)) {
            // A replacement made earlier in this same import is followed as a chain: the new
            // element replaces that replacement.
            if (!replacedHere_.count(replaced))
                return ReplacedBefore(v, submission, parent, replaced, sectionCode);
            found = replaced;
            foundBy = &*v.modDocId;
        }
    // Name search is skipped once an identifier points elsewhere, and on a branch element that has
    // no identifiers at all. Documents whose DocId is in claimed_ are not taken by name.
    if (!found && !elsewhere && !(onBranch && !v.docId && !v.modDocId) && v.docName) {
        // The original code is passed, so a title-named section searches with NameSearchCode's -1
        // rather than the resolved code.
        found = index_.FindFileName(parent, v.docName->c_str(), NameSearchCode(code), claimed_);
        // A null foundBy makes Late describe the target by its file name.
        foundBy = nullptr;
    }
    // Late also runs with nothing found, and then checks only later ModDocIds.
    if (std::wstring late = Late(v, submission, parent, sectionCode, found, foundBy); !late.empty())
        return LeftOut(sectionCode, late + kNotReplaced);
    if (found) {
        // A withdrawn document is not replaced, as the dossier's own commands never replace one.
        const XMLElement* doc = TreeView_GetNode(tree_, found);
        if (IsWithdrawnDocument(doc))
            return AsNew(sectionCode, L"заменяемый документ" + Quoted(doc) + L" отозван в последовательности подачи " +
                                          StrFormatW(L"%04d", ElementSubmission(doc)) +
                                          L"; отозванный документ не восстанавливается. Этот добавлен как новый с "
                                          L"операцией replace.");
        return Target{Target::Kind::Found, found, {}, sectionCode};
    }
    // elsewhere is set only when the id was named, so named is non-null here.
    if (elsewhere)
        return AsNew(sectionCode, ElsewhereReason(v, elsewhere, *named, sectionCode) + kAsNew);
    // Without any identifier the report quotes the element's file name instead.
    return AsNew(sectionCode, (named ? L"заменяемый документ с DocId «" + QuoteForMessage(*named) + L"»"
                                     : L"заменяемый документ «" + QuoteForMessage(v.docNameW) + L"»") +
                                  L" в досье не найден; этот добавлен как новый с операцией replace.");
}

// Requires v.docId, which Withdrawn checks. Unlike a replacement, every doubtful case leaves the
// withdrawal out instead of adding anything.
Target ImportTargets::WithdrawnById(const ElementValues& v, int submission, HTREEITEM parent, int sectionCode)
{
    // Only a document of the element's own branch and section is withdrawn, and only one that
    // the element's submission may still withdraw.
    const std::string& id = *v.docId;
    const Located at = Locate(parent, id, sectionCode);
    // Ambiguity withdraws nothing, so neither document is touched.
    if (at.own.size() > 1)
        return LeftOut(sectionCode, L"в разделе с кодом " + SectionCode(sectionCode) + L" " +
                                        std::to_wstring(at.own.size()) + L" документа с DocId «" + QuoteForMessage(id) +
                                        L"»: неясно, какой из них отзывается. Не отозван ни один.");
    const HTREEITEM target = at.own.size() == 1 ? at.own.front() : nullptr;
    if (std::wstring late = Late(v, submission, parent, sectionCode, target, &id); !late.empty())
        return LeftOut(sectionCode, late + kNotWithdrawn);
    if (target) {
        const XMLElement* doc = TreeView_GetNode(tree_, target);
        // Withdrawing an already withdrawn document is left out with its earlier submission.
        if (IsWithdrawnDocument(doc))
            return LeftOut(sectionCode, L"документ" + Quoted(doc) + L" уже отозван в последовательности подачи " +
                                            StrFormatW(L"%04d", ElementSubmission(doc)) + L". Ничего не изменено.");
        return Target{Target::Kind::Found, target, {}, sectionCode};
    }
    // A document already replaced cannot be withdrawn by its old DocId.
    if (const HTREEITEM replaced = ReplacedBy(parent, id, sectionCode)) {
        const XMLElement* doc = TreeView_GetNode(tree_, replaced);
        return LeftOut(sectionCode, L"документ с DocId «" + QuoteForMessage(id) + L"» уже заменён документом" +
                                        Quoted(doc) + L" (последовательность подачи " +
                                        StrFormatW(L"%04d", ElementSubmission(doc)) + L")." + kNotWithdrawn);
    }
    if (at.elsewhere)
        return LeftOut(sectionCode, ElsewhereReason(v, at.elsewhere, id, sectionCode) + kNotWithdrawn);
    // None with no reason makes Withdrawn try the file name next.
    return Target{Target::Kind::None, nullptr, {}, sectionCode};
}

// Uses the code as given, possibly 99999, through NameSearchCode. claimed_ keeps documents named
// by another element's DocId out of the candidates.
Target ImportTargets::WithdrawnByName(const ElementValues& v, int submission, HTREEITEM parent, int code)
{
    // A withdrawal names no substance: a name may fit documents of several branches. A document
    // whose DocId an element of the file names is that element's, not this one's.
    const std::vector<HTREEITEM> named =
        index_.FileNameItems(parent, v.docName->c_str(), NameSearchCode(code), claimed_);
    // Several documents with the name withdraw none of them.
    if (named.size() > 1)
        return LeftOut(code, L"имени «" + QuoteForMessage(*v.docName) + L"» в разделах с кодом " + SectionCode(code) +
                                 L" соответствуют " + std::to_wstring(named.size()) +
                                 L" документа: неясно, какой из них отзывается. Не отозван ни один.");
    // No document: per Target::Kind::None the withdrawal records itself in its section.
    if (named.empty())
        return Target{Target::Kind::None, nullptr, {}, code};
    if (std::wstring late = Late(v, submission, parent, code, named.front(), nullptr); !late.empty())
        return LeftOut(code, late + kNotWithdrawn);
    return Target{Target::Kind::Found, named.front(), {}, code};
}

Target ImportTargets::Withdrawn(const ElementValues& v, int submission, HTREEITEM parent, int code)
{
    // The DocId is tried first, and the section title is resolved only for this path. Any answer
    // other than None is final.
    if (v.docId) {
        int sectionCode = code;
        if (code == kCodeByTitle)
            FindSection(parent, sectionCode, v);
        if (Target t = WithdrawnById(v, submission, parent, sectionCode); t.kind != Target::Kind::None)
            return t;
    }
    // Reached when the id found nothing, or when the element has no DocId.
    if (v.docName)
        return WithdrawnByName(v, submission, parent, code);
    return Target{Target::Kind::None, nullptr, {}, code};
}

// held must be a direct child of section, and the element must have a name.
bool ImportTargets::SameDocumentAgain(const XMLElement* held, const ElementValues& v, const XMLElement* section,
                                      int submission) const
{
    if (!held || !section || held->Parent() != section || !v.docName)
        return false;
    const DocumentInSubmission at = DocumentAt(held, submission);
    // A document not listed in the element's submission, or one that ListedBefore reports for it,
    // is not taken as this element again.
    if (!at.listed || ListedBefore(held, submission))
        return false;
    // The name compared is the file's name in that submission, not necessarily the current one.
    const char* name = at.file ? at.file->Attribute(kAttrFileName) : nullptr;
    return name && SameName(*v.docName, name);
}

std::wstring ImportTargets::SameAgain(const ElementValues& v, int submission, const XMLElement* section,
                                      HTREEITEM except, bool& shared)
{
    // Identifiers made from the time repeat, so another document may share this one's: it comes
    // in all the same and is named at the end. Only the same document again is left out.
    if (!v.docId || !NamesADocument(*v.docId))
        return {};
    for (HTREEITEM held : index_.DocIdItems(v.docId->c_str())) {
        // The document the element replaces shares its DocId by design, so it is neither a repeat
        // nor a sharer.
        if (except && held == except)
            continue;
        const XMLElement* heldDoc = TreeView_GetNode(tree_, held);
        if (SameDocumentAgain(heldDoc, v, section, submission))
            return HeldDocIdReason(*v.docId, heldDoc);
        // shared is only ever set to true here, so the caller must start it false. Any other
        // holder, even one without a node, sets it.
        shared = true;
    }
    return {};
}

}   // namespace importrun
