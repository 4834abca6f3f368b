#pragma once
// Where a document's file lies in the project folder, and how stored paths compare: the one
// rule that attaching, replacing, removing and importing documents follow.
#include <string>
#include <string_view>

// The path that a document stores for the file at path: the text after folder (compared with
// letter case, as the file system names files) without the "/" that follows it, when what is
// left is a safe relative path (foundation/ProjectPaths.h). Empty when the file does not lie
// inside folder: another folder, one whose name merely begins like folder's, the folder
// itself, or a rest that climbs out of it. folder may end in "/" or not.
std::wstring ProjectRelativePath(const std::wstring& folder, const std::wstring& path);

// Whether a stored path names the file rel: the same text, "\\" read as "/" on both sides.
bool SameStoredPath(const char* stored, std::string_view rel);

// The file name of a stored relative path: the part after its last "/" or "\\".
std::string StoredFileName(const std::string& rel);
