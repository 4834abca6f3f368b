#pragma once
// Submissions: record defaults, the texts that name a submission's type, status and
// country, the submissions tree of the left pane and the submission dialog.
#include <string>

#include "dossier/ProjectState.h"

class QWidget;
class TreeViewOps;

// The submissions tree of the running program (null: no window, the tree operations do nothing).
extern TreeViewOps* LeftTreeView;

// Texts of a submission's type, status and country (index = the record's value).
// Submission 0 is always the application for a new product; a type outside the
// table reads as unknown.
std::wstring SubmissionTypeText(int number, int type);
const wchar_t* SubmissionStatusText(int status);     // null outside the table
const wchar_t* SubmissionCountryText(int country);   // null outside the table

// Rebuilds the submissions tree from _Submissions (items keep the submission's number).
void RebuildSubmissionTree();

// Runs the submission dialog: edits the existing submissions or adds a new one.
// True after OK; a dialog that cannot be created counts as Cancel.
bool EditSubmission(QWidget* owner, bool newSubmission);
