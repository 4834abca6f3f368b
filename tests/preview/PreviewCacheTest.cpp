// The preview cache: picture names under .cache, staleness, temporary file names, long names.
#include <gtest/gtest.h>

#include <cwchar>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "preview/Commfc.h"
#include "preview/PreviewCache.h"
#include "windowservices/BackgroundJobs.h"
#include "PreviewTestSupport.h"
#include "support/CaseName.h"

using previewtest::FreshFolder;
using previewtest::LogMark;
using previewtest::SetWriteTime;
using previewtest::WriteFile;
namespace fs = std::filesystem;

struct BmpNameCase {
    const wchar_t* relPath;
    const wchar_t* bmpTail;             // after the project folder
    std::vector<const char*> folders;   // cache folders that must exist afterwards
};

void PrintTo(const BmpNameCase& c, std::ostream* os)
{
    *os << WideToUtf8(c.relPath) << (std::wcschr(c.relPath, L'\\') ? " backslashes" : "");
}

class BmpNameTest : public ::testing::TestWithParam<BmpNameCase> {};

TEST_P(BmpNameTest, MirrorsTheDocumentFolderUnderCache)
{
    const BmpNameCase c = GetParam();
    const fs::path project = FreshFolder("project");
    const std::wstring folder = PathToWide(project) + L"/";
    EXPECT_EQ(COMMFC_GetBmpCachePath(c.relPath, folder, 1), folder + c.bmpTail);
    for (const char* sub : c.folders)
        EXPECT_TRUE(fs::is_directory(project / sub)) << sub;
    // The full-path form finds the same BMP.
    EXPECT_EQ(COMMFC_GetBmpCachePathOfDoc(folder + c.relPath, folder, 1), folder + c.bmpTail);
}

INSTANTIATE_TEST_SUITE_P(
    Names, BmpNameTest,
    ::testing::Values(
        BmpNameCase{L"m1\\1.2\\form.docx", L".cache/m1/1.2/form.docx.1.bmp", {".cache", ".cache/m1", ".cache/m1/1.2"}},
        BmpNameCase{L"m1/1.2/form.pdf", L".cache/m1/1.2/form.pdf.1.bmp", {".cache/m1/1.2"}},
        BmpNameCase{L"m3\\act.pdf.sig", L".cache/m3/act.pdf.sig.1.bmp", {".cache/m3"}},
        BmpNameCase{L"m3\\ACT.PDF.SIG", L".cache/m3/ACT.PDF.SIG.1.bmp", {".cache/m3"}},
        BmpNameCase{L"cover", L".cache/cover.1.bmp", {".cache"}},
        BmpNameCase{L"m3\\stamp.sig", L".cache/m3/stamp.sig.1.bmp", {".cache/m3"}},
        BmpNameCase{L"m2/Отчёт.v2.docx.pdf", L".cache/m2/Отчёт.v2.docx.pdf.1.bmp", {".cache/m2"}}),
    PrintedCaseName());

// The picture's name is one-to-one over the names of a folder's documents: names that differ
// only in an extension, in ".sig" or in letter case, short or too long to keep whole, never share
// one. Nor is any of them a name earlier builds gave ("<base>_<page>.bmp"): a picture they left
// is never taken for another document's page.
TEST(BmpName, NoTwoDocumentsOfAFolderShareAPicture)
{
    const fs::path project = FreshFolder("alike-names");
    const std::wstring folder = PathToWide(project) + L"/";
    const std::wstring longStem(248, L'n');   // with its extension too long to keep whole
    const std::pair<std::wstring, std::wstring> pairs[] = {
        {L"rep.docx", L"rep.docx.pdf"},
        {L"d2.pdf", L"d2.docx"},
        {L"a.pdf", L"a.pdf.sig"},
        {L"a.pdf.sig", L"a.docx.sig"},
        {L"a.sig", L"a.pdf.sig"},
        {L"stamp.sig", L"stamp.sig.sig"},
        {L"stamp", L"stamp.sig"},
        {L"ACT.PDF.SIG", L"ACT.PDF.sig"},
        {L"ACT.PDF.SIG", L"act.pdf.sig"},
        {L"Scan.pdf", L"scan.pdf"},
        {L"Scan.pdf", L"Scan.PDF"},
        {L"Отчёт.pdf", L"ОТЧЁТ.pdf"},
        {L"cover", L"cover.pdf"},
        {L"x.1", L"x"},
        {L"x_1", L"x"},
        {longStem + L".pdf", longStem + L".docx"},
        {longStem + L"a.pdf", longStem + L"b.pdf"},
        {longStem + L".pdf", longStem + L".PDF"},
    };
    const std::wregex earlier(L"_[0-9]+\\.bmp$");
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(WideToUtf8(first) + " / " + WideToUtf8(second));
        const std::wstring one = COMMFC_GetBmpCachePath(L"m1/" + first, folder, 1);
        const std::wstring other = COMMFC_GetBmpCachePath(L"m1/" + second, folder, 1);
        ASSERT_FALSE(one.empty());
        ASSERT_FALSE(other.empty());
        EXPECT_NE(one, other);
        EXPECT_FALSE(std::regex_search(one, earlier)) << WideToUtf8(one);
        EXPECT_FALSE(std::regex_search(other, earlier)) << WideToUtf8(other);
    }
}

