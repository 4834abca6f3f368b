// Where a document's file lies in the project folder, how stored paths compare, and the types
// of file a document may be.
#include "dossier/DocumentPaths.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include <QString>

#include "foundation/Helpers.h"
#include "foundation/ProjectPaths.h"

// A worked case: folder "/proj" and path "/proj/a/b.pdf" give start 5, the "/" there is skipped,
// and the result is "a/b.pdf". A path no longer than folder, which includes folder itself, is
// rejected before any index into path is read.
std::wstring ProjectRelativePath(const std::wstring& folder, const std::wstring& path)
{
    if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0)
        return {};
    std::size_t start = folder.size();
    if (folder.back() != L'/') {
        // "/proj" is no parent of "/project2/a.pdf".
        if (path[start] != L'/')
            return {};
        ++start;
    }
    // A single extra "/" is also dropped, so "/proj//a.pdf" still gives "a.pdf", whether or not
    // folder ends in "/".
    if (start < path.size() && path[start] == L'/')
        ++start;
    std::wstring rel = path.substr(start);
    // The rest is checked as UTF-8 because that is how it will be stored in the model.
    if (!IsSafeRelativePath(WideToUtf8(rel)))
        return {};
    return rel;
}

// Both sides are compared byte by byte with no name normalization, so "a\\b.pdf" matches "a/b.pdf"
// but "A/b.pdf" does not. A null stored path matches nothing.
bool SameStoredPath(const char* stored, std::string_view rel)
{
    if (!stored)
        return false;
    const std::string_view s(stored);
    if (s.size() != rel.size())
        return false;
    for (std::size_t i = 0; i < rel.size(); ++i)
        if ((s[i] == '\\' ? '/' : s[i]) != (rel[i] == '\\' ? '/' : rel[i]))
            return false;
    return true;
}

std::string NameKey(std::string_view utf8)
{
    // Most names are ASCII, which every normal form leaves as it is.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(utf8);
    // The bytes are viewed, not copied, so they are valid only while utf8 is.
    const QByteArray bytes = QByteArray::fromRawData(utf8.data(), static_cast<qsizetype>(utf8.size()));
    const QString text = QString::fromUtf8(bytes);
    // Invalid UTF-8 would read as replacement characters, and two different names as one.
    if (text.toUtf8() != bytes)
        return std::string(utf8);
    return text.normalized(QString::NormalizationForm_C).toStdString();
}

bool SameName(std::string_view a, std::string_view b) { return a == b || NameKey(a) == NameKey(b); }

bool SameNameIgnoringLatinCase(std::string_view a, std::string_view b)
{
    // Folding runs after NFC and touches only A to Z, so "É" and "é" stay different names.
    auto fold = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    return fold(NameKey(a)) == fold(NameKey(b));
}

// "a\\b/c.pdf" gives "c.pdf"; a path with no separator is returned whole.
std::string StoredFileName(const std::string& rel)
{
    const std::size_t slash = rel.find_last_of("/\\");
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

namespace {

struct DocumentType {
    const char* type;
    DocumentKind kind;
};
// This single table feeds both DocumentKindOf and the dialog patterns, so a type added here is
// both accepted and offered.
constexpr DocumentType kDocumentTypes[] = {
    {"pdf", DocumentKind::Pdf}, {"doc", DocumentKind::Word}, {"docx", DocumentKind::Word}};

}   // namespace

DocumentKind DocumentKindOf(std::string_view type)
{
    for (const DocumentType& t : kDocumentTypes)
        if (type.size() == std::strlen(t.type) && strncasecmp(type.data(), t.type, type.size()) == 0)
            return t.kind;
    return DocumentKind::None;
}

std::wstring DocumentFilePatterns()
{
    // Made once: every document dialog asks.
    static const std::wstring patterns = [] {
        std::wstring lower;
        for (const DocumentType& t : kDocumentTypes)
            lower += L"*." + Utf8ToWide(t.type) + L";";
        lower += L"*.sig";
        std::wstring upper = lower;
        for (wchar_t& c : upper)
            if (c >= L'a' && c <= L'z')
                c = static_cast<wchar_t>(c - L'a' + L'A');
        // The result is "*.pdf;*.doc;*.docx;*.sig;*.PDF;*.DOC;*.DOCX;*.SIG". Mixed-case names such
        // as "*.Pdf" are not offered.
        return lower + L";" + upper;
    }();
    return patterns;
}
