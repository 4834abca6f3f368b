// The foundation's helpers: text fields, local date and time, identifiers, text splitting, file
// queries and system error texts.
#include "TestLogFile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Cyrillic letters take two bytes in UTF-8.
const wchar_t kCyr7[] = L"\u041F\u0440\u0438\u0432\u0435\u0442\u044B";   // 7 letters, 14 bytes

// Builds the "YYYY-MM-DDTHH:MM:SS" text from a broken-down time, adding 1900 to tm_year and 1 to
// the zero-based tm_mon. For example, tm_year 121, tm_mon 2, tm_mday 5 and 9:07:03 give
// "2021-03-05T09:07:03". The date-time test uses it to build the texts it accepts.
std::string DateTimeText(const std::tm& tm)
{
    // 64 bytes leave room beyond the 19 characters of the usual form, so a year with more digits
    // still fits.
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Accepts only a 36-character lowercase hexadecimal identifier with dashes at 8, 13, 18 and 23, a
// version digit of 4 and a variant digit of 8, 9, a or b. Uppercase hex digits are rejected.
bool IsUuidForm(const std::string& id)
{
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 opens the third group and index 19 opens the fourth. id[19] has already passed the
    // hex check, so strchr never gets the terminator, which would otherwise match.
    return id[14] == '4' && std::strchr("89ab", id[19]) != nullptr;
}

}   // namespace

// Each case must survive the trip in both directions and count as valid UTF-8.
TEST(Utf8Conversion, BothDirections)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring wide;
    };
    // The four-byte case expects a single wchar_t, so each wide element here holds one whole code
    // point. The inner-zero case shows that the string overloads go by size, not by the
    // terminator.
    const Case cases[] = {
        {"ASCII", "abc", L"abc"},
        {"Cyrillic", "\xD0\x94\xD0\xBE\xD1\x81\xD1\x8C\xD0\xB5", L"\u0414\u043E\u0441\u044C\u0435"},
        {"three bytes", "\xE2\x80\xAA", L"\u202A"},
        {"four bytes", "\xF0\x9F\x98\x80", L"\U0001F600"},
        {"empty", "", L""},
        {"inner zero kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
        EXPECT_TRUE(IsValidUtf8(c.utf8));
    }
}

// Bytes that can never start a sequence, and leads whose next byte is out of range (overlong
// forms, surrogates, values above U+10FFFF), give one U+FFFD per byte. A valid prefix that is cut
// short gives a single U+FFFD for the whole prefix. So "\xC0\x80" gives two replacements, while
// "x\xE2\x82" gives "x" and one.
TEST(Utf8Conversion, InvalidBytesBecomeReplacementCharacters)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring wide;
    };
    const Case cases[] = {
        {"lone continuation", "a\x80z", L"a\uFFFDz"},
        {"overlong two bytes", "\xC0\x80", L"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead", "\xF5\xFF", L"\uFFFD\uFFFD"},
        {"truncated at the end", "x\xE2\x82", L"x\uFFFD"},
        {"broken by ASCII",
         "\xE2\x82"
         "A",
         L"\uFFFDA"},
        {"broken by a new lead", "\xD0\xD0\x94", L"\uFFFD\u0414"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
        // char2wstring must match Utf8ToWide on each of these inputs. None of them has an inner
        // zero, so c_str() passes the whole text.
        EXPECT_EQ(char2wstring(c.utf8.c_str()), c.wide);
        EXPECT_FALSE(IsValidUtf8(c.utf8));
    }
    // A windows-1251 text is no UTF-8 ("Привет").
    EXPECT_FALSE(IsValidUtf8("\xCF\xF0\xE8\xE2\xE5\xF2"));
    // Wide values that are no characters are written as U+FFFD.
    EXPECT_EQ(WideToUtf8(std::wstring{static_cast<wchar_t>(0xD800), L'a', static_cast<wchar_t>(0x110000)}),
              "\xEF\xBF\xBD"
              "a\xEF\xBF\xBD");
}

