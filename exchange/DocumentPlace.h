#pragma once
// Where a document's file lives below a top folder (the archive's work folder on export, the
// project folder on import): the folders of its submission, module digit and substance, then its
// name, in a numbered folder when that name is taken.
#include <string>
#include <unordered_map>
#include <vector>

#include <tinyxml2.h>

// The module digit of a document: the first character of text when it is a digit, else
// that of the name of element's parent when it is one, else empty. code is only traced.
std::wstring makePrefix(const char* text, const tinyxml2::XMLElement* element, int code);

// "a" (substance) or "s" (solvent) and the 1-based number of the record that the label names,
// 0 when none.
std::wstring makeSubstanceFolder(const char* text, bool solvent);

// Whether a text from the model may be used as one folder name inside the top folder.
bool IsSafeFolderName(const std::string& utf8);

enum class PlaceStep { Submission, Module, Substance };

struct PlaceFolder {
    std::wstring path;   // ends in "/"
    PlaceStep step;
};

// The folders that hold a document's file below top (ending in "/"), outermost first: its
// submission's when submission is not empty, its module digit's when digit (makePrefix) is not
// empty, its substance's (api) or else its solvent's when either is given. The file goes into the
// last of them, or into top when there is none. Nothing is made here.
std::vector<PlaceFolder> DocumentFolders(const std::wstring& top, const std::wstring& submission,
                                         const std::wstring& digit, const char* api, const char* solvent);

// Creates one folder; an existing folder counts as made. 0 or the error.
int MakePlaceFolder(const std::wstring& folder);

// Paths found taken so far, with the number to try next for each.
using DistinctPlaces = std::unordered_map<std::wstring, int>;
inline constexpr int kMaxDistinctPlaces = 100000;

// A path for a file of that name in folder (ending in "/") where nothing lies yet: folder + name,
// else folder + "2/" + name, folder + "3/" + name and so on, the numbered folder made. Empty when
// none can be made. Used for the archive's tree and the import's destinations alike, so that one
// document's file never takes the place of another's.
std::wstring DistinctPlace(const std::wstring& folder, const std::wstring& name, DistinctPlaces& taken);