TEST(BmpName, LeadingAndDoubledSeparatorsGiveTheSameFolders)
{
    const fs::path project = FreshFolder("project");
    const std::wstring folder = PathToWide(project) + L"/";
    const std::wstring expected = folder + L".cache/m1/sub/x.pdf.1.bmp";
    EXPECT_EQ(COMMFC_GetBmpCachePath(L"\\m1\\sub\\x.pdf", folder, 1), expected);
    EXPECT_EQ(COMMFC_GetBmpCachePath(L"m1//sub\\\\x.pdf", folder, 1), expected);
    EXPECT_EQ(COMMFC_GetBmpCachePath(L"/m1/sub/x.pdf", folder, 1), expected);
    // No folder without a name was made on the way.
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(project / ".cache"))
        made.push_back(fs::relative(e.path(), project / ".cache").string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"m1", "m1/sub"}));
}

TEST(BmpName, PathsNeverLeaveTheCache)
{
    const fs::path root = FreshFolder("escape");
    const fs::path project = root / "project";
    fs::create_directories(project);
    const std::wstring folder = PathToWide(project) + L"/";
    LogMark log;
    for (const wchar_t* rel :
         {L"../x.pdf", L"..\\..\\x.pdf", L"m1/../../x.pdf", L"m1/./x.pdf", L"m1/..", L"..", L"/../x.pdf"}) {
        EXPECT_EQ(COMMFC_GetBmpCachePath(rel, folder, 1), L"") << WideToUtf8(rel);
    }
    EXPECT_EQ(log.Count("Path leaves .cache: "), 7u);
    // Nothing was created beside the project or beside the cache.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(project), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(project / ".cache"));

    // A symbolic link in the cache does not lead it elsewhere.
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, project / ".cache" / "m1");
    EXPECT_EQ(COMMFC_GetBmpCachePath(L"m1/x.pdf", folder, 1), L"");
    EXPECT_EQ(log.Count("Cannot create dir for add path\n"), 1u);

    // A document outside the project folder has no cache path.
    EXPECT_EQ(COMMFC_GetBmpCachePathOfDoc(PathToWide(root / "other" / "x.pdf"), folder, 1), L"");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(BmpName, CacheThatCannotBeMadeGivesAnEmptyPath)
{
    const fs::path root = FreshFolder("nocache");
    WriteFile(root / "plain-file", "x");
    LogMark log;
    EXPECT_EQ(COMMFC_GetBmpCachePath(L"m1/x.pdf", PathToWide(root / "plain-file") + L"/", 1), L"");
    EXPECT_EQ(log.Count("Cannot create dir for .cache\n"), 1u);

    // A folder level that exists as a file counts as existing; the path is given.
    const fs::path project = root / "project";
    WriteFile(project / ".cache" / "m1", "not a folder");
    EXPECT_EQ(COMMFC_GetBmpCachePath(L"m1/x.pdf", PathToWide(project) + L"/", 1),
              PathToWide(project) + L"/.cache/m1/x.pdf.1.bmp");
}

