#pragma once
// The dossier model: one XML document of "root", "modul", "Item" and "_Document"
// elements, its accessors, the element numbering and the document count.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "foundation/Helpers.h"   // SafeAtoi, the reading of every code and number attribute

extern tinyxml2::XMLDocument _ProjectXML;
extern int _NodeCount;   // elements counted by the last numbering; the progress range

// Element tags.
inline constexpr const char* kTagRoot = "root";
inline constexpr const char* kTagModul = "modul";
inline constexpr const char* kTagItem = "Item";
inline constexpr const char* kTagDocument = "_Document";

// Attribute names.
inline constexpr const char* kAttrName = "name";
inline constexpr const char* kAttrCode = "code";
inline constexpr const char* kAttrFilePath = "FilePath";
inline constexpr const char* kAttrFileName = "FileName";
inline constexpr const char* kAttrExtention = "extention";
inline constexpr const char* kAttrSubSequence = "SubSequence";
inline constexpr const char* kAttrSubSequenceInt = "SubSequenceInt";
inline constexpr const char* kAttrOperationAtt = "OperationAtt";
inline constexpr const char* kAttrFileInd = "FileInd";
inline constexpr const char* kAttrDocId = "DocId";
inline constexpr const char* kAttrCreationDate = "CreationDate";
inline constexpr const char* kAttrModDocId = "ModDocId";
inline constexpr const char* kAttrAPI = "API";
inline constexpr const char* kAttrSOLVENT = "SOLVENT";
inline constexpr const char* kAttrVerified = "verified";
inline constexpr const char* kAttrLineNumber = "line_number";
// "SEQOPR%03d" and "SEQNAME%03d" with a submission number.
std::string SeqOprName(int submission);
std::string SeqNameName(int submission);

// Operation codes of "OperationAtt": "new" 0, "append" 1, "delete" 2, "replace" 3, else 0.
enum DocOperation : int { OP_NEW = 0, OP_APPEND = 1, OP_DELETE = 2, OP_REPLACE = 3 };
int GetOperationCode(const char* operation);

// "OperationAtt" present with a value that is not "delete" (letter case ignored).
bool HasLiveOperation(const tinyxml2::XMLNode* node);
// An attached document that counts in the file count: a document with a code and an
// operation other than "delete", whatever the submission.
bool IsCountedDocument(const tinyxml2::XMLNode* node);

const char* getElemType(const tinyxml2::XMLNode* node);
// Whether node is an element with that tag.
bool IsTag(const tinyxml2::XMLNode* node, const char* tag);
const char* getDocPath(const tinyxml2::XMLNode* node);
std::vector<std::pair<std::string, tinyxml2::XMLElement*>> getListDocuments(tinyxml2::XMLNode* node);
int getItemCode(const tinyxml2::XMLNode* node);
const char* getAttributeValue(const tinyxml2::XMLNode* node, const char* name);
int getVerified(const tinyxml2::XMLNode* node);
const char* getNodeName(const tinyxml2::XMLNode* node);
int getLineNumber(const tinyxml2::XMLNode* node);

struct NodeFillState {
    bool isDocument = false;
    bool hasEmpty = false;
    bool hasDocuments = false;
};
NodeFillState getNodeFillState(const tinyxml2::XMLNode* node);
// Filter rule of _FilterItems for one fill state (shared by checkFilter and the tree).
bool PassesFilter(const NodeFillState& state, int filter);
bool checkFilter(const tinyxml2::XMLNode* node, bool& hidden);

int SetLineNumbers(tinyxml2::XMLDocument& doc);
int CountProjectFiles();
// The element after e in document order within top's subtree (null top: the whole model).
tinyxml2::XMLElement* NextDossierElement(tinyxml2::XMLElement* e, const tinyxml2::XMLNode* top = nullptr);
// The documents of node and its subtree that count in the file count (IsCountedDocument).
int CountFilesBelow(const tinyxml2::XMLNode* node);