// The limit counts characters, not bytes. A text longer than the limit is cut after that many
// characters and gets U+2026 added; a text exactly at the limit is left whole.
TEST(Utf8Conversion, QuotedTextIsCutAtAWholeCharacter)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::size_t max;
        std::wstring quoted;
    };
    // Each invalid byte counts as one character once it has become U+FFFD: "\xFF\xFFxyz" at 3
    // keeps two replacements and "x", then adds the ellipsis.
    const Case cases[] = {
        {"short text whole", "abc", 5, L"abc"},
        {"exactly the limit", "abcde", 5, L"abcde"},
        {"cut with an ellipsis", "abcdef", 5, L"abcde\u2026"},
        {"Cyrillic by letters, not bytes", "\xD0\x94\xD0\xBE\xD1\x81\xD1\x8C", 3, L"\u0414\u043E\u0441\u2026"},
        {"four-byte character kept whole",
         "a\xF0\x9F\x98\x80"
         "b",
         2, L"a\U0001F600\u2026"},
        {"broken bytes count as one each", "\xFF\xFFxyz", 3, L"\uFFFD\uFFFDx\u2026"},
        {"empty", "", 5, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QuoteForMessage(std::string_view(c.utf8), c.max), c.quoted);
        // The wide overload is compared only on valid input, where both overloads must give the
        // same quotation.
        if (IsValidUtf8(c.utf8)) {
            EXPECT_EQ(QuoteForMessage(std::wstring_view(Utf8ToWide(c.utf8)), c.max), c.quoted);
        }
    }
    // A text of many megabytes gives a short quotation at the default limit, which a box can
    // wrap: a run without a blank or "/" gets an invisible break opportunity every 80 characters.
    const std::string huge(50u << 20, 'x');
    // The expected text shows a default limit of 200 characters: 80 x, a U+200B, another 80, a
    // U+200B, then 40, then the ellipsis. The zero-width breaks are not counted toward the 200.
    EXPECT_EQ(QuoteForMessage(std::string_view(huge)), std::wstring(80, L'x') + L"\u200B" + std::wstring(80, L'x') +
                                                           L"\u200B" + std::wstring(40, L'x') + L"\u2026");
    // No run reaches 80 characters between the blank and the "/", so no break is added. The 182
    // characters are under the default limit, so there is no ellipsis either.
    EXPECT_EQ(QuoteForMessage(
                  std::string_view(std::string(60, 'a') + " " + std::string(60, 'b') + "/" + std::string(60, 'c'))),
              std::wstring(60, L'a') + L" " + std::wstring(60, L'b') + L"/" + std::wstring(60, L'c'));
}

TEST(Utf8Conversion, NullTextIsEmpty)
{
    EXPECT_EQ(char2wstring(nullptr), L"");
    EXPECT_EQ(char2wstring(""), L"");
    // Typed null pointers pick the pointer overloads of the conversions.
    const char* noNarrow = nullptr;
    const wchar_t* noWide = nullptr;
    EXPECT_EQ(Utf8ToWide(noNarrow), L"");
    EXPECT_EQ(WideToUtf8(noWide), "");
    // Plain pointers still convert up to their terminator.
    const char* narrow = "\xD0\x96z";
    const wchar_t* wide = L"\u0416z";
    EXPECT_EQ(Utf8ToWide(narrow), wide);
    EXPECT_EQ(WideToUtf8(wide), narrow);
    // A null source makes wc2char return false without touching the destination, which still reads
    // "keep".
    char buf[8] = "keep";
    EXPECT_FALSE(wc2char(nullptr, buf, sizeof buf));
    EXPECT_STREQ(buf, "keep");
}

// WidePath must give the UTF-8 bytes as the native path, and PathToWide must turn them back into
// the same wide text.
TEST(Utf8Conversion, PathsKeepTheirBytes)
{
    const std::wstring wide = L"/tmp/\u0414\u043E\u0441\u044C\u0435/a.pdf";
    const fs::path path = WidePath(wide);
    EXPECT_EQ(path.native(), "/tmp/\xD0\x94\xD0\xBE\xD1\x81\xD1\x8C\xD0\xB5/a.pdf");
    EXPECT_EQ(PathToWide(path), wide);
}

