#pragma once
// The icons of the dossier tree's elements and of the submissions, by the listing rules of the
// current submission.
#include <tinyxml2.h>

int GetDocumentIcon(const char* extention, int subSequence, const char* operation);
int GetElementIcon(const tinyxml2::XMLNode* node);   // -1: leave the icon as it is
// Icon of a submission in the submissions tree: 2 current and open, 3 current and
// closed or last and open, 4 otherwise (locked).
int GetSubmissionIcon(int number);
// "verified": absent gives the caller's icon, "1" the check mark, anything else the warning.
int VerifiedIcon(const tinyxml2::XMLElement* e, int absent);
