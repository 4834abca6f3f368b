#pragma once
// Rules of what may be done to a document, by submission.
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dossier/TreeView.h"

struct DocSubmissionState {
    bool followUp = false;   // current submission above 0, the last one and open
    bool locked = false;     // element's submission below the last one, or current closed
};

// The last submission's number; a project without submission records counts as the single
// open submission 0, for the document rules and the tree's icons alike.
int LastSubmission();
// Whether a submission is closed; a number without a record counts as open.
bool IsSubmissionClosed(int number);

DocSubmissionState GetDocSubmissionState(const tinyxml2::XMLNode* node);
// A document withdrawn by its own operation ("delete", exactly as the operation codes read it):
// it is never replaced, by a command, a join or an import, nor found again by its name.
bool IsWithdrawnDocument(const tinyxml2::XMLElement* document);
bool CanDeleteDocument(const tinyxml2::XMLNode* node);

// A document as a submission lists it. Each submission keeps what it listed: the operation is
// the one recorded for the highest submission at or below it ("SEQOPR%03d", or the document's own
// "OperationAtt" for its "SubSequenceInt"), and the file is that of the withdrawn copy made by the
// first replacement after it, or the document's own when there was none.
struct DocumentInSubmission {
    bool listed = false;                          // the document existed in that submission
    const char* operation = nullptr;              // null when none is recorded
    const tinyxml2::XMLElement* file = nullptr;   // holds "FilePath", "FileName" and "extention"
};
DocumentInSubmission DocumentAt(const tinyxml2::XMLElement* document, int submission);
// Whether a submission before this one listed the document.
bool ListedBefore(const tinyxml2::XMLElement* document, int submission);
// Whether a submission that may no longer change listed the document: one before the last, or the
// last one when it is closed. Such a document is a record that stays.
bool IsSubmissionRecord(const tinyxml2::XMLElement* document);
// The stored path of the file that a document's row names in the current submission's view
// (null for anything but a document).
const char* ShownDocumentPath(const tinyxml2::XMLNode* node);

// Gives the document a new operation, keeping the one it had in its previous submission
// ("SEQOPR%03d"), and moves it to the current submission. search: the document's item is
// looked for below item; label: the item's new text (null keeps it).
void SetDocOperation(TreeViewOps* tree, HTREEITEM item, tinyxml2::XMLNode* node, const char* operation, bool search,
                     const wchar_t* label);
// Replaces the document's file by another file inside the project folder. A file that an earlier
// submission listed is kept in a withdrawn copy, made once per submission.
bool ReplaceDocument(TreeViewOps* tree, HTREEITEM item, tinyxml2::XMLNode* node, const wchar_t* docPath);
// The replacement of a join that met the document's own file (path equal but for letter case):
// the document keeps its stored path and becomes "replace"; item is the section's item; the file
// question is not asked.
bool ReplaceByJoin(TreeViewOps* tree, HTREEITEM sectionItem, tinyxml2::XMLElement* document, const std::wstring& path);
// Replaces the document's file within the submission that added it, where no earlier submission's
// record is to be kept: the document names the file rel (path: the same file, whose raster is
// asked for) and becomes "replace", its item (item, not searched) labelled anew. The former file
// stays on the disk. False, with the log line, when rel has no type.
bool ReplaceWithinSubmission(TreeViewOps* tree, HTREEITEM item, tinyxml2::XMLElement* document, const std::string& rel,
                             const std::wstring& path);
// Undoes a replacement of the current submission: the former file comes back from the withdrawn
// copy made in this submission, and the copy leaves the model with its item.
bool DeleteReplaced(TreeViewOps* tree, tinyxml2::XMLNode* node, HTREEITEM item);
// Removes a document and its item; answer IDYES / IDNO, anything else asks whether its file goes
// too. collected: the item is put there (bound to nothing) for the caller to delete later.
void DeleteDocument(TreeViewOps* tree, tinyxml2::XMLNode* node, HTREEITEM item, int answer,
                    std::vector<HTREEITEM>* collected = nullptr);
// A section that has lost its last document item shows the empty-section icon again.
void checkAndChangeParentIcon(TreeViewOps* tree, HTREEITEM parentItem);
// Removes a document's file from the disk, unless another element of the dossier still refers to
// it (except alone does not count: its withdrawn copies do). A missing file is no error.
void RemoveDocumentFile(const char* filePath, const tinyxml2::XMLNode* except);
