// The dossier model: the XML document of sections and documents, its lookups and attribute rules.
#include "dossier/DossierModel.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "dossier/ProjectState.h"
#include "foundation/Format.h"
#include "foundation/Log.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

// Parser defaults: entities processed, whitespace preserved.
XMLDocument _ProjectXML;
int _NodeCount = 0;

namespace {

// Next element after e in document order, staying inside the subtree of top
// (top itself excluded). Iterative, so a deeply nested model cannot exhaust the stack.
template <typename Node, typename Elem>
Elem* NextElementBelow(Elem* e, Node* top)
{
    // This is a pre-order walk: first child, else the next sibling of e or of its nearest ancestor
    // that has one. It is a template so that both const and non-const callers can use it.
    if (Elem* child = e->FirstChildElement())
        return child;
    // The climb starts at e itself and stops at top, so siblings of top and of its ancestors are
    // never returned.
    for (Node* n = e; n && n != top; n = n->Parent()) {
        if (Elem* sibling = n->NextSiblingElement())
            return sibling;
    }
    return nullptr;
}

}   // namespace

bool IsTag(const XMLNode* node, const char* tag)
{
    const XMLElement* e = node ? node->ToElement() : nullptr;
    return e && e->Name() && std::strcmp(e->Name(), tag) == 0;
}

std::string SeqOprName(int submission) { return StrFormat("SEQOPR%03d", submission); }
std::string SeqNameName(int submission) { return StrFormat("SEQNAME%03d", submission); }

int GetOperationCode(const char* operation)
{
    // Exact comparison: "Replace" is not an operation and counts as "new".
    if (!operation)
        return OP_NEW;
    const std::string_view op(operation);
    if (op == "append")
        return OP_APPEND;
    if (op == "delete")
        return OP_DELETE;
    if (op == "replace")
        return OP_REPLACE;
    return OP_NEW;
}

// A missing or empty operation is not live. "delete" is compared here without case, so "Delete"
// also counts as withdrawn.
bool HasLiveOperation(const XMLNode* node)
{
    const char* op = getAttributeValue(node, kAttrOperationAtt);
    if (!op || !*op)
        return false;
    return strcasecmp(op, "delete") != 0;
}

// A missing "Code" reads as -1, so a document without one is never counted.
bool IsCountedDocument(const XMLNode* node)
{
    return IsTag(node, kTagDocument) && getItemCode(node) >= 1 && HasLiveOperation(node);
}

const char* getElemType(const XMLNode* node)
{
    const XMLElement* e = node ? node->ToElement() : nullptr;
    return e ? e->Name() : nullptr;
}

const char* getDocPath(const XMLNode* node)
{
    TraceText("getDocPath>>>\n");
    const XMLElement* e = node ? node->ToElement() : nullptr;
    if (!e) {
        TraceText("getDocPath elem is NULL!\n");
        return nullptr;
    }
    if (!IsTag(e, kTagDocument)) {
        TraceText("getDocPath element is not document\n");
        return nullptr;
    }
    // Every attribute that tinyxml2 holds has a value, so NULL here means no "FilePath".
    return e->Attribute(kAttrFilePath);
}

// Only direct children are listed, in document order. Documents without "FilePath" are left out,
// and each path is copied into the pair.
std::vector<std::pair<std::string, XMLElement*>> getListDocuments(XMLNode* node)
{
    std::vector<std::pair<std::string, XMLElement*>> list;
    if (!node) {
        TraceText("getListDocuments, node is NULL!\n");
        return list;
    }
    XMLElement* e = node->ToElement();
    if (!e) {
        TraceText("getListDocuments cannot get element!\n");
        return list;
    }
    XMLElement* child = e->FirstChildElement();
    if (!child) {
        TraceText("getListDocuments has not children\n");
        return list;
    }
    for (; child; child = child->NextSiblingElement()) {
        if (!IsTag(child, kTagDocument))
            continue;
        if (const char* path = child->Attribute(kAttrFilePath))
            list.emplace_back(path, child);
    }
    return list;
}

// A missing element or attribute gives -1, which callers such as IsCountedDocument treat as below
// every valid code.
int getItemCode(const XMLNode* node)
{
    const XMLElement* e = node ? node->ToElement() : nullptr;
    const char* code = e ? e->Attribute(kAttrCode) : nullptr;
    return code ? SafeAtoi(code) : -1;
}

