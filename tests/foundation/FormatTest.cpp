// The printf dialect: strings of both widths, numbers as in C, malformed formats, buffer capacity
// and running out of memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "FailingAllocations.h"
#include "foundation/Format.h"

namespace {

// One named case: the format lambda is called only inside the loop, under SCOPED_TRACE of the
// name, so a failing case reports which one it was; its returned std::string is compared with
// expected.
struct NarrowCase {
    const char* name;
    std::function<std::string()> format;
    std::string expected;
};

// The same shape for StrFormatW, whose result and expected text are std::wstring.
struct WideCase {
    const char* name;
    std::function<std::wstring()> format;
    std::wstring expected;
};

}   // namespace

// In StrFormat %s is narrow and %S wide, while StrFormatW swaps them; %hs and %ls fix the width in
// either call, so every case pairs one width of format with both widths of argument.
TEST(FormatDialect, StringsOfBothWidths)
{
    // Cyrillic "значение" in UTF-8 and as wide text.
    const char* utf8 = "\xD0\xB7\xD0\xBD\xD0\xB0\xD1\x87\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5";
    // Eight letters, each two bytes in utf8, which the precision cases use: "%.3s" of utf8 keeps
    // only two bytes, since a third would split the second letter.
    const wchar_t* wide = L"\u0437\u043D\u0430\u0447\u0435\u043D\u0438\u0435";
    // No terminator, so only the precision of 3 keeps the read inside these three bytes.
    const char unterminated[3] = {'a', 'b', 'c'};

    // Wide arguments come out as UTF-8, and widths and precisions count bytes of the output.
    const NarrowCase narrow[] = {
        {"%s narrow, %S wide", [&] { return StrFormat(" %s=%S", "name", wide); }, std::string(" name=") + utf8},
        {"%hs and %ls", [&] { return StrFormat("%hs|%ls", utf8, wide); }, std::string(utf8) + "|" + utf8},
        {"%c narrow, %C wide",
         [] { return StrFormat("%c%C%lc%hc", 'a', static_cast<wint_t>(L'\u0444'), static_cast<wint_t>(L'b'), 'c'); },
         "a\xD1\x84"
         "bc"},
        {"width pads in bytes", [] { return StrFormat("[%5s][%-5s]", "ab", "cd"); }, "[   ab][cd   ]"},
        {"star width and precision", [] { return StrFormat("[%*s][%-*s][%.*s]", 4, "a", 3, "b", 2, "xyz"); },
         "[   a][b  ][xy]"},
        {"negative star width left-justifies", [] { return StrFormat("[%*s]", -3, "a"); }, "[a  ]"},
        {"negative star precision counts as none", [] { return StrFormat("[%.*s]", -1, "abc"); }, "[abc]"},
        {"precision reads no further", [&] { return StrFormat("[%.3s]", unterminated); }, "[abc]"},
        {"precision never splits a letter", [&] { return StrFormat("[%.3s]", utf8); }, "[\xD0\xB7]"},
        {"precision of a wide argument", [&] { return StrFormat("[%.2S]", wide); }, "[\xD0\xB7\xD0\xBD]"},
        {"null strings",
         [] { return StrFormat("%s %S", static_cast<const char*>(nullptr), static_cast<const wchar_t*>(nullptr)); },
         "(null) (null)"},
        {"percent", [] { return StrFormat("100%% %d%%", 5); }, "100% 5%"},
    };
    for (const NarrowCase& c : narrow) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.format(), c.expected);
    }

    // In wide output, width pads in wide units: "%-4S" of a two-byte letter gives one letter and
    // three spaces. A narrow argument's precision counts its bytes, so "%.4S" of utf8 yields two
    // letters.
    const WideCase wideCases[] = {
        {"%s wide, %S narrow", [&] { return StrFormatW(L" %s=%S", wide, "value"); },
         std::wstring(L" ") + wide + L"=value"},
        {"%S of Cyrillic UTF-8", [&] { return StrFormatW(L"relPath=%S\n", utf8); },
         std::wstring(L"relPath=") + wide + L"\n"},
        {"%hs and %ls", [&] { return StrFormatW(L"%hs|%ls", utf8, wide); }, std::wstring(wide) + L"|" + wide},
        {"%c wide, %C narrow",
         [] { return StrFormatW(L"%c%C%hc%lc", static_cast<wint_t>(L'\u0444'), 'a', 'b', static_cast<wint_t>(L'c')); },
         L"\u0444abc"},
        {"width pads in wide units", [&] { return StrFormatW(L"[%5s][%-4S]", L"\u0436\u0436", "\xD0\xB6"); },
         L"[   \u0436\u0436][\u0436   ]"},
        {"precision of a narrow argument", [&] { return StrFormatW(L"[%.4S]", utf8); }, L"[\u0437\u043D]"},
        {"star precision", [&] { return StrFormatW(L"[%.*s]", 3, wide); }, L"[\u0437\u043D\u0430]"},
        {"null strings",
         [] { return StrFormatW(L"%s %S", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)); },
         L"(null) (null)"},
        {"characters beyond U+FFFF", [] { return StrFormatW(L"%s", L"\U0001F600"); }, L"\U0001F600"},
    };
    for (const WideCase& c : wideCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.format(), c.expected);
    }
}