// wc2char writes only when the whole UTF-8 text and its zero fit in the given size; otherwise it
// returns false and leaves the buffer as it was. For example, seven Cyrillic letters (14 bytes)
// plus "A" need 15 + 1 = 16 bytes, which fits 16, but a 16-byte text needs 17 and is refused.
TEST_F(LogFileTest, Wc2charFitsTheBufferOrRefuses)
{
    struct Case {
        const char* name;
        std::wstring text;
        std::size_t size;   // the size the caller gives
        bool result;
        std::string written;   // the bytes before the terminating zero; nothing when refused
    };
    const Case cases[] = {
        {"15 bytes fit", std::wstring(kCyr7) + L"A", 16, true,
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xD1\x8B"
         "A"},
        {"16 bytes do not", std::wstring(kCyr7) + L"\u0439", 16, false, ""},
        {"15 ASCII fit", std::wstring(15, L'a'), 16, true, std::string(15, 'a')},
        {"16 ASCII do not", std::wstring(16, L'a'), 16, false, ""},
        {"empty text", L"", 16, false, ""},
        {"empty text, no room at all", L"", 0, false, ""},
        {"no room at all", L"a", 0, false, ""},
        {"room for the zero only", L"a", 1, false, ""},
        {"one letter and its zero", L"a", 2, true, "a"},
        {"Cyrillic letter without room for its zero", L"\u0436", 2, false, ""},
        {"Cyrillic letter and its zero", L"\u0436", 3, true, "\xD0\xB6"},
        {"four-byte letter", L"\U0001F600", 5, true, "\xF0\x9F\x98\x80"},
        {"four-byte letter one byte short", L"\U0001F600", 4, false, ""},
    };
    // Every byte past the written text and its zero must still be 'x', which shows nothing was
    // written beyond them.
    const std::string untouched(16, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a fresh writer and removes the log, so LogBody holds only this case's
        // trace and fs::exists can show that no trace was written.
        ResetLogWriterForTests();
        fs::remove(logPath);
        // The buffer is always 16 bytes, so the cases with a size of 0, 1 or 2 also check that
        // nothing lands past the size the caller gave.
        char buf[16];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(wc2char(c.text.c_str(), buf, c.size), c.result);
        std::string expected = untouched;
        if (c.result)
            expected.replace(0, c.written.size() + 1, c.written + '\0');
        EXPECT_EQ(std::string(buf, sizeof buf), expected);
        // Only a refused text that is not empty is logged. size_needed is the UTF-8 length without
        // the zero, so the refused 16-byte case reports maxLen=16 size_needed=16.
        if (!c.result && !c.text.empty()) {
            const std::string needed = std::to_string(WideToUtf8(c.text).size());
            EXPECT_EQ(LogBody(), "TEXT TO LONG! maxLen=" + std::to_string(c.size) + " size_needed=" + needed +
                                     "\nProblem wtxt:\n" + WideToUtf8(c.text) + "..\n");
        } else {
            // A success, or an empty text, must not even create the log file.
            EXPECT_FALSE(fs::exists(logPath));   // no trace
        }
    }
}

