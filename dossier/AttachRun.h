#pragma once
// The duplicate check of a run of adds (one multi-file add, one drop).
//
// An add refuses, or offers to replace, a document whose path the receiving node already
// holds. Walking the node's documents for each add makes a run of n adds into one section
// cost n times the section. While an AttachRun lives on a thread, each receiving node's paths
// are gathered into a hash set once, on its first add, and every add of the run extends the
// set: the check then costs the same whatever the section holds.
//
// The set is rebuilt by every run, so model changes between runs need no bookkeeping. During a
// run the model changes through AddDoc alone, which reports what it appends. The set answers
// only "no such path"; a hit walks the node as before, so the first match and every message
// stay exactly what the walk alone gives.
//
// A run also holds its thread's log texts, so that they go to the file in a few writes rather
// than one per line (in the same order; see LogTextsHeld).
#include <memory>

#include <tinyxml2.h>

#include "foundation/Log.h"

class AttachRun {
public:
    AttachRun();
    ~AttachRun();
    AttachRun(const AttachRun&) = delete;
    AttachRun& operator=(const AttachRun&) = delete;

    struct Sets;

private:
    LogTextsHeld held_;
    std::unique_ptr<Sets> sets_;
};

// The first document directly under node whose path equals path, compared as strcasecmp does
// (in the C locale: Latin letters without case); null when there is none.
tinyxml2::XMLElement* FindSameDocument(tinyxml2::XMLElement* node, const char* path);
// AddDoc appended a document with this path under node.
void NoteDocumentAppended(const tinyxml2::XMLElement* node, const char* path);
