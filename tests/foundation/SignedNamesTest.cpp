// The ".sig" rule of file names, read the same for narrow and wide text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "foundation/Helpers.h"
#include "foundation/SignedNames.h"

namespace {

// One case is checked for both the wide path and its UTF-8 form; name labels the case and kind is
// the expected wide result of DocumentKindExtension.
struct SigCase {
    const char* name;
    const wchar_t* path;
    SigScope scope;
    bool isSigned;
    const wchar_t* kind;   // DocumentKindExtension
};
// GoogleTest prints a parameter through PrintTo in failure messages, so a failing case shows as
// its name.
void PrintTo(const SigCase& c, std::ostream* os) { *os << c.name; }

class SigTable : public ::testing::TestWithParam<SigCase> {};

// The narrow run must give the same isSigned, and the UTF-8 form of the wide kind.
TEST_P(SigTable, KindExtensionOfNarrowAndWideNames)
{
    const SigCase& c = GetParam();
    const std::wstring path = c.path;
    const SigDots wide = FindSigDots(path, c.scope);
    EXPECT_EQ(wide.isSigned, c.isSigned);
    EXPECT_EQ(DocumentKindExtension(path, c.scope), c.kind);
    const std::string narrow = WideToUtf8(path);
    const SigDots n = FindSigDots(narrow, c.scope);
    EXPECT_EQ(n.isSigned, c.isSigned);
    EXPECT_EQ(DocumentKindExtension(std::string_view(narrow), c.scope), WideToUtf8(c.kind));
}

// In the rows, a last ".sig" in any case marks the name signed and is dropped, and the kind runs
// from the last dot left, dot included. "report.sig.pdf" is not signed, and "a.b/report.sig" under
// WholePath gives ".b/report", while FileName only looks after the last slash and gives "". Each
// test takes its name from the case's name, so those names must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Names, SigTable,
    ::testing::Values(SigCase{"Plain", L"report.pdf", SigScope::WholePath, false, L".pdf"},
                      SigCase{"CaseKept", L"Report.DOCX", SigScope::WholePath, false, L".DOCX"},
                      SigCase{"NoExtension", L"report", SigScope::WholePath, false, L""},
                      SigCase{"EmptyExtension", L"report.", SigScope::WholePath, false, L"."},
                      SigCase{"Signed", L"report.pdf.sig", SigScope::WholePath, true, L".pdf"},
                      SigCase{"SignedAnyCase", L"report.Doc.SiG", SigScope::WholePath, true, L".Doc"},
                      SigCase{"SignedWithoutInner", L"report.sig", SigScope::WholePath, true, L""},
                      SigCase{"OnlySig", L".sig", SigScope::WholePath, true, L""},
                      SigCase{"SigIsNotLast", L"report.sig.pdf", SigScope::WholePath, false, L".pdf"},
                      SigCase{"LongerThanSig", L"report.pdf.sigx", SigScope::WholePath, false, L".sigx"},
                      SigCase{"Cyrillic", L"отчёт.docx.sig", SigScope::WholePath, true, L".docx"},
                      SigCase{"FolderDotCountsInWholePath", L"a.b/report.sig", SigScope::WholePath, true, L".b/report"},
                      SigCase{"FolderDotIgnoredInFileName", L"/home/a.b/report.sig", SigScope::FileName, true, L""},
                      SigCase{"InnerInFileName", L"/home/a.b/report.pdf.sig", SigScope::FileName, true, L".pdf"}),
    [](const ::testing::TestParamInfo<SigCase>& info) { return std::string(info.param.name); });

}   // namespace
