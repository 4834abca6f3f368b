// First-page rasters on the conversion pool: PDFs, damaged and empty files, cancel, no pool, no
// office, several workers on one document, long names and pictures that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include "support/RecordingServices.h"
#include "foundation/Helpers.h"
#include "preview/Commfc.h"
#include "preview/PreviewCache.h"
#include "preview/Raster.h"
#include "windowservices/BackgroundJobs.h"
#include "PreviewTestSupport.h"

using namespace previewtest;
namespace fs = std::filesystem;

namespace {

// An encrypted copy of a PDF that opens only with the user password.
void WriteEncryptedPdf(const fs::path& plain, const fs::path& encrypted)
{
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    ASSERT_NE(ctx, nullptr);
    pdf_document* doc = nullptr;
    bool ok = true;
    fz_try(ctx)
    {
        doc = pdf_open_document(ctx, plain.c_str());
        pdf_write_options opts = pdf_default_write_options;
        opts.do_encrypt = PDF_ENCRYPT_AES_128;
        std::snprintf(opts.upwd_utf8, sizeof opts.upwd_utf8, "%s", "secret");
        std::snprintf(opts.opwd_utf8, sizeof opts.opwd_utf8, "%s", "owner");
        pdf_save_document(ctx, doc, encrypted.c_str(), &opts);
    }
    fz_always(ctx) { pdf_drop_document(ctx, doc); }
    fz_catch(ctx) { ok = false; }
    fz_drop_context(ctx);
    ASSERT_TRUE(ok);
}

class RasterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _break_background_thread = false;
        // Tests that take soffice off the path give it back for the tests after them.
        savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        project = FreshFolder("project");
        folder = PathToWide(project) + L"/";
        COMMFC::COMMFC_Pool_Init(1);
        ASSERT_TRUE(_poolInited);
        _pool->wait();
    }
    void TearDown() override
    {
        _break_background_thread = false;
        COMMFC_DeInit();
        setenv("PATH", savedPath.c_str(), 1);
    }

    std::string savedPath;

    std::wstring Doc(const std::string& rel, const std::string& bytes)
    {
        WriteFile(project / rel, bytes);
        return folder + Utf8ToWide(rel);
    }
    fs::path CacheBmp(const std::string& rel) { return project / ".cache" / rel; }
    void Raster(const std::wstring& doc, NotifyWindow window = NotifyWindow::MainWindow)
    {
        COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, window);
        _pool->wait();
    }
    std::vector<int> Posted()
    {
        std::lock_guard lock(services.mutex);
        return services.posted;
    }

    RecordingServices services;
    fs::path project;
    std::wstring folder;
};

}   // namespace

TEST_F(RasterTest, PdfFirstPageBecomesABmpWithTheTextWhereItIs)
{
    // Two pages: only the first is drawn (the second is black all over).
    const std::string pdf =
        MakePdf({{200, 100, "BT /F1 40 Tf 20 40 Td (HELLO) Tj ET"}, {200, 100, "0 0 0 rg 0 0 200 100 re f"}});
    const std::wstring doc = Doc("m3/Scan.PDF", pdf);
    LogMark log;
    Raster(doc);

    const Bmp bmp = ReadBmp(CacheBmp("m3/Scan.PDF.1.bmp"));
    ASSERT_TRUE(bmp.ok) << log.Since();
    EXPECT_EQ(bmp.width, 200);
    EXPECT_EQ(bmp.height, 100);
    // The text lies at x 20..140, y 30..62 from the top; the rest of the page is white.
    EXPECT_GT(bmp.DarkIn(20, 30, 140, 62), 300);
    EXPECT_EQ(bmp.DarkIn(0, 0, 200, 25), 0);
    EXPECT_EQ(bmp.DarkIn(0, 66, 200, 100), 0);
    EXPECT_EQ(bmp.DarkIn(150, 0, 200, 100), 0);
    // Letters: a vertical stroke of the "H" at its left edge.
    EXPECT_GT(bmp.DarkIn(20, 32, 28, 60), 100);
    EXPECT_EQ(Posted(), std::vector<int>{IDC_RASTER_HAS_FINISHED});

    const std::string text = log.Since();
    EXPECT_NE(text.find("COMMFC_Raster_Doc_or_Pdf_async>>>>\n"), std::string::npos);
    // The worker's own lines may come between the caller's once the task is queued.
    const std::size_t queued = text.find("before detach_task\npool inited = 1\n");
    ASSERT_NE(queued, std::string::npos);
    EXPECT_NE(text.find("COMMFC_Raster_Doc_or_Pdf_async<<<<<<<\n", queued), std::string::npos);
    // The caller's closing line may come between the worker's two.
    const std::size_t counted = text.find("page_count = 2\n");
    ASSERT_NE(counted, std::string::npos) << text;
    EXPECT_NE(text.find("200 100\n", counted), std::string::npos) << text;
    EXPECT_NE(text.find("COMMFC_Raster_Doc_or_Pdf_async before PostMessage\n"), std::string::npos);
    EXPECT_EQ(text.find("COMMFC_Doc2Pdf>>>>>"), std::string::npos);
    // Fresh now: a selection would show it without a new raster.
    EXPECT_FALSE(COMMFC_NeedReRaster(doc, PathToWide(CacheBmp("m3/Scan.PDF.1.bmp"))));
}