TEST(FormatDialect, NumbersFollowTheCRules)
{
    // Worked values: %hhd of 300 keeps 8 bits, 300 - 256 = 44; %hd of 70000 keeps 16 bits, 70000 -
    // 65536 = 4464. The "d" after %u is literal text.
    const NarrowCase cases[] = {
        {"int limits", [] { return StrFormat("%d %i", INT_MIN, INT_MAX); }, "-2147483648 2147483647"},
        {"flags and width", [] { return StrFormat("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 7, 7); },
         "[   42][42   ][-0042][+7][ 7]"},
        {"integer precision", [] { return StrFormat("[%.3d][%8.3d]", 5, -5); }, "[005][    -005]"},
        {"star width for a number", [] { return StrFormat("[%*d]", 6, 12); }, "[    12]"},
        {"unsigned of -1", [] { return StrFormat("%u", -1); }, "4294967295"},
        {"%u followed by d", [] { return StrFormat("(code=%ud)", 7u); }, "(code=7d)"},
        {"hex and octal", [] { return StrFormat("%x %X %#x %o %#o %08X", 255u, 255u, 255u, 8u, 8u, 0xC0000005u); },
         "ff FF 0xff 10 010 C0000005"},
        {"hh and h cut the value", [] { return StrFormat("%hhd %hd %hhu %hu", 300, 70000, 300, 70000); },
         "44 4464 44 4464"},
        {"long and long long", [] { return StrFormat("%ld %lld %llu", -5L, LLONG_MIN, ULLONG_MAX); },
         "-5 -9223372036854775808 18446744073709551615"},
        // "l" is 32 bits: the error codes given to "%ld" are ints.
        {"%ld of a negative int", [] { return StrFormat("CopyFile error=%ld\n", -5); }, "CopyFile error=-5\n"},
        {"%ld of int limits", [] { return StrFormat("Cannot delete tmp file! lastErr=%ld %li", INT_MIN, INT_MAX); },
         "Cannot delete tmp file! lastErr=-2147483648 2147483647"},
        {"%lu, %lx, %lX, %lo of ints", [] { return StrFormat("%lu %lx %lX %lo %5ld|%-4ld|", -1, -2, 255, 8, -7, 3); },
         "4294967295 fffffffe FF 10    -7|3   |"},
        {"size, max, difference",
         [] {
             // The size_t, ssize_t, intmax_t and ptrdiff_t casts make each argument the type its
             // z, j or t modifier reads.
             return StrFormat("%zu %zd %jd %td", SIZE_MAX, static_cast<ssize_t>(-2), static_cast<intmax_t>(-3),
                              static_cast<ptrdiff_t>(4));
         },
         "18446744073709551615 -2 -3 4"},
        {"I64 and I32", [] { return StrFormat("%I64d %I64u %I32d %I64x", -1LL, 1ULL << 40, 12, 0xABCDEF0123ULL); },
         "-1 1099511627776 12 abcdef0123"},
        {"floating point",
         [] { return StrFormat("%.3f %e %g %E %G %5.1f|%-6.2f|", 3.14159, 1234.5, 0.0001, 1e-10, 1e20, 2.25, 1.5); },
         "3.142 1.234500e+03 0.0001 1.000000E-10 1E+20   2.2|1.50  |"},
        {"long double", [] { return StrFormat("%.2Lf", 2.5L); }, "2.50"},
        {"pointer", [] { return StrFormat("%p", reinterpret_cast<void*>(0x1234)); }, "0x1234"},
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.format(), c.expected);
    }

    // "%05.1f" of 2.5 gives "002.5": the width of 5 counts the point and the zero padding goes
    // before the digits.
    const WideCase wide[] = {
        {"wide numbers", [] { return StrFormatW(L"%d|%05.1f|%x|%I64d|%zu", -3, 2.5, 0xBEEFu, 1LL << 33, size_t{9}); },
         L"-3|002.5|beef|8589934592|9"},
        {"wide exception code", [] { return StrFormatW(L"[SEH] Translating: 0x%08X\n", 0xE06D7363u); },
         L"[SEH] Translating: 0xE06D7363\n"},
        {"wide %ld of a negative int", [] { return StrFormatW(L"err=%ld %lu", -5, -1); }, L"err=-5 4294967295"},
    };
    for (const WideCase& c : wide) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.format(), c.expected);
    }
}

