#pragma once
// Rules of what may be done to a document, by submission.
#include <tinyxml2.h>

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
bool CanDeleteDocument(const tinyxml2::XMLNode* node);
// An attached document that counts in the file count: a document with a code and an
// operation other than "delete", whatever the submission.
bool IsCountedDocument(const tinyxml2::XMLNode* node);