TEST_F(RasterTest, SignedPdfIsRenderedDirectlyIntoAGivenPathAndNoWindowHearsOfIt)
{
    const std::wstring doc = Doc("m3/act.pdf.sig", HelloPdf());
    const fs::path given = project / "elsewhere.bmp";
    LogMark log;
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::None, PathToWide(given));
    _pool->wait();
    EXPECT_TRUE(ReadBmp(given).ok);
    EXPECT_FALSE(fs::exists(project / ".cache"));
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(log.Count("before PostMessage"), 0u);
}

struct BadPdfCase {
    const char* name;
    std::string bytes;   // empty: the encrypted one, made by the test
    const char* line;    // the log line of the failing step
};

void PrintTo(const BadPdfCase& c, std::ostream* os) { *os << c.name; }

class BadPdfTest : public RasterTest, public ::testing::WithParamInterface<BadPdfCase> {};

TEST_P(BadPdfTest, EndsWithALogLineNoBmpAndTheWorkerGoesOn)
{
    const BadPdfCase c = GetParam();
    std::wstring bad;
    if (c.bytes.empty()) {
        const std::wstring plain = Doc("m1/plain.pdf", HelloPdf());
        WriteEncryptedPdf(WidePath(plain), project / "m1" / "bad.pdf");
        bad = folder + L"m1/bad.pdf";
    } else {
        bad = Doc("m1/bad.pdf", c.bytes);
    }
    const std::wstring good = Doc("m1/good.pdf", HelloPdf());
    LogMark log;
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(bad, folder, NotifyWindow::MainWindow);
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(good, folder, NotifyWindow::MainWindow);
    _pool->wait();

    EXPECT_NE(log.Since().find(c.line), std::string::npos) << log.Since();
    EXPECT_EQ(log.Count("COMMFC_Raster_Doc_or_Pdf 07\n"), 1u);
    // The empty marker of the failed raster is gone; the pane will show nothing.
    EXPECT_FALSE(fs::exists(CacheBmp("m1/bad.pdf.1.bmp")));
    EXPECT_TRUE(ReadBmp(CacheBmp("m1/good.pdf.1.bmp")).ok);
    // Both tasks told the window that they ended.
    EXPECT_EQ(Posted(), (std::vector<int>{IDC_RASTER_HAS_FINISHED, IDC_RASTER_HAS_FINISHED}));
}