// FieldToWide reads until a zero or the capacity, whichever comes first. It joins surrogate pairs,
// turns lone surrogates into U+FFFD, and also gives U+FFFD for a pair that the capacity cuts in
// two.
TEST(Fields, Utf16FieldsWithinTheirCapacity)
{
    // next follows field directly in memory, so reading past the capacity would pick up 'X' and
    // show in the result.
    struct Record {
        char16_t field[4];
        char16_t next[2];
    };
    // A field without terminator is read within its capacity only.
    Record full{{u'a', u'b', u'c', u'd'}, {u'X', 0}};
    EXPECT_EQ(FieldToWide(full.field, 4), L"abcd");

    const char16_t pair[] = {u'x', 0xD83D, 0xDE00, u'y', 0};
    EXPECT_EQ(FieldToWide(pair, 5), L"x\U0001F600y");
    const char16_t lone[] = {0xDC00, u'a', 0xD800, 0};
    EXPECT_EQ(FieldToWide(lone, 4), L"\uFFFDa\uFFFD");
    const char16_t cutPair[] = {u'a', 0xD83D, 0xDE00};
    EXPECT_EQ(FieldToWide(cutPair, 2), L"a\uFFFD");   // the capacity ends inside the pair
    EXPECT_EQ(FieldToWide(nullptr, 4), L"");

    // WideToField writes at most capacity - 1 units plus a zero, and fills the rest with zeros. It
    // never splits a pair: with capacity 4, "ab" plus a pair would need 4 units and leave no room
    // for the zero, so the pair is dropped and the field becomes "ab\0\0".
    struct Case {
        const char* name;
        std::size_t capacity;
        std::wstring text;
        std::u16string stored;   // the whole field afterwards
    };
    const Case cases[] = {
        {"fits", 6, L"ab", std::u16string(u"ab\0\0\0\0", 6)},
        {"cut to capacity - 1", 4, L"abcdef", std::u16string(u"abc\0", 4)},
        {"pair kept whole", 5, L"ab\U0001F600", std::u16string(u"ab\xD83D\xDE00\0", 5)},
        {"pair not split", 4, L"ab\U0001F600", std::u16string(u"ab\0\0", 4)},
        {"Cyrillic", 3, L"\u0414\u0430", std::u16string(u"\u0414\u0430\0", 3)},
        {"capacity one", 1, L"abc", std::u16string(u"\0", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char16_t field[8];
        // The field is larger than any capacity below, and the '#' marks let the check after the
        // call see any write past the capacity.
        std::fill(std::begin(field), std::end(field), u'#');
        WideToField(field, c.capacity, c.text);
        EXPECT_EQ(std::u16string(field, c.capacity), c.stored);
        EXPECT_EQ(field[c.capacity], u'#');
    }

    // FieldToNarrow works the same way: it stops at the capacity or at the first zero, and gives
    // an empty text for a null field.
    struct Narrow {
        char field[3];
        char next;
    };
    Narrow narrow{{'a', 'b', 'c'}, 'X'};
    EXPECT_EQ(FieldToNarrow(narrow.field, 3), "abc");
    EXPECT_EQ(FieldToNarrow("ab\0cd", 5), "ab");
    EXPECT_EQ(FieldToNarrow(nullptr, 5), "");
}

TEST(DateTime, CurrentDateTimeIsLocalTime)
{
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", "XYZ-5", 1);   // five hours east of UTC, no daylight saving
    // tzset makes the library read the changed TZ before GetCurrentDateTime runs.
    tzset();

    const std::time_t before = std::time(nullptr);
    const std::string text = GetCurrentDateTime();
    const std::time_t after = std::time(nullptr);

    // TZ is restored before any assertion, so an early return from ASSERT_EQ cannot leave the zone
    // changed for later tests.
    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    std::set<std::string> expected;
    // Every second between before and after is accepted, so a second that ends during the call
    // does not fail the test.
    for (std::time_t t = before; t <= after; ++t) {
        // Adding five hours and formatting with gmtime_r gives the UTC+5 local time without
        // relying on TZ, which has already been restored. For example, 00:00:00 UTC becomes
        // 05:00:00.
        const std::time_t shifted = t + 5 * 3600;
        std::tm utc{};
        gmtime_r(&shifted, &utc);
        expected.insert(DateTimeText(utc));
    }
    EXPECT_TRUE(expected.count(text)) << text;
    ASSERT_EQ(text.size(), 19u);
    EXPECT_EQ(text[10], 'T');
}

// CorrectDateTime pads month, day, hour, minute and second to two digits, but only when all six
// parts are there in Y-M-DTH:M:S order. Parts are read as atoi reads them, so the year is written
// back as a plain number. A part of 16 characters or more leaves the text unchanged. The padded
// date with its T may be at most 15 characters: "12345678-03-05T" has 15, one more digit makes 16.
// The padded time has the same limit: "123456789:07:03".
TEST(DateTime, CorrectDateTimePadsTheParts)
{
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"unpadded", "2021-3-5T9:7:3", "2021-03-05T09:07:03"},
        {"padded stays", "2021-03-05T09:07:03", "2021-03-05T09:07:03"},
        {"no T", "2021-3-5 9:7:3", "2021-3-5 9:7:3"},
        {"no seconds", "2021-3-5T9:7", "2021-3-5T9:7"},
        {"empty seconds", "2021-3-5T9:7:", "2021-3-5T9:7:"},
        {"one dash", "2021-3T9:7:3", "2021-3T9:7:3"},
        {"T before the second dash", "2021-3T5-9:7:3", "2021-3T5-9:7:3"},
        {"blanks and signs as atoi reads them", " 2021- 3-+5T 9:7:3", "2021-03-05T09:07:03"},
        {"no digits read as 0", "x-y-zTa:b:c", "0-00-00T00:00:00"},
        {"trailing text after numbers", "2021-3-5T9:7:3.25", "2021-03-05T09:07:03"},
        {"15-character part", "000000000002021-3-5T9:7:3", "2021-03-05T09:07:03"},
        {"16-character part", "0000000000002021-3-5T9:7:3", "0000000000002021-3-5T9:7:3"},
        {"16-character seconds", "2021-3-5T9:7:0000000000000003", "2021-3-5T9:7:0000000000000003"},
        {"date half of 15", "12345678-3-5T9:7:3", "12345678-03-05T09:07:03"},
        {"date half over 15", "123456789-3-5T9:7:3", "123456789-3-5T9:7:3"},
        {"time half of 15", "2021-3-5T123456789:7:3", "2021-03-05T123456789:07:03"},
        {"time half over 15", "2021-3-5T1234567890:7:3", "2021-3-5T1234567890:7:3"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is zeroed and the copy includes the terminator, so each case sees a text that
        // ends where it should.
        char buf[48] = {};
        std::memcpy(buf, c.before.c_str(), c.before.size() + 1);
        CorrectDateTime(buf);
        EXPECT_EQ(std::string(buf), c.after);
    }

    // Without any terminator in the 48 bytes, the seconds run to the end of the buffer. The test
    // expects all 48 bytes to come back exactly as they were.
    char full[48];
    std::memset(full, '7', sizeof full);   // no terminator anywhere
    full[4] = '-';
    full[6] = '-';
    full[8] = 'T';
    full[10] = ':';
    full[12] = ':';
    CorrectDateTime(full);
    EXPECT_EQ(std::string(full, 48), [] {
        std::string s(48, '7');
        s[4] = '-';
        s[6] = '-';
        s[8] = 'T';
        s[10] = ':';
        s[12] = ':';
        return s;
    }());
}

class UuidTest : public ::testing::Test {
protected:
    // An empty source restores the default, so a counter injected by one test does not reach later
    // ones.
    void TearDown() override { SetUuidSeedSource({}); }
};

TEST_F(UuidTest, FormAndDistinctness)
{
    std::set<std::string> seen;
    const std::string seed = GetCurrentDateTime();
    // ASSERT stops at the first bad or repeated identifier instead of reporting thousands of
    // failures.
    for (int i = 0; i < 20000; ++i) {
        const std::string id = GenerateUUID(seed.c_str());
        ASSERT_TRUE(IsUuidForm(id)) << id;
        ASSERT_TRUE(seen.insert(id).second) << "repeated identifier " << id;
    }
    // Every value of the variant digit occurs.
    std::set<char> variants;
    for (const std::string& id : seen)
        variants.insert(id[19]);
    // Among 20000 identifiers, each of the four variant digits must turn up at least once.
    EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST_F(UuidTest, DistinctAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kIds = 2000;
    // Each thread fills only its own vector, so no lock is needed. The vectors are read only after
    // every thread has been joined.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kIds; ++i)
                made[t].push_back(GenerateUUID("2024-01-01T00:00:00"));
        });
    for (std::thread& th : threads)
        th.join();
    std::set<std::string> all;
    for (const auto& ids : made)
        all.insert(ids.begin(), ids.end());
    // 8000 distinct identifiers, all made with the same seed text, show that the threads do not
    // share one sequence.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kIds));
}