struct StaleCase {
    const char* name;
    long long docSecond;
    long docNanos;
    long long bmpSecond;
    long bmpNanos;
    bool emptyBmp;
    bool cancel;
    bool expected;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StalenessTest : public ::testing::TestWithParam<StaleCase> {
protected:
    void TearDown() override { _break_background_thread = false; }
};

TEST_P(StalenessTest, ComparesWholeSecondsOfTheLastWrite)
{
    const StaleCase c = GetParam();
    const fs::path folder = FreshFolder("stale");
    const fs::path doc = folder / "doc.pdf";
    const fs::path bmp = folder / "doc_1.bmp";
    WriteFile(doc, "%PDF");
    WriteFile(bmp, c.emptyBmp ? "" : "BM....");
    SetWriteTime(doc, c.docSecond, c.docNanos);
    SetWriteTime(bmp, c.bmpSecond, c.bmpNanos);
    _break_background_thread = c.cancel;
    EXPECT_EQ(COMMFC_NeedReRaster(PathToWide(doc), PathToWide(bmp)), c.expected);
}

constexpr long long T = 1700000000;
INSTANTIATE_TEST_SUITE_P(Times, StalenessTest,
                         ::testing::Values(StaleCase{"SameSecond", T, 900000000, T, 0, false, false, false},
                                           StaleCase{"DocumentOneSecondLater", T + 1, 0, T, 999999999, false, false,
                                                     true},
                                           StaleCase{"BmpNewer", T, 0, T + 5, 0, false, false, false},
                                           StaleCase{"EmptyBmpNewer", T, 0, T + 1, 0, true, false, false},
                                           StaleCase{"EmptyBmpOlder", T + 1, 0, T, 0, true, false, true},
                                           StaleCase{"CancelFlagStale", T + 100, 0, T, 0, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Staleness, MissingOrFolderBmpIsStaleUnlessCancelled)
{
    const fs::path folder = FreshFolder("stale-missing");
    const fs::path doc = folder / "doc.pdf";
    WriteFile(doc, "%PDF");
    fs::create_directories(folder / "dir_1.bmp");
    EXPECT_TRUE(COMMFC_NeedReRaster(PathToWide(doc), PathToWide(folder / "none_1.bmp")));
    EXPECT_TRUE(COMMFC_NeedReRaster(PathToWide(doc), PathToWide(folder / "dir_1.bmp")));
    EXPECT_TRUE(COMMFC_NeedReRaster(PathToWide(doc), L""));
    // A document that is gone cannot be compared: stale.
    WriteFile(folder / "x_1.bmp", "BM");
    EXPECT_TRUE(COMMFC_NeedReRaster(PathToWide(folder / "gone.pdf"), PathToWide(folder / "x_1.bmp")));
    _break_background_thread = true;
    EXPECT_FALSE(COMMFC_NeedReRaster(PathToWide(doc), PathToWide(folder / "none_1.bmp")));
    _break_background_thread = false;
}

struct TempNameCase {
    const wchar_t* source;
    const wchar_t* ext;
    const wchar_t* suffix;   // what follows "TMP<hex>"
};

void PrintTo(const TempNameCase& c, std::ostream* os)
{
    *os << WideToUtf8(c.source) << (*c.ext ? " as " + WideToUtf8(c.ext) : "");
}

class TempNameTest : public ::testing::TestWithParam<TempNameCase> {};

TEST_P(TempNameTest, KeepsTheSourceExtensionOrTheWantedOne)
{
    const TempNameCase c = GetParam();
    const std::wstring name = COMMFC_MakeTempPath(c.source, c.ext);
    const std::wstring temp = GetTempFolder();
    ASSERT_EQ(name.compare(0, temp.size(), temp), 0) << WideToUtf8(name);
    const std::string file = WideToUtf8(name.substr(temp.size()));
    const std::string suffix = WideToUtf8(c.suffix);
    std::smatch m;
    // Named as this run's own, so that what a killed run leaves is found at the next start.
    ASSERT_TRUE(std::regex_match(file, m, std::regex("TMP(" + std::to_string(::getpid()) + "-[0-9A-F]{6})(.*)")))
        << file;
    EXPECT_EQ(m[2].str(), suffix);
    // The number is reserved by its .tmp file until the name is given back.
    const fs::path reserved = WidePath(temp) / ("TMP" + m[1].str() + ".tmp");
    EXPECT_TRUE(fs::exists(reserved));
    WriteFile(WidePath(name), "copy");
    COMMFC_RemoveTempPath(name);
    EXPECT_FALSE(fs::exists(WidePath(name)));
    EXPECT_FALSE(fs::exists(reserved));
}

INSTANTIATE_TEST_SUITE_P(Names, TempNameTest,
                         ::testing::Values(TempNameCase{L"/d/Dossier/m1/Letter.DOCX", L"", L".docx"},
                                           TempNameCase{L"/d/Dossier/m1/Letter.docx.sig", L"", L".sig.docx"},
                                           TempNameCase{L"/d/Dossier/m1/Report.DOC.sig", L"", L".sig.doc"},
                                           TempNameCase{L"/d/Dossier/m1/Report.DOC", L"", L".doc"},
                                           TempNameCase{L"/d/Dossier/m1/Letter.docx", L".pdf", L".pdf"},
                                           TempNameCase{L"/d/Dossier/m1/stamp.sig", L".pdf", L".pdf"},
                                           TempNameCase{L"/d/Dossier/m1/readme", L"", L""},
                                           // A '.' in a folder name is no extension of the file.
                                           TempNameCase{L"/d/Dossier/m1.2/readme", L"", L""},
                                           TempNameCase{L"/d/a.b/../../../etc/passwd", L"", L""}),
                         PrintedCaseName());

TEST(TempName, SignedSourceWithoutInnerExtensionThrowsAndReservesNothing)
{
    const fs::path temp = WidePath(GetTempFolder());
    auto count = [&] { return std::distance(fs::directory_iterator(temp), fs::directory_iterator()); };
    const auto before = count();
    EXPECT_THROW(COMMFC_MakeTempPath(L"/d/Dossier/m3/stamp.sig", L""), std::out_of_range);
    EXPECT_EQ(count(), before);
}

TEST(TempName, NamesAreUniqueAcrossThreads)
{
    std::vector<std::wstring> names(400);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                names[static_cast<std::size_t>(t * 100 + i)] = COMMFC_MakeTempPath(L"a.docx", L"");
        });
    for (auto& th : threads)
        th.join();
    std::set<std::wstring> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    EXPECT_EQ(unique.count(L""), 0u);
    for (const auto& n : names)
        COMMFC_RemoveTempPath(n);
}

// A Word preview killed halfway leaves its temporary copy and the reservation of its name; the next
// start removes them, and the names a living run holds stay.
TEST(TempName, NamesOfAKilledRunGoAtTheNextStart)
{
    const fs::path temp = WidePath(GetTempFolder());
    auto names = [&] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(temp))
            if (entry.path().filename().string().rfind("TMP", 0) == 0)
                found.insert(entry.path().filename().string());
        return found;
    };
    const std::set<std::string> before = names();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::wstring copy = COMMFC_MakeTempPath(L"/d/Dossier/m1/Letter.docx", L"");
        std::ofstream(WidePath(copy)) << "copy";
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::wstring living = COMMFC_MakeTempPath(L"/d/Dossier/m1/Report.doc", L"");
    std::ofstream(WidePath(living)) << "copy";
    ASSERT_EQ(names().size(), before.size() + 4);

    RemoveDeadRunFolders();
    std::set<std::string> after = names();
    for (const std::string& name : before)
        after.erase(name);
    const std::string mine = WidePath(living).filename().string();
    EXPECT_EQ(after, (std::set<std::string>{mine, mine.substr(0, mine.find('.')) + ".tmp"}));
    COMMFC_RemoveTempPath(living);
}

