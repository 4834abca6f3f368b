#pragma once
// Submissions: the texts that name a submission's type, status and country, the
// submissions tree of the left pane and the submission dialog.
#include <string>

#include "dossier/ProjectState.h"

class QWidget;
class TreeViewOps;

// The submissions tree of the running program (null: no window, the tree operations do nothing).
extern TreeViewOps* LeftTreeView;

// The project file holds at most this many submissions; no more are ever made.
inline constexpr int kMaxSubmissionCount = 100;

// Texts of a submission's type, status and country (index = the record's value).
// Submission 0 is always the application for a new product; a type outside the
// table reads as unknown.
std::wstring SubmissionTypeText(int number, int type);
const wchar_t* SubmissionStatusText(int status);     // null outside the table
const wchar_t* SubmissionCountryText(int country);   // null outside the table

// Rebuilds the submissions tree from _Submissions (items keep the submission's number).
void RebuildSubmissionTree();

// Control ids of the submission dialog (object names of its controls).
enum SubmissionDialogControl : int {
    IDD_SUBMISSION = 151,
    IDC_SUB_SUBMITTED_PICK = 1001,
    IDC_SUB_DECISION_PICK = 1002,
    IDC_SUB_SUBMITTED_CLEAR = 1003,
    IDC_SUB_DECISION_CLEAR = 1004,
    IDC_SUB_COUNTRY = 1008,
    IDC_SUB_CASE_NUMBER = 1019,
    IDC_SUB_TYPE = 1021,
    IDC_SUB_STATUS = 1022,
    IDC_SUB_SUBMITTED = 1024,
    IDC_SUB_DESCRIPTION = 1025,
    IDC_SUB_DECISION_NUMBER = 1026,
    IDC_SUB_DECISION = 1027,
    IDC_SUB_NUMBER = 1030,
};

// Runs the submission dialog: edits the existing submissions, or (newSubmission) adds one.
// True after OK, which marks the project modified; a new submission then becomes current,
// the submissions tree is rebuilt and the dossier tree is rebuilt for it in the background.
// Cancel, or a dialog that cannot be created, puts the list back as it was. A new
// submission beyond kMaxSubmissionCount is refused with a message.
bool EditSubmission(QWidget* owner, bool newSubmission);

// Each clear button is enabled exactly when its date field holds text.
void UpdateSubmissionDateButtons(QWidget* dialog);
