// Where a document's file lies in the project folder, and how stored paths compare.
#include <gtest/gtest.h>

#include <string>

#include "dossier/DocumentPaths.h"
#include "foundation/Helpers.h"

namespace {

TEST(DocumentPathsTest, RelativePathOfAFileInsideTheFolderOrNone)
{
    struct {
        const char* folder;
        const char* path;
        const char* rel;   // "" : not inside
    } const cases[] = {
        {"/p/", "/p/a.pdf", "a.pdf"},
        {"/p/", "/p/sub/a.pdf", "sub/a.pdf"},
        {"/p", "/p/sub/a.pdf", "sub/a.pdf"},   // folder without its trailing "/"
        {"/p/", "/p//a.pdf", "a.pdf"},         // the separator after the folder, doubled
        {"/p", "/p//a.pdf", "a.pdf"},
        {"/p/", "/p/sub//a.pdf", ""},   // an empty part further on
        {"/p/", "/p/a.pdf/", ""},       // a trailing "/" names no file
        {"/p/", "/p/", ""},             // the folder itself
        {"/p", "/p/", ""},
        {"/p", "/p", ""},
        {"/p/", "/p", ""},
        {"/proj", "/project2/a.pdf", ""},   // a name that merely begins like the folder's
        {"/proj/", "/project2/a.pdf", ""},
        {"/p/", "/P/a.pdf", ""},        // letter case counts, as the file system's
        {"/p/", "/p/A.PDF", "A.PDF"},   // and is kept
        {"/p/", "/p/../x.pdf", ""},
        {"/p/", "/p/sub/../a.pdf", ""},
        {"/p/", "/p/./a.pdf", ""},
        {"/p/", "/p/\\a.pdf", ""},                // the file "\a.pdf", not "a.pdf"
        {"/p/", "/p/sub\\a.pdf", "sub\\a.pdf"},   // separators as given
        {"/p/", "/q/a.pdf", ""},
        {"/p/", "a.pdf", ""},
        {"", "/a.pdf", ""},
        {"/досье/", "/досье/Модуль 1/письмо.pdf", "Модуль 1/письмо.pdf"},
        {"/досье/", "/Досье/письмо.pdf", ""},
        {"/досье", "/досье2/письмо.pdf", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " | " + c.path);
        EXPECT_EQ(WideToUtf8(ProjectRelativePath(Utf8ToWide(c.folder), Utf8ToWide(c.path))), c.rel);
    }
}

TEST(DocumentPathsTest, StoredPathsCompareWithBackslashAsSlash)
{
    struct {
        const char* stored;
        const char* rel;
        bool same;
    } const cases[] = {
        {"sub/a.pdf", "sub/a.pdf", true},
        {"sub\\a.pdf", "sub/a.pdf", true},
        {"sub/a.pdf", "sub\\a.pdf", true},
        {"Sub/a.pdf", "sub/a.pdf", false},
        {"sub/a.pdf", "sub/a.pdf/", false},
        {"sub/a.pdf", "sub/a.pd", false},
        {"письмо.pdf", "письмо.pdf", true},
        {"", "", true},
        {nullptr, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "(null)") + " | " + c.rel);
        EXPECT_EQ(SameStoredPath(c.stored, c.rel), c.same);
    }
    EXPECT_EQ(StoredFileName("sub\\a.pdf"), "a.pdf");
    EXPECT_EQ(StoredFileName("m1/1.2/form.docx"), "form.docx");
    EXPECT_EQ(StoredFileName("a.pdf"), "a.pdf");
}

// Names that one system writes composed and another decomposed are one name; the compatibility
// forms, Cyrillic letter case and invalid UTF-8 keep names apart.
TEST(DocumentPathsTest, NamesCompareInCanonicalComposedForm)
{
    struct {
        const char* a;
        const char* b;
        bool same;
        bool sameIgnoringLatinCase;
    } const cases[] = {
        {"Справка \u0439.pdf", "Справка \u0438\u0306.pdf", true, true},         // й and и + breve
        {"0000/1/Отч\u0451т.pdf", "0000/1/Отч\u0435\u0308т.pdf", true, true},   // ё and е + diaeresis
        {"caf\u00e9.pdf", "cafe\u0301.pdf", true, true},
        {"CAF\u00c9.pdf", "cafe\u0301.pdf", false, false},   // É and é differ beyond A to Z
        {"Cafe\u0301.PDF", "caf\u00e9.pdf", false, true},
        {"\u212a.pdf", "K.pdf", true, true},     // the Kelvin sign is K canonically
        {"\u00b2.pdf", "2.pdf", false, false},   // compatibility forms stay apart
        {"\ufb01le.pdf", "file.pdf", false, false},
        {"Справка.pdf", "справка.pdf", false, false},   // Cyrillic letter case counts
        {"Letter.pdf", "letter.PDF", false, true},
        {"a.pdf", "a.pdf", true, true},
        {"\xff.pdf", "\xfe.pdf", false, false},   // invalid UTF-8 is no replacement character
        {"\xff.pdf", "\xff.pdf", true, true},
        {"", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(SameName(c.a, c.b), c.same);
        EXPECT_EQ(SameName(c.b, c.a), c.same);
        EXPECT_EQ(SameNameIgnoringLatinCase(c.a, c.b), c.sameIgnoringLatinCase);
    }
    // The key is the composed form itself, and what has none is kept byte for byte.
    EXPECT_EQ(NameKey("\u0438\u0306"), "\u0439");
    EXPECT_EQ(NameKey("\u0439"), "\u0439");
    EXPECT_EQ(NameKey("\xff\u0438\u0306"), "\xff\u0438\u0306");
}

TEST(DocumentPathsTest, KindOfADocumentByItsType)
{
    struct {
        const char* type;
        DocumentKind kind;
    } const cases[] = {
        {"pdf", DocumentKind::Pdf},   {"PDF", DocumentKind::Pdf},    {"Pdf", DocumentKind::Pdf},
        {"doc", DocumentKind::Word},  {"DOCX", DocumentKind::Word},  {"docx", DocumentKind::Word},
        {"sig", DocumentKind::None},  {"txt", DocumentKind::None},   {"pd", DocumentKind::None},
        {"pdfx", DocumentKind::None}, {"docxx", DocumentKind::None}, {"", DocumentKind::None},
        {".pdf", DocumentKind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(DocumentKindOf(c.type), c.kind);
    }
}

}   // namespace