// A ".cache" that is a link to another folder is no cache: the load's sweep deletes nothing there,
// and no picture is written or read through it. One that is a plain file is no cache either.
TEST(CacheSweep, CacheThatIsNoFolderOfTheProjectIsLeftAlone)
{
    const fs::path root = FreshFolder("cachelink");
    const fs::path outside = root / "outside";
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::vector<std::string> planted = {"x_1.bmp", "sub/y_1.bmp",
                                              ".velmora-bmp-" + std::to_string(dead) + "-Abc123"};
    for (const std::string& name : planted)
        WriteFile(outside / name, "");
    const fs::path linked = root / "linked";
    fs::create_directories(linked / "m1");
    WriteFile(linked / "m1" / "x.pdf", "%PDF");
    fs::create_directory_symlink(outside, linked / ".cache");
    const fs::path file = root / "file";
    fs::create_directories(file);
    WriteFile(file / ".cache", "not a folder");

    for (const fs::path& project : {linked, file}) {
        SCOPED_TRACE(project.filename().string());
        COMMFC_SweepCache(PathToWide(project) + L"/");
        EXPECT_EQ(COMMFC_GetBmpCachePath(L"m1/x.pdf", PathToWide(project) + L"/", 1), L"");
        EXPECT_EQ(COMMFC_GetBmpCachePathOfDoc(PathToWide(project / "m1" / "x.pdf"), PathToWide(project) + L"/", 1),
                  L"");
    }
    for (const std::string& name : planted)
        EXPECT_TRUE(fs::exists(outside / name)) << name;
    EXPECT_FALSE(fs::exists(outside / "m1"));
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(outside), fs::recursive_directory_iterator()), 4);
}

