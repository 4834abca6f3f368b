#include "dossier/DocumentOperations.h"

#include <cstring>
#include <strings.h>

#include "dossier/DossierModel.h"
#include "dossier/ProjectState.h"
#include "foundation/Log.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

bool CurrentClosed() { return IsSubmissionClosed(_curSubSequenceInt); }

// The submission an element belongs to; the current one when the element has none.
int ElementSubmission(const XMLNode* node)
{
    const char* value = getAttributeValue(node, kAttrSubSequenceInt);
    if (!value || !*value)
        return _curSubSequenceInt;
    const int s = SafeAtoi(value);
    return s == -1 ? _curSubSequenceInt : s;
}

// "OperationAtt" present with a value that is not "delete" (letter case ignored).
bool HasLiveOperation(const XMLNode* node)
{
    const char* op = getAttributeValue(node, kAttrOperationAtt);
    if (!op || !*op)
        return false;
    return strcasecmp(op, "delete") != 0;
}

}  // namespace

int LastSubmission()
{
    return _Submissions.empty() ? 0 : static_cast<int>(_Submissions.size()) - 1;
}

bool IsSubmissionClosed(int number)
{
    if (number < 0 || static_cast<std::size_t>(number) >= _Submissions.size())
        return false;
    return _Submissions[static_cast<std::size_t>(number)].Closed != 0;
}

DocSubmissionState GetDocSubmissionState(const XMLNode* node)
{
    const int current = _curSubSequenceInt;
    const int last = LastSubmission();
    const bool closed = CurrentClosed();

    DocSubmissionState state;
    state.followUp = current > 0 && current == last && !closed;
    state.locked = ElementSubmission(node) < last || closed;
    return state;
}

bool CanDeleteDocument(const XMLNode* node)
{
    if (!node)
        return false;
    const int code = getItemCode(node);
    TraceFormat("ITEM CODE=%d\n", code);
    if (code < 1 || !IsTag(node, kTagDocument))
        return false;
    // Locked documents stay; in a follow-up they are withdrawn or replaced, not removed.
    const DocSubmissionState state = GetDocSubmissionState(node);
    if (state.locked || state.followUp)
        return false;
    return HasLiveOperation(node);
}

bool IsCountedDocument(const XMLNode* node)
{
    return IsTag(node, kTagDocument) && getItemCode(node) >= 1 && HasLiveOperation(node);
}
