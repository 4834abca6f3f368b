// The icons of the dossier tree's elements and of the submissions.
#include "dossier/DocumentIcons.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dossier/DocumentOperations.h"
#include "dossier/DocumentPaths.h"
#include "dossier/DossierModel.h"
#include "dossier/ProjectState.h"
#include "dossier/TreeView.h"
#include "foundation/Helpers.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

// "verified": absent gives the caller's icon, "1" the check mark, anything else the warning.
int VerifiedIcon(const XMLElement* e, int absent)
{
    // An absent attribute returns absent unchanged, so GetElementIcon's -1 leaves a section's icon
    // as it is; only the exact text "1" counts as verified.
    const char* v = e->Attribute(kAttrVerified);
    if (!v)
        return absent;
    return std::strcmp(v, "1") == 0 ? IMG_VERIFIED : IMG_NOT_VERIFIED;
}

int GetDocumentIcon(const char* extention, int subSequence, const char* operation)
{
    // Indexed by operation code k; the locked and signed icons are instead reached as their first
    // icon plus k.
    static constexpr int kPdfPlain[4] = {IMG_PDF, IMG_PDF_APPEND, IMG_PDF_DELETE, IMG_PDF_REPLACE};
    static constexpr int kWordPlain[4] = {IMG_WORD, IMG_WORD_APPEND, IMG_WORD_DELETE, IMG_WORD_REPLACE};

    const int last = LastSubmission();
    // A document is locked when it belongs to, or is viewed from, a submission other than the
    // last, or when the last is closed: with last 3 and document submission 2, m = 2, so it is
    // locked.
    const int m = std::min(subSequence, _curSubSequenceInt);
    const bool locked = m != last || IsSubmissionClosed(last);

    const int k = GetOperationCode(operation);   // 0..3

    // Any dot marks a signed file, and the kind is read from the text before the last dot: "a.b"
    // is a signed "a".
    std::string ext = extention ? extention : "";
    bool isSigned = false;
    if (const auto dot = ext.rfind('.'); dot != std::string::npos) {
        isSigned = true;
        ext.resize(dot);
    }
    switch (DocumentKindOf(ext)) {
    case DocumentKind::Pdf: return locked ? IMG_PDF_LOCKED + k : isSigned ? IMG_PDF_SIGNED + k : kPdfPlain[k];
    case DocumentKind::Word: return locked ? IMG_WORD_LOCKED + k : isSigned ? IMG_WORD_SIGNED + k : kWordPlain[k];
    case DocumentKind::None: break;
    }
    return IMG_BLANK_PAGE;
}

int GetElementIcon(const XMLNode* node)
{
    const XMLElement* e = node ? node->ToElement() : nullptr;
    if (!e)
        return -1;
    if (IsTag(e, kTagDocument)) {
        // The icon a rebuild gives: a refresh never shows a later operation in an earlier view.
        const DocumentInSubmission shown = DocumentAt(e, _curSubSequenceInt);
        const char* ext = shown.file->Attribute(kAttrExtention);
        const char* subSeq = e->Attribute(kAttrSubSequenceInt);
        const char* op = shown.operation;
        if (!shown.listed || !ext || !subSeq || !op)
            return -1;
        // Unreadable or negative submission text leaves the icon unchanged.
        const int s = SafeAtoi(subSeq);
        if (s < 0)
            return -1;
        const int icon = GetDocumentIcon(ext, s, op);
        return icon == IMG_BLANK_PAGE ? -1 : icon;
    }
    return VerifiedIcon(e, -1);
}

int GetSubmissionIcon(int number)
{
    // Icon 2 appears only for the current, open submission.
    if (number == _curSubSequenceInt)
        return IsSubmissionClosed(number) ? 3 : 2;
    if (number == LastSubmission())
        return IsSubmissionClosed(number) ? 4 : 3;
    return 4;
}
