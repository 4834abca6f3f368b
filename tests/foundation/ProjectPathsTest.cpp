// The rules for stored relative paths and for the name of a new document file.
#include <gtest/gtest.h>

#include <string>

#include "foundation/Helpers.h"
#include "foundation/ProjectPaths.h"

namespace {

// One table row: a label printed when the check fails, the bytes under test, and the verdict
// expected from the check.
struct NameCase {
    const char* what;
    // Held as std::string rather than a pointer, so the NUL rows keep their length:
    // std::string("a\0b.pdf", 7) keeps all seven bytes.
    std::string utf8;
    bool safe;
};

// Cyrillic letters take two bytes in UTF-8: 127 of them and one Latin letter make 255 bytes.
std::string Cyrillic(int letters)
{
    std::string s;
    for (int i = 0; i < letters; ++i)
        s += "\xD0\x94";
    return s;
}

TEST(DocumentNameTest, PlainNamesOnly)
{
    // The rows fix the boundaries: 255 bytes pass and 256 fail, and C2 80 to C2 9F fail while C2
    // A0 passes. "a\xD0\x85.pdf" passes though its last byte is 0x85, so the check must decode
    // characters and not match single bytes.
    const NameCase cases[] = {
        {"plain", "a.pdf", true},
        {"Cyrillic and blanks", "\xD0\x9F\xD0\xB0\xD1\x81\xD0\xBF\xD0\xBE\xD1\x80\xD1\x82 1.pdf", true},
        {"leading dot", ".hidden.pdf", true},
        {"three dots", "...", true},
        {"255 bytes", Cyrillic(127) + "a", true},
        {"256 bytes", Cyrillic(128), false},
        {"empty", "", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"slash", "sub/a.pdf", false},
        {"trailing slash", "a.pdf/", false},
        {"backslash", "a\\b.pdf", false},
        {"backslash alone", "\\", false},
        {"tab", "a\tb.pdf", false},
        {"new line", "a\nb.pdf", false},
        {"NUL", std::string("a\0b.pdf", 7), false},
        {"DEL", "a\x7F.pdf", false},
        {"C1 control", "a\xC2\x85.pdf", false},
        {"last C1 control", "a\xC2\x9F.pdf", false},
        {"no-break space after the C1 controls",
         "a\xC2\xA0"
         "b.pdf",
         true},
        {"two-byte letter ending in 0x85", "a\xD0\x85.pdf", true},
        {"broken UTF-8", "a\xD0.pdf", false},
        {"overlong slash", "a\xC0\xAF.pdf", false},
        {"UTF-16 surrogate", "a\xED\xA0\x80.pdf", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(IsSafeDocumentName(std::string_view(c.utf8)), c.safe) << c.what;
        // The wide form agrees wherever the bytes decode.
        if (WideToUtf8(Utf8ToWide(c.utf8)) == c.utf8) {
            EXPECT_EQ(IsSafeDocumentName(Utf8ToWide(c.utf8)), c.safe) << c.what << " (wide)";
        }
    }
    // 0xD800 alone cannot come from any UTF-8 row above, so it is built as wide text directly.
    EXPECT_FALSE(IsSafeDocumentName(std::wstring(L"a") + wchar_t(0xD800) + L".pdf")) << "lone surrogate";
}

TEST(RelativePathTest, StaysInsideTheFolder)
{
    // Backslash counts as a separator here: "sub\\a.pdf" passes, but a leading backslash or a ".."
    // between backslashes fails, just as with slashes.
    const NameCase cases[] = {
        {"plain", "a.pdf", true},
        {"subfolder", "sub/a.pdf", true},
        {"stored backslash", "sub\\a.pdf", true},
        {"absolute", "/etc/passwd", false},
        {"absolute backslash", "\\a.pdf", false},
        {"dot dot", "sub/../a.pdf", false},
        {"dot dot by backslash", "sub\\..\\a.pdf", false},
        {"empty part", "sub//a.pdf", false},
        {"NUL", std::string("a\0b", 3), false},
        {"empty", "", false},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(IsSafeRelativePath(c.utf8), c.safe) << c.what;
}

}   // namespace