// Any name the file system takes gets a picture name that it takes too: the usual one while it
// fits, else a shortened one that is the document's own and the same on every call.
TEST(BmpName, LongNamesGetAPictureNameThatFitsAndIsTheirOwn)
{
    const fs::path project = FreshFolder("long-names");
    const std::wstring folder = PathToWide(project) + L"/";
    auto cyrillic = [](std::size_t bytes) {   // two bytes a letter
        std::wstring s;
        for (std::size_t i = 0; i < bytes / 2; ++i)
            s += static_cast<wchar_t>(L'а' + i % 32);
        return s;
    };
    const std::wstring name249 = cyrillic(244) + L"x.pdf";   // its picture's usual name: 255 bytes
    const std::wstring base251 = cyrillic(250) + L"y";       // with ".pdf": 255 bytes, the longest name
    const std::wstring base246 = cyrillic(246);              // with ".pdf": its usual name would be 256 bytes
    struct Case {
        const char* name;
        std::wstring rel;
        std::wstring usual;   // the usual picture name, or empty when it cannot fit
    };
    const Case cases[] = {
        {"249 bytes of Cyrillic", L"m1/" + name249, name249 + L".1.bmp"},
        {"the longest PDF name", L"m1/" + base251 + L".pdf", L""},
        {"250 bytes as a PDF", L"m1/" + base246 + L".pdf", L""},
        {"the same as a DOCX", L"m1/" + base246 + L".docx", L""},
        {"the same signed", L"m1/" + base246 + L".pdf.sig", L""},
        {"a Latin name", L"m1/" + std::wstring(251, L'n') + L".pdf", L""},
    };
    std::set<std::wstring> names;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(WideToUtf8(c.rel.substr(3)).size(), kMaxFileNameBytes);
        const std::wstring bmp = COMMFC_GetBmpCachePath(c.rel, folder, 1);
        ASSERT_EQ(bmp.rfind(folder + L".cache/m1/", 0), 0u);
        const std::wstring name = bmp.substr(folder.size() + 10);
        const std::string bytes = WideToUtf8(name);
        EXPECT_LE(bytes.size(), kMaxFileNameBytes);
        EXPECT_EQ(Utf8ToWide(bytes), name) << "cut inside a character";
        if (!c.usual.empty())
            EXPECT_EQ(name, c.usual);
        else
            EXPECT_TRUE(std::regex_search(bytes, std::regex("~[0-9a-f]{32}~1\\.bmp$"))) << bytes;
        EXPECT_EQ(COMMFC_GetBmpCachePath(c.rel, folder, 1), bmp) << "not the same on a second call";
        // A picture can be written under it.
        std::ofstream(WidePath(bmp)) << "x";
        EXPECT_TRUE(fs::exists(WidePath(bmp)));
        names.insert(name);
    }
    // The PDF, the DOCX and the signed PDF of one name too.
    EXPECT_EQ(names.size(), std::size(cases));
}