TEST_F(UuidTest, InjectedSourceMakesIdentifiersRepeatable)
{
    // Returns a source that gives start, start + 1, and so on, on each call.
    auto counter = [](std::uint32_t start) { return [n = start]() mutable { return n++; }; };
    // Setting the same source again before each call gives the same identifier. A different seed
    // text or a different starting value gives a different one.
    SetUuidSeedSource(counter(1));
    const std::string a = GenerateUUID("2021-03-05T09:07:03");
    SetUuidSeedSource(counter(1));
    const std::string b = GenerateUUID("2021-03-05T09:07:03");
    SetUuidSeedSource(counter(1));
    const std::string otherSeed = GenerateUUID("2021-03-05T09:07:04");
    SetUuidSeedSource(counter(100));
    const std::string otherSource = GenerateUUID("2021-03-05T09:07:03");

    EXPECT_TRUE(IsUuidForm(a)) << a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a, otherSeed);
    EXPECT_NE(a, otherSource);

    // With the default source back, two calls with the same seed text must differ.
    SetUuidSeedSource({});   // back to the real source
    EXPECT_NE(GenerateUUID("2021-03-05T09:07:03"), GenerateUUID("2021-03-05T09:07:03"));
}

// The seed source is read when a thread makes its first identifier, not for every one; a new
// thread, and a new source, start a sequence of their own.
TEST_F(UuidTest, SourceSeedsEachThreadOnce)
{
    // The count is atomic because the source is also called from the second thread.
    std::atomic<int> calls{0};
    SetUuidSeedSource([&calls, n = std::uint32_t{7}]() mutable {
        ++calls;
        return n++;
    });
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i)
        ids.insert(GenerateUUID("2024-01-01T00:00:00"));
    const int oneThread = calls.load();
    EXPECT_GT(oneThread, 0);
    // At most 16 reads for 1000 identifiers; a read per identifier would show as 1000.
    EXPECT_LE(oneThread, 16) << "the source is read per identifier";
    std::thread([&ids] {
        for (int i = 0; i < 1000; ++i)
            ids.insert(GenerateUUID("2024-01-01T00:00:00"));
    }).join();
    // The new thread reads the source exactly as often as the first one did, and its 1000
    // identifiers add to the set without repeating any.
    EXPECT_EQ(calls.load(), 2 * oneThread);
    EXPECT_EQ(ids.size(), 2000u);
}