// Bad and unsupported conversions make the whole call fail rather than print part of the text.
TEST(FormatDialect, MalformedFormatsAreRefused)
{
    // The arguments &counter, 1 and 2 are always passed, so a refusal comes from the format, not
    // from missing arguments.
    const char* narrow[] = {"%y", "end %", "%n", "%hhs", "%lls", "%5", "%.", "%hf", "%zs", "%99999999d"};
    for (const char* format : narrow) {
        SCOPED_TRACE(format);
        char buf[64];
        int counter = 0;
        EXPECT_EQ(FormatDialect(buf, sizeof buf, format, &counter, 1, 2), -1);
        // Counter still 0 shows "%n" is refused before anything is stored through the pointer.
        EXPECT_EQ(counter, 0);
        // StrFormat turns the refusal into an empty string.
        EXPECT_EQ(StrFormat(format, &counter, 1, 2), "");
    }
    // The wide formats are refused by the same rules; "%hhS" mirrors the narrow "%hhs".
    const wchar_t* wide[] = {L"%y", L"end %", L"%n", L"%hhS", L"%5"};
    for (const wchar_t* format : wide) {
        wchar_t buf[64];
        int counter = 0;
        EXPECT_EQ(FormatDialect(buf, 64, format, &counter), -1);
        EXPECT_EQ(StrFormatW(format, &counter), L"");
    }
}

// The capacity includes the terminator: "hello" needs 6. At 5 the call returns -1 but still leaves
// "hell" terminated, and at 1 only the terminator is written.
TEST(FormatDialect, BufferCapacityCountsTheTerminator)
{
    struct Case {
        std::size_t cap;
        int result;
        std::string content;
    };
    const Case cases[] = {
        {6, 5, "hello"},
        {5, -1, "hell"},
        {1, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        // Eight slots and no capacity above 6, so buf[c.cap] is always inside the array; the 'x'
        // fill shows any write past the capacity.
        char buf[8];
        std::fill(std::begin(buf), std::end(buf), 'x');
        EXPECT_EQ(FormatDialect(buf, c.cap, "%s", "hello"), c.result);
        EXPECT_EQ(std::string(buf), c.content);
        EXPECT_EQ(buf[c.cap], 'x');   // nothing written past the capacity

        wchar_t wbuf[8];
        std::fill(std::begin(wbuf), std::end(wbuf), L'x');
        // The same capacity rules in wide units, with a narrow argument converted through %S.
        EXPECT_EQ(FormatDialect(wbuf, c.cap, L"%S", "hello"), c.result);
        // Widening the expected text byte by byte is right here only because "hello" is ASCII.
        EXPECT_EQ(std::wstring(wbuf), std::wstring(c.content.begin(), c.content.end()));
        EXPECT_EQ(wbuf[c.cap], L'x');
    }
}

// StrFormat and StrFormatW grow past any fixed buffer: 100000 characters, a width of 300 (299
// spaces before "1"), and a precision of 200 zeros.
TEST(FormatDialect, LongResultsInStrings)
{
    const std::string big(100000, 'q');
    EXPECT_EQ(StrFormat("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_EQ(StrFormat("%300d", 1), std::string(299, ' ') + "1");
    EXPECT_EQ(StrFormatW(L"%.200f", 1.0), L"1." + std::wstring(200, L'0'));
}

TEST(FormatDialect, RunningOutOfMemoryFailsTheFormatWithoutThrowing)
{
    // Texts long enough that their conversion needs the heap.
    const wchar_t* wide = L"a wide text of more than sixteen characters";
    const char* narrow = "a narrow text of more than sixteen characters";
    const std::string big(300, 'b');
    char buf[128];
    wchar_t wbuf[128];
    int narrowResult = 0;
    int wideResult = 0;
    std::string text = "unchanged";
    std::wstring wtext = L"unchanged";
    bool threw = false;
    {
        // Allocations on this thread fail only inside this block; the destructor ends that before
        // the checks below, which allocate.
        FailingAllocations failing;
        // Catching everything records an escaping exception in threw instead of ending the test.
        try {
            narrowResult = FormatDialect(buf, 128, "[%S]", wide);
            wideResult = FormatDialect(wbuf, 128, L"[%S]", narrow);
            // The 300-character result cannot fit in a small buffer, so StrFormat must allocate
            // and must fail quietly.
            text = StrFormat("%s", big.c_str());
            wtext = StrFormatW(L"%S", narrow);
        } catch (...) {
            threw = true;
        }
    }
    EXPECT_FALSE(threw);
    // Each call fails as a malformed format does: -1 from FormatDialect and empty strings from
    // StrFormat and StrFormatW.
    EXPECT_EQ(narrowResult, -1);
    EXPECT_EQ(wideResult, -1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(wtext, L"");
    // Nothing is left half-done: the same formats work once memory is back.
    EXPECT_EQ(FormatDialect(buf, 128, "[%S]", wide), static_cast<int>(std::wcslen(wide)) + 2);
    EXPECT_EQ(StrFormatW(L"%S", narrow), L"a narrow text of more than sixteen characters");
}