const char* getAttributeValue(const XMLNode* node, const char* name)
{
    const XMLElement* e = node ? node->ToElement() : nullptr;
    if (!e || !name)
        return nullptr;
    return e->Attribute(name);
}

int getVerified(const XMLNode* node)
{
    const char* value = getAttributeValue(node, kAttrVerified);
    return value ? SafeAtoi(value) : -1;
}

const char* getNodeName(const XMLNode* node)
{
    const XMLElement* e = node ? node->ToElement() : nullptr;
    if (!e) {
        TraceText("getNodeName elem is NULL!\n");
        return nullptr;
    }
    return e->Attribute(kAttrName);
}

// The stored attribute, written by SetLineNumbers, takes precedence over the parser's line. A null
// node gives 0.
int getLineNumber(const XMLNode* node)
{
    if (!node)
        return 0;
    if (const char* value = getAttributeValue(node, kAttrLineNumber))
        return SafeAtoi(value);
    return node->GetLineNum();
}

// For a leaf, a document sets both isDocument and hasDocuments, and any other element sets
// hasEmpty. A non-element leaf, such as an empty XML document, leaves every flag false.
NodeFillState getNodeFillState(const XMLNode* node)
{
    NodeFillState state;
    if (!node)
        return state;
    const XMLElement* first = node->FirstChildElement();
    if (!first) {
        const XMLElement* e = node->ToElement();
        if (!e)
            return state;
        if (IsTag(e, kTagDocument)) {
            state.isDocument = true;
            state.hasDocuments = true;
        } else {
            state.hasEmpty = true;
        }
        return state;
    }
    // A branch: a document anywhere below gives hasDocuments; an element below
    // without child elements that is not a document gives hasEmpty.
    for (const XMLElement* e = first; e; e = NextElementBelow<const XMLNode>(e, node)) {
        if (IsTag(e, kTagDocument))
            state.hasDocuments = true;
        else if (!e->FirstChildElement())
            state.hasEmpty = true;
        // Once both flags are set nothing further can change, so the rest of the subtree is
        // skipped.
        if (state.hasDocuments && state.hasEmpty)
            break;
    }
    return state;
}

// Filter 1 keeps branches with an empty element below them, but never a document row; filter 2
// keeps anything with a document. For example, a section holding one document and one empty
// subsection passes both.
bool PassesFilter(const NodeFillState& state, int filter)
{
    switch (filter) {
    case 1: return state.hasEmpty && !state.isDocument;
    case 2: return state.hasDocuments;
    default: return true;
    }
}

// hidden is only ever set, never cleared, so the caller must start it false. Filters other than 1
// and 2 skip the subtree walk entirely.
bool checkFilter(const XMLNode* node, bool& hidden)
{
    const int filter = _FilterItems;
    if (filter != 1 && filter != 2)
        return true;
    if (PassesFilter(getNodeFillState(node), filter))
        return true;
    hidden = true;
    return false;
}

// Every element, the root included, is numbered from 1 in document order. A background break stops
// the walk and returns the count so far, so later elements keep whatever numbers they had before.
int SetLineNumbers(XMLDocument& doc)
{
    int count = 0;
    for (XMLElement* e = doc.FirstChildElement(); e; e = NextElementBelow<XMLNode>(e, &doc)) {
        if (_break_background_thread)
            break;
        e->SetAttribute(kAttrLineNumber, ++count);
    }
    return count;
}

// This is the same walk as NextElementBelow, but it accepts a null e. With a null top, the climb
// runs to the document node, so the walk covers the rest of the whole document.
XMLElement* NextDossierElement(XMLElement* e, const XMLNode* top)
{
    if (!e)
        return nullptr;
    if (XMLElement* child = e->FirstChildElement())
        return child;
    for (XMLNode* n = e; n && n != top; n = n->Parent())
        if (XMLElement* sibling = n->NextSiblingElement())
            return sibling;
    return nullptr;
}

int CountProjectFiles() { return CountFilesBelow(&_ProjectXML); }

int CountFilesBelow(const XMLNode* node)
{
    int count = 0;
    if (!node)
        return count;
    // The walk below excludes node itself, so a document passed directly is counted here.
    if (const XMLElement* own = node->ToElement(); own && IsCountedDocument(own))
        ++count;
    for (const XMLElement* e = node->FirstChildElement(); e; e = NextElementBelow<const XMLNode>(e, node)) {
        // A background break returns a partial count.
        if (_break_background_thread)
            break;
        if (IsCountedDocument(e))
            ++count;
    }
    return count;
}