// A child made by fork does not repeat the identifiers its parent goes on to make.
TEST_F(UuidTest, ChildOfForkDrawsItsOwn)
{
    // The parent's generator is seeded before the fork, so the child inherits a seeded state that
    // it must not simply replay.
    GenerateUUID("2024-01-01T00:00:00");   // the parent's generator is seeded before the fork
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child writes its four identifiers, 4 × 36 = 144 bytes, into the pipe. It then calls
    // _exit so the forked copy skips the test framework's teardown and exit handlers.
    if (pid == 0) {
        std::string ids;
        for (int i = 0; i < 4; ++i)
            ids += GenerateUUID("2024-01-01T00:00:00");
        (void)!::write(fds[1], ids.data(), ids.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string child(4 * 36, '\0');
    std::size_t got = 0;
    // Reads add up until all 144 bytes have arrived or the pipe reaches end-of-file. End-of-file
    // comes once the child exits, because the parent closed its own write end before reading.
    for (ssize_t n; got < child.size() && (n = ::read(fds[0], child.data() + got, child.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(got, child.size());
    std::set<std::string> all;
    // Each of the child's identifiers goes in beside one the parent makes after the fork; 8
    // distinct values mean the two sequences did not overlap.
    for (int i = 0; i < 4; ++i) {
        all.insert(child.substr(static_cast<std::size_t>(i) * 36, 36));
        all.insert(GenerateUUID("2024-01-01T00:00:00"));
    }
    EXPECT_EQ(all.size(), 8u);
}

// SplitByComma keeps empty fields between commas and keeps blanks inside fields, but drops the
// empty field after a final comma. So "," gives one empty field, "word," gives one field, and an
// empty text gives none.
TEST(TextHelpers, SplitTrimSlashes)
{
    struct SplitCase {
        std::wstring text;
        std::vector<std::wstring> fields;
    };
    const SplitCase splits[] = {
        {L"a,,b", {L"a", L"", L"b"}},
        {L"word,", {L"word"}},
        {L"", {}},
        {L",a", {L"", L"a"}},
        {L",", {L""}},
        {L" a , b ", {L" a ", L" b "}},
        {L"\u0410,\u0411", {L"\u0410", L"\u0411"}},
    };
    for (const SplitCase& c : splits)
        EXPECT_EQ(SplitByComma(c.text), c.fields) << WideToUtf8(c.text);

    struct PathCase {
        std::wstring path;
        std::wstring withoutLeading;
        std::wstring withTrailing;
    };
    // RemoveLeadingSlash drops exactly one leading '/' or '\\'. AddTrailingSlash appends '/'
    // unless the text already ends in either slash, so an empty path becomes "/".
    const PathCase paths[] = {
        {L"", L"", L"/"},
        {L"/", L"", L"/"},
        {L"\\", L"", L"\\"},
        {L"//a", L"/a", L"//a/"},
        {L"\\\\a\\", L"\\a\\", L"\\\\a\\"},
        {L"a/b", L"a/b", L"a/b/"},
        {L"/a/b/", L"a/b/", L"/a/b/"},
    };
    for (const PathCase& c : paths) {
        SCOPED_TRACE(WideToUtf8(c.path));
        EXPECT_EQ(RemoveLeadingSlash(c.path), c.withoutLeading);
        EXPECT_EQ(AddTrailingSlash(c.path), c.withTrailing);
    }

    struct TrimCase {
        std::wstring text;
        std::wstring trimmed;
    };
    const TrimCase trims[] = {
        {L" \n\r\t \n", L""},
        {L"", L""},
        {L"\t a \t b \r\n", L"a \t b"},
        {L"x", L"x"},
        {L"\u00A0x\u00A0", L"\u00A0x\u00A0"},   // only the four blanks are trimmed
    };
    for (const TrimCase& c : trims) {
        std::wstring text = c.text;
        TrimString(text);
        EXPECT_EQ(text, c.trimmed) << WideToUtf8(c.text);
    }

    // Only 'A' to 'Z' are lowered. '@', '[', '`' and '{' sit right next to the two letter ranges
    // and must stay as they are.
    EXPECT_EQ(ToLowerW(L"File.PDF.SiG"), L"file.pdf.sig");
    EXPECT_EQ(ToLowerW(L"@[`{Z"), L"@[`{z");
    EXPECT_EQ(ToLowerW(L"\u0414\u00C4.PDF"), L"\u0414\u00C4.pdf");   // letters beyond ASCII stay
}

TEST(FileQueries, ExistsAndLength)
{
    // The folder is removed first, so files left by an earlier run cannot change the results.
    const fs::path dir = fs::temp_directory_path() / "file-queries";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path cyr = dir / "\xD0\xB4\xD0\xBE\xD0\xBA.pdf";
    // The temporary stream writes five bytes and is closed at the end of this statement, before
    // any query runs.
    std::ofstream(cyr, std::ios::binary) << "12345";
    std::ofstream(dir / "empty", std::ios::binary).flush();
    fs::create_symlink(cyr, dir / "link");

    struct Case {
        const char* name;
        fs::path path;
        bool exists;
        std::int64_t length;
    };
    // A link is followed to its file. A folder counts as not existing but has length 0, while a
    // missing path or one under a file has length -1.
    const Case cases[] = {
        {"Cyrillic name", cyr, true, 5},
        {"empty file", dir / "empty", true, 0},
        {"link to a file", dir / "link", true, 5},
        {"missing", dir / "missing", false, -1},
        {"folder", dir, false, 0},
        {"under a file", cyr / "x", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileExists(PathToWide(c.path)), c.exists);
        EXPECT_EQ(GetFileLength(PathToWide(c.path)), c.length);
    }
    fs::remove_all(dir);
}

TEST(SystemErrorText, KnownCodesAndUnknownOnes)
{
    const std::wstring missing = GetSystemErrorText(ENOENT);
    const std::wstring denied = GetSystemErrorText(EACCES);
    EXPECT_FALSE(missing.empty());
    EXPECT_FALSE(denied.empty());
    EXPECT_NE(missing, denied);

    // Codes with no system text make GetSystemErrorText throw a std::system_error in the system
    // category.
    for (int code : {99999, -1}) {
        SCOPED_TRACE(code);
        try {
            GetSystemErrorText(code);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            // rfind with position 0 returns 0 only when the message begins with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind("Failed to retrieve error message string.", 0), 0u) << e.what();
            EXPECT_EQ(&e.code().category(), &std::system_category());
        }
    }
}
