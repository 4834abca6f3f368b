#pragma once
// Where a document's file lies in the project folder, how stored paths compare, and the types
// of file a document may be: the one rule that attaching, replacing, removing, importing and
// showing documents follow.
#include <string>
#include <string_view>

// The path that a document stores for the file at path: the text after folder (compared with
// letter case, as the file system names files) without the "/" that follows it, when what is
// left is a safe relative path (foundation/ProjectPaths.h). Empty when the file does not lie
// inside folder: another folder, one whose name merely begins like folder's, the folder
// itself, or a rest that climbs out of it. folder may end in "/" or not.
std::wstring ProjectRelativePath(const std::wstring& folder, const std::wstring& path);

// Whether a stored path names the file rel: the same text, "\\" read as "/" on both sides.
// Bytes count: it asks which file on the disk a document refers to.
bool SameStoredPath(const char* stored, std::string_view rel);

// A document's name or stored path as compared when looking a document up: Unicode's canonical
// composed form (NFC) of its UTF-8, so that a name one system writes composed and another
// decomposed (a letter and its combining mark) is one name. Not the compatibility forms, which
// would merge names that differ ("\u00b2" and "2"). Text that is not valid UTF-8 is its own key.
// The model and the disk keep the bytes as they came.
std::string NameKey(std::string_view utf8);
// Whether a and b are one name.
bool SameName(std::string_view a, std::string_view b);
// The same, Latin letters A to Z compared without case: the duplicate rule of a section.
bool SameNameIgnoringLatinCase(std::string_view a, std::string_view b);

// The file name of a stored relative path: the part after its last "/" or "\\".
std::string StoredFileName(const std::string& rel);

// What a document's file is, by its type (the extension that names its kind, without the dot;
// Latin letters compared without case): a PDF, a Word document, or nothing the program attaches.
enum class DocumentKind { None, Pdf, Word };
DocumentKind DocumentKindOf(std::string_view type);

// The file patterns that the document dialogs offer: every accepted type and ".sig", in
// lower and in upper case (file names are case-sensitive here).
std::wstring DocumentFilePatterns();
