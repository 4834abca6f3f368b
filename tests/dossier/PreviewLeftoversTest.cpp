// A preview killed in the middle of its raster leaves only files of its own name in the cache,
// never a picture under its final name; the next load of the project removes them, and a new
// raster of the document puts its whole picture in place.
#include "TreeTestSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include "dossier/ProjectFile.h"
#include "dossier/SubstanceBranches.h"
#include "foundation/Leftovers.h"
#include "platform/RunOwnership.h"
#include "preview/PreviewCache.h"
#include "preview/Raster.h"
#include "support/PdfFixture.h"

namespace fs = std::filesystem;

namespace {

const char* g_killAt = nullptr;

void KillAtMoment(const char* moment)
{
    if (g_killAt && std::strcmp(moment, g_killAt) == 0)
        ::kill(::getpid(), SIGKILL);
}

std::string PagePdf()
{
    const std::string content = "0 0 1 rg 40 40 500 700 re f";
    return AssemblePdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
                        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"});
}

// Every file under the cache, with its size.
std::map<std::string, std::uintmax_t> CacheFiles(const fs::path& cache)
{
    std::map<std::string, std::uintmax_t> files;
    for (const auto& e : fs::recursive_directory_iterator(cache))
        if (e.is_regular_file())
            files[fs::relative(e.path(), cache).string()] = e.file_size();
    return files;
}

class PreviewLeftoversTest : public StoredProjectFixture {
protected:
    PreviewLeftoversTest() : StoredProjectFixture("preview-leftovers") {}

    // Rasters the document in a child process that dies by SIGKILL at the moment named; its pid.
    pid_t KilledAt(const char* moment, const std::wstring& doc)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            g_killAt = moment;
            SetHalfDoneHookForTests(KillAtMoment);
            COMMFC_Raster_Doc_or_Pdf(doc, _ProjectFolder, 1, 0, std::nullopt);
            ::_exit(0);   // the moment never came
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << moment << " status " << status;
        return child;
    }
};

TEST_F(PreviewLeftoversTest, KilledRasterLeavesNoPictureAndTheNextLoadSweepsTheCache)
{
    _Substantion.assign(1, SubstanceEntry{});
    _Substantion[0].rec.Number = 1;
    _newDocInfo.nSubstantions = 1;
    ASSERT_TRUE(SaveProject());
    const std::wstring first = Make("m1/Письмо.pdf", PagePdf());
    const std::wstring second = Make("m1/m2/Отчёт.pdf", PagePdf());
    const fs::path cache = folder_ / ".cache";

    // Killed with the page written whole under its temporary name, twice, in two folders.
    const pid_t dead1 = KilledAt("preview", first);
    const pid_t dead2 = KilledAt("preview", second);
    std::map<std::string, std::uintmax_t> left = CacheFiles(cache);
    std::size_t deadFiles = 0;
    for (const auto& [name, size] : left) {
        const std::string file = fs::path(name).filename().string();
        EXPECT_EQ(file.rfind(kCacheTempPrefix, 0), 0u) << name << ": a picture under its final name";
        if (file.find(std::to_string(dead1) + "-") != std::string::npos ||
            file.find(std::to_string(dead2) + "-") != std::string::npos)
            ++deadFiles;
    }
    EXPECT_GE(deadFiles, 2u) << testing::PrintToString(left);
    // The selection, meanwhile, still asks for the pages: nothing passes for them.
    EXPECT_TRUE(COMMFC_NeedReRaster(first, COMMFC_GetBmpCachePathOfDoc(first, _ProjectFolder, 1)));

    // What an earlier build left: an empty picture under its final name, which would pass for
    // fresh. And what this run, alive, is writing: it stays.
    std::ofstream(cache / "m1" / "Старое_1.bmp");
    const fs::path living = cache / "m1" / (RunTaggedPrefix(kCacheTempPrefix) + "Abc123");
    std::ofstream(living) << "being written";
    OwnedMark held(living.string());
    // Not of this program: stays.
    std::ofstream(cache / "m1" / ".hidden-by-the-user") << "x";

    ASSERT_TRUE(LoadProject());
    left = CacheFiles(cache);
    EXPECT_EQ(left, (std::map<std::string, std::uintmax_t>{{"m1/" + living.filename().string(), 13},
                                                           {"m1/.hidden-by-the-user", 1}}));
    held.Release();
    fs::remove(living);

    // A new raster puts the whole picture in place.
    COMMFC_Raster_Doc_or_Pdf(first, _ProjectFolder, 1, 0, std::nullopt);
    COMMFC_Raster_Doc_or_Pdf(second, _ProjectFolder, 1, 0, std::nullopt);
    left = CacheFiles(cache);
    EXPECT_EQ(left.size(), 3u) << testing::PrintToString(left);
    EXPECT_EQ(left["m1/Письмо.pdf.1.bmp"], 54u + 1788u * 842u);
    EXPECT_EQ(left["m1/m2/Отчёт.pdf.1.bmp"], 54u + 1788u * 842u);
}

}   // namespace
