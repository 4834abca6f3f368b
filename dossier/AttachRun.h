#pragma once
// The duplicate check of an add, and the run of adds (one multi-file add, one drop, one import).
//
// An add refuses, or offers to replace, a document whose path the receiving node already
// holds. Walking the node's documents for each add makes n adds into one section cost n times
// the section, and a command of a few files into each of many sections in turn cost the
// sections' every document. A section's paths are therefore gathered into a hash set on its
// first check, or as the tree's rebuild walks it, and kept from then on: each add extends the
// set, and a document whose path changes in place is reported by the code that changes it.
// A set that the model left behind is never found again: loading, a new project or a removed
// branch make new elements, which carry no set. The set answers only "no such path"; a hit
// walks the node as before, so the first match and every message stay exactly what the walk
// alone gives, and a path that went (a removed document) costs a walk, never a wrong answer.
//
// A run holds its thread's log texts, so that they go to the file in a few writes rather than
// one per line (in the same order; see LogTextsHeld).
#include <tinyxml2.h>

#include "foundation/Log.h"

class AttachRun {
public:
    AttachRun();
    ~AttachRun();
    AttachRun(const AttachRun&) = delete;
    AttachRun& operator=(const AttachRun&) = delete;

private:
    LogTextsHeld held_;
};

// The first document directly under node whose path is path as the duplicate rule compares them
// (one name in another Unicode form, Latin letters without case: SameNameIgnoringLatinCase); null
// when there is none.
tinyxml2::XMLElement* FindSameDocument(tinyxml2::XMLElement* node, const char* path);
// Gathers node's paths now when it is a section with children and has none yet: the tree's
// rebuild calls it where it walks each section's documents anyway, so that an add's first check
// of the section finds them ready rather than walking the section once more.
void GatherSectionPaths(tinyxml2::XMLElement* node);
// AddDoc appended a document with this path under node.
void NoteDocumentAppended(const tinyxml2::XMLElement* node, const char* path);
// The document's path was changed in place (a replacement, its undoing, an import).
void NoteDocumentPathChanged(const tinyxml2::XMLElement* document);
// The model goes as a whole: the sets of its sections are let go.
void ForgetSectionPaths();