INSTANTIATE_TEST_SUITE_P(Documents, BadPdfTest,
                         ::testing::Values(BadPdfCase{"Damaged", "%PDF-1.4\nthis is no pdf at all\n", "cannot "},
                                           BadPdfCase{"NoPages", MakePdf({}), "page_count = 0\n"},
                                           BadPdfCase{"NotAPdfAtAll", std::string(1, '\0') + "garbage",
                                                      "cannot open document\n"},
                                           BadPdfCase{"Encrypted", "", "document needs a password\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RasterTest, PdfWithoutPagesLogsItsCountThenTheRenderFailure)
{
    const std::wstring doc = Doc("empty.pdf", MakePdf({}));
    LogMark log;
    Raster(doc);
    EXPECT_NE(log.Since().find("page_count = 0\n"), std::string::npos);
    EXPECT_NE(log.Since().find("cannot render page\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(CacheBmp("empty.pdf.1.bmp")));
}

TEST_F(RasterTest, FailedRasterIsNotRequeuedUntilTheDocumentChanges)
{
    // A failed raster posts 999; the selection then finds no BMP and asks again.
    const std::wstring doc = Doc("m2/broken.pdf", "%PDF-1.4 broken");
    const fs::path path = WidePath(doc);
    LogMark log;
    Raster(doc);
    ASSERT_EQ(Posted().size(), 1u);
    ASSERT_TRUE(COMMFC_NeedReRaster(doc, PathToWide(CacheBmp("m2/broken.pdf.1.bmp"))));
    for (int i = 0; i < 3; ++i)
        Raster(doc);
    EXPECT_EQ(Posted().size(), 1u);
    EXPECT_EQ(log.Count("COMMFC_Raster_Doc_or_Pdf>>>>\n"), 1u);
    EXPECT_EQ(log.Count("raster failed before for this version of "), 3u);

    // A new version of the file is tried again, and succeeds.
    WriteFile(path, HelloPdf());
    SetWriteTime(path, 1800000000);
    Raster(doc);
    EXPECT_EQ(Posted().size(), 2u);
    EXPECT_TRUE(ReadBmp(CacheBmp("m2/broken.pdf.1.bmp")).ok);
}

TEST_F(RasterTest, AbsurdPageSizeIsCapped)
{
    const std::wstring doc = Doc("poster.pdf", MakePdf({{100000, 50000, "0 0 0 rg 0 0 50000 50000 re f"}}));
    LogMark log;
    Raster(doc);
    const Bmp bmp = ReadBmp(CacheBmp("poster.pdf.1.bmp"));
    ASSERT_TRUE(bmp.ok) << log.Since();
    EXPECT_LE(bmp.width, kMaxRasterSide);
    EXPECT_LE(static_cast<std::int64_t>(bmp.width) * bmp.height, kMaxRasterPixels);
    EXPECT_NEAR(static_cast<double>(bmp.width) / bmp.height, 2.0, 0.01);
    // The left half is the black square, the right half white.
    EXPECT_TRUE(bmp.Dark(bmp.width / 4, bmp.height / 2));
    EXPECT_FALSE(bmp.Dark(bmp.width * 3 / 4, bmp.height / 2));
    EXPECT_EQ(log.Count("page size capped\n"), 1u);
}

TEST_F(RasterTest, CancelFlagQueuesNothingAndAStartedTaskOnlyPosts)
{
    const std::wstring doc = Doc("m1/a.pdf", HelloPdf());
    LogMark log;
    _break_background_thread = true;
    Raster(doc);
    EXPECT_EQ(log.Count("_break_background_thread return\n"), 1u);
    EXPECT_EQ(log.Count("before detach_task"), 0u);
    EXPECT_TRUE(Posted().empty());
    _break_background_thread = false;

    // Queued behind a task that holds the worker; the flag is set before it starts.
    std::atomic<bool> release{false};
    ASSERT_TRUE(COMMFC_QueueTask([&] {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    ASSERT_TRUE(WaitUntil([] { return COMMFC_Pool_GetTasksRunning() == 1 && COMMFC_Pool_GetTasksQueued() == 0; }));
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::MainWindow);
    EXPECT_EQ(COMMFC_Pool_GetTasksQueued(), 1);
    _break_background_thread = true;
    release = true;
    _pool->wait();
    EXPECT_EQ(Posted(), std::vector<int>{IDC_RASTER_HAS_FINISHED});
    EXPECT_FALSE(fs::exists(project / ".cache"));
    EXPECT_EQ(log.Count("COMMFC_Raster_Doc_or_Pdf 01\n"), 0u);
}

TEST_F(RasterTest, WithoutAPoolNothingIsQueuedAndNobodyIsTold)
{
    COMMFC_DeInit();
    _pool.reset();
    _poolInited = false;
    const std::wstring doc = Doc("a.pdf", HelloPdf());
    LogMark log;
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::MainWindow);
    EXPECT_EQ(log.Count("ERROR!!!!! pool is null"), 1u);
    EXPECT_TRUE(Posted().empty());
    EXPECT_FALSE(fs::exists(project / ".cache"));
}

TEST_F(RasterTest, WithoutSofficeWordDocumentsFailAndPdfsStillPreview)
{
    // No soffice anywhere on the path.
    const fs::path empty = FreshFolder("no-office");
    setenv("PATH", empty.c_str(), 1);
    COMMFC::COMMFC_Pool_DeInit();
    LogMark log;
    COMMFC_Init();
    EXPECT_FALSE(_isInitted);
    COMMFC::COMMFC_Pool_Init(2);
    _pool->wait();
    const std::wstring docx = Doc("m1/Letter.docx", HelloDocx());
    const std::wstring doc = Doc("m1/Letter.DOC", "not really a doc");
    const std::wstring pdf = Doc("m1/Scan.pdf", HelloPdf());
    Raster(docx);
    Raster(doc);
    Raster(pdf);

    const std::string text = log.Since();
    EXPECT_NE(text.find("COMMFC_Init>>>>\n"), std::string::npos);
    EXPECT_NE(text.find("COMMFC_Init>>>> FALSE\n"), std::string::npos);
    // No office was tried on any worker.
    EXPECT_EQ(log.Count("before _pWordApps[ind].CreateInstance\n"), 0u);
    for (const auto& slot : _pWordApps)
        EXPECT_FALSE(slot);
    EXPECT_EQ(log.Count("COMMFC_Doc2Pdf FAILR !_isInitted\n"), 2u);
    EXPECT_EQ(log.Count("COMMFC_Doc2Pdf return fail!"), 2u);
    EXPECT_FALSE(fs::exists(CacheBmp("m1/Letter.docx.1.bmp")));
    EXPECT_FALSE(fs::exists(CacheBmp("m1/Letter.DOC.1.bmp")));
    EXPECT_TRUE(ReadBmp(CacheBmp("m1/Scan.pdf.1.bmp")).ok);
    EXPECT_EQ(Posted().size(), 3u);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(WidePath(GetTempFolder())))
        EXPECT_NE(e.path().filename().string().rfind("TMP", 0), 0u) << e.path();
}

TEST_F(RasterTest, SignedFileWithoutInnerExtensionEndsThroughTheExceptionPath)
{
    // stamp.sig is no PDF: it goes to the office, where naming its copy fails.
    const fs::path fakeOffice = FreshFolder("office");
    WriteFile(fakeOffice / "soffice", "#!/bin/sh\necho LibreOffice 0.0\n");
    fs::permissions(fakeOffice / "soffice", fs::perms::owner_all);
    setenv("PATH", fakeOffice.c_str(), 1);
    COMMFC_Init();
    ASSERT_TRUE(_isInitted);
    COMMFC_SetOfficeStartLimit(std::chrono::milliseconds(200));
    COMMFC::COMMFC_Pool_Init(1);
    _pool->wait();
    const std::wstring doc = Doc("m3/stamp.sig", "signed bytes");
    LogMark log;
    Raster(doc);
    EXPECT_NE(log.Since().find("detach_task EXCETION! "), std::string::npos) << log.Since();
    EXPECT_FALSE(fs::exists(CacheBmp("m3/stamp.sig.1.bmp")));
    EXPECT_EQ(Posted(), std::vector<int>{IDC_RASTER_HAS_FINISHED});
}

TEST_F(RasterTest, RastersOfOneDocumentOnSeveralWorkersLeaveOneWholeBmp)
{
    COMMFC::COMMFC_Pool_DeInit();
    COMMFC::COMMFC_Pool_Init(4);
    _pool->wait();
    const std::wstring doc = Doc("m1/shared.pdf", MakePdf({{595, 842, "BT /F1 40 Tf 20 700 Td (SHARED) Tj ET"}}));
    for (int i = 0; i < 24; ++i)
        COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::None);
    _pool->wait();
    const Bmp bmp = ReadBmp(CacheBmp("m1/shared.pdf.1.bmp"));
    ASSERT_TRUE(bmp.ok);
    EXPECT_GT(bmp.DarkIn(20, 100, 300, 145), 300);
    // No writer's temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(project / ".cache" / "m1"), fs::directory_iterator()), 1);
}

TEST_F(RasterTest, RequestsForOneDocumentShareOneTaskAndAFreshPageIsLeftAsItIs)
{
    const std::wstring doc = Doc("m2/Form.pdf", HelloPdf());
    // The worker is held: three requests while the first waits make one task, which tells
    // the window once, since one of them asked for it.
    std::atomic<bool> open{false};
    ASSERT_TRUE(COMMFC_QueueTask([&] {
        while (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    ASSERT_TRUE(WaitUntil([] { return COMMFC_Pool_GetTasksRunning() == 1; }));
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::None);
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::MainWindow);
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::MainWindow);
    EXPECT_EQ(COMMFC_Pool_GetTasksQueued(), 1);
    EXPECT_TRUE(COMMFC_RasterPending(doc));
    open = true;
    _pool->wait();
    EXPECT_FALSE(COMMFC_RasterPending(doc));
    EXPECT_EQ(Posted(), std::vector<int>{IDC_RASTER_HAS_FINISHED});
    struct stat before {};
    ASSERT_EQ(::stat(CacheBmp("m2/Form.pdf.1.bmp").c_str(), &before), 0);

    // Its page is fresh: the next task neither empties nor rewrites it.
    LogMark log;
    Raster(doc);
    struct stat after {};
    ASSERT_EQ(::stat(CacheBmp("m2/Form.pdf.1.bmp").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_NE(log.Since().find("BMP is fresh\n"), std::string::npos);
    EXPECT_EQ(log.Since().find("page_count"), std::string::npos);

    // A purged task gives its place up: the document can be asked for again.
    open = false;
    ASSERT_TRUE(COMMFC_QueueTask([&] {
        while (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    fs::remove(CacheBmp("m2/Form.pdf.1.bmp"));
    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(doc, folder, NotifyWindow::MainWindow);
    _pool->purge();
    EXPECT_FALSE(COMMFC_RasterPending(doc));
    open = true;
    _pool->wait();
    Raster(doc);
    EXPECT_TRUE(ReadBmp(CacheBmp("m2/Form.pdf.1.bmp")).ok);
}

// Names the file system takes up to its limit: the picture is written, and nothing but it is
// left in the cache.
TEST_F(RasterTest, LongNamedDocumentsGetTheirPicture)
{
    std::string cyrillic;
    for (int i = 0; i < 123; ++i)
        cyrillic += "ж";
    const std::string names[] = {
        cyrillic + "x.pdf",       // 247 bytes before the extension
        cyrillic + "ab.pdf",      // 248 + 4: a picture name of 254 bytes
        cyrillic + "abcde.pdf",   // 255 bytes, the longest name
        cyrillic + "a.pdf.sig",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        ASSERT_LE(name.size(), 255u);
        LogMark log;
        const std::wstring doc = Doc("m1/" + name, HelloPdf());
        Raster(doc);
        const std::wstring bmp = COMMFC_GetBmpCachePathOfDoc(doc, folder, 1);
        EXPECT_TRUE(ReadBmp(WidePath(bmp)).ok) << log.Since();
        EXPECT_EQ(log.Count("Pixmap2Bmp ERROR!"), 0u);
    }
    for (const auto& e : fs::directory_iterator(project / ".cache" / "m1")) {
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
        EXPECT_TRUE(ReadBmp(e.path()).ok) << e.path();
    }
}

// A page rendered but not written (here a folder stands where the picture goes) fails once: the
// window's re-evaluations after it queue nothing, until the user asks again or the file changes.
TEST_F(RasterTest, PageThatCannotBeWrittenFailsOnceUntilAskedAgain)
{
    const std::wstring doc = Doc("m3/blocked.pdf", HelloPdf());
    const fs::path picture = CacheBmp("m3/blocked.pdf.1.bmp");
    fs::create_directories(picture);
    LogMark log;
    Raster(doc);
    ASSERT_EQ(Posted().size(), 1u);
    for (int i = 0; i < 3; ++i)
        Raster(doc);   // what the window does when told that the raster ended
    EXPECT_EQ(Posted().size(), 1u);
    EXPECT_EQ(log.Count("COMMFC_Raster_Doc_or_Pdf>>>>\n"), 1u) << log.Since();
    EXPECT_EQ(log.Count("Can't open file for writing\n"), 1u);

    // The user selects the document anew: one more attempt, failing once again.
    COMMFC_ForgetRasterFailure(doc);
    Raster(doc);
    Raster(doc);
    EXPECT_EQ(log.Count("COMMFC_Raster_Doc_or_Pdf>>>>\n"), 2u);
    EXPECT_EQ(Posted().size(), 2u);

    // The way cleared and the file changed: the page is made.
    fs::remove(picture);
    WriteFile(WidePath(doc), HelloPdf() + "\n");
    SetWriteTime(WidePath(doc), 1800000000);
    Raster(doc);
    EXPECT_TRUE(ReadBmp(picture).ok);
    // Nothing of the failed attempts is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(picture.parent_path()), fs::directory_iterator()), 1);
}
