// Wide text as Qt text: what Qt's own conversion gives, whatever the text holds.
#include <gtest/gtest.h>

#include <string>

#include "windowservices/QtText.h"

// Qt's own fromStdWString is the reference for every text, including lone surrogates, values above
// U+10FFFF, an embedded NUL and a byte-order mark, so Q must neither strip nor repair anything.
TEST(QtText, GivesWhatQtsConversionGives)
{
    const std::wstring texts[] = {
        L"",
        L"plain",
        L"\u202A2.3.S общее описание",
        L"\U0001D538\U0001F600 between \U00010000 and \U0010FFFF",
        L"\uFEFFmark first",
        L"\uFEFF",
        L"mark \uFEFF inside",
        std::wstring(L"lone ") + wchar_t(0xD800) + L" high, " + wchar_t(0xDFFF) + L" low",
        std::wstring(1, wchar_t(0xDBFF)),
        std::wstring(L"beyond ") + wchar_t(0x110000) + L" and " + wchar_t(0x7FFFFFFF),
        std::wstring(L"nul ") + L'\0' + L" inside",
        L"tab\tand\nline",
    };
    for (const std::wstring& text : texts) {
        const QString expected = QString::fromStdWString(text);
        SCOPED_TRACE(expected.toStdString());
        const QString got = Q(text);
        EXPECT_EQ(got, expected);
        // Whether the result is null must match too, not just its contents, as for the empty text.
        EXPECT_EQ(got.isNull(), expected.isNull());
        // The pointer overload stops at the first NUL, so texts with one inside are checked only
        // through the std::wstring overload.
        if (text.find(L'\0') == std::wstring::npos)
            EXPECT_EQ(Q(text.c_str()), QString::fromWCharArray(text.c_str()));
    }
    // A null pointer gives a null QString.
    EXPECT_TRUE(Q(static_cast<const wchar_t*>(nullptr)).isNull());
}
