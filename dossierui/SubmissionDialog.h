#pragma once
// The submission dialog: the submissions of the project edited, or a new one added.
class QWidget;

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
