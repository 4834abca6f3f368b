// Where a document's file lives below a top folder.
#include "exchange/DocumentPlace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "dossier/DossierModel.h"
#include "dossier/SubstanceBranches.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/ProjectPaths.h"

using tinyxml2::XMLElement;

namespace {

// A plain ASCII test, independent of the locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// lstat does not follow links, so a dangling link counts as taken; any lstat failure counts as
// free.
bool Exists(const std::wstring& path)
{
    struct stat st {};
    return ::lstat(WideToUtf8(path).c_str(), &st) == 0;
}

}   // namespace

// Only one character is taken. For example, text "3.2.S" gives L"3", and text without a leading
// digit under a parent whose kAttrName is "1 Admin" gives L"1".
std::wstring makePrefix(const char* text, const XMLElement* element, int code)
{
    TraceFormatW(L"Current name is %S\n", text ? text : "");
    std::wstring result;
    if (text && IsDigit(text[0]))
        return std::wstring(1, static_cast<wchar_t>(text[0]));
    // A null element, or one with no parent, gives the empty digit.
    const tinyxml2::XMLNode* parent = element ? element->Parent() : nullptr;
    if (!parent) {
        TraceText("parent is NULL!\n");
        return result;
    }
    const char* name = nullptr;
    // A parent that is not an element, such as the document node, yields no name and so the empty
    // digit.
    if (const XMLElement* e = parent->ToElement())
        name = e->Attribute(kAttrName);
    else
        TraceText("getNodeName elem is NULL!\n");
    if (code != 0)
        TraceFormat("Parent name = %s, curCode = %d", name ? name : "", code);
    if (!name)
        TraceText("parent name = NULL!\n");
    else if (IsDigit(name[0]))
        result.assign(1, static_cast<wchar_t>(name[0]));
    else
        TraceText("Parent name is still without digits!\n");
    return result;
}

// For example, a substance label whose record is second gives L"a2".
std::wstring makeSubstanceFolder(const char* text, bool solvent)
{
    return (solvent ? L"s" : L"a") + std::to_wstring(GetSubstanceIndex(text, solvent));
}

// Beyond IsSafeRelativePath, no separator of either kind is allowed, so the text stays a single
// folder level.
bool IsSafeFolderName(const std::string& utf8)
{
    return IsSafeRelativePath(utf8) && utf8.find_first_of("/\\") == std::string::npos;
}

// Each entry holds the whole path so far, and api wins over solvent. For example, top "/w",
// submission "0001", digit "3" and an api at index 2 give "/w/0001/", "/w/0001/3/" and
// "/w/0001/3/a2/".
std::vector<PlaceFolder> DocumentFolders(const std::wstring& top, const std::wstring& submission,
                                         const std::wstring& digit, const char* api, const char* solvent)
{
    std::vector<PlaceFolder> folders;
    std::wstring folder = AddTrailingSlash(top);
    if (!submission.empty()) {
        folder += AddTrailingSlash(submission);
        folders.push_back({folder, PlaceStep::Submission});
    }
    if (!digit.empty()) {
        folder += digit + L"/";
        folders.push_back({folder, PlaceStep::Module});
    }
    if (api || solvent) {
        folder += (api ? makeSubstanceFolder(api, false) : makeSubstanceFolder(solvent, true)) + L"/";
        folders.push_back({folder, PlaceStep::Substance});
    }
    return folders;
}

// When the name already exists, lstat decides, without following links: a folder counts as made,
// while anything else, even a link to a folder, gives ENOTDIR.
int MakePlaceFolder(const std::wstring& folder)
{
    const std::string name = WideToUtf8(folder);
    if (::mkdir(name.c_str(), 0777) == 0)
        return 0;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::lstat(name.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return error;
}

std::wstring DistinctPlace(const std::wstring& folder, const std::wstring& name, DistinctPlaces& taken)
{
    std::wstring path = folder + name;
    if (!Exists(path))
        return path;
    // Numbers already found taken for this name are not tried again.
    int& next = taken[path];
    for (next = std::max(next, 2); next < kMaxDistinctPlaces; ++next) {
        const std::wstring numbered = folder + std::to_wstring(next) + L"/";
        path = numbered + name;
        if (Exists(path))
            continue;
        const int error = MakePlaceFolder(numbered);
        // Any other mkdir error ends the search with the empty path, rather than trying further
        // numbers.
        if (error == ENOTDIR)
            continue;   // a file of that number: the next one
        if (error != 0) {
            TraceFormatWStr(L"Cannot create directory %s !\n", numbered.c_str());
            return std::wstring();
        }
        ++next;
        return path;
    }
    // Every number from 2 to 99999 was taken.
    return std::wstring();
}
