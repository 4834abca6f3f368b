// First-page raster of PDF documents through MuPDF, written as a 24-bit BMP.
#include "preview/Raster.h"

#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "foundation/Log.h"
#include "foundation/SignedNames.h"
#include "platform/RunOwnership.h"
#include "preview/Commfc.h"
#include "preview/PreviewCache.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/WindowServices.h"
#include "platform/WriteAll.h"

#include <mupdf/fitz.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kPdfPathBytes = 520;
constexpr std::uint64_t kBmpHeaderBytes = 54;

// A version of a file: which file it is, its last write, its last change and its
// size. A replacement shows in one of them even when it keeps the old file's date.
struct FileVersion {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    long long size = -1;
    bool operator==(const FileVersion&) const = default;
};

bool ReadVersion(const std::wstring& path, FileVersion& version)
{
    struct stat st;
    if (::stat(WideToUtf8(path).c_str(), &st) != 0)
        return false;
    version.device = static_cast<unsigned long long>(st.st_dev);
    version.inode = static_cast<unsigned long long>(st.st_ino);
    version.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    version.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    version.size = static_cast<long long>(st.st_size);
    return true;
}

// What is known of documents' rasters across tasks.
// - failed: documents whose raster failed, with the version of the file that failed. The
//   selection asks again for a document without a BMP whenever a raster ends; a failing
//   one would otherwise be tried for ever.
// - notify: documents with a raster queued or running, and whether the main window wants
//   to hear of its end. One raster per document at a time: a second request only adds its
//   window to the one under way.
struct RasterBook {
    std::mutex mutex;
    std::unordered_map<std::wstring, FileVersion> versions;
    std::unordered_map<std::wstring, bool> notify;
};

RasterBook& Book()
{
    static RasterBook* book = new RasterBook;
    return *book;
}

// A queued raster's place among the pending ones; it is given up when the task ends,
// and also when a purge drops the task unrun.
class PendingEntry {
public:
    explicit PendingEntry(std::wstring doc) : doc_(std::move(doc)) {}
    ~PendingEntry() { Finish(); }
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;
    // Leaves the pending set; true when the main window is to be told.
    bool Finish()
    {
        RasterBook& p = Book();
        std::lock_guard lock(p.mutex);
        if (done_)
            return false;
        done_ = true;
        const auto it = p.notify.find(doc_);
        if (it == p.notify.end())
            return false;
        const bool notify = it->second;
        p.notify.erase(it);
        return notify;
    }

private:
    std::wstring doc_;
    bool done_ = false;
};

// A complete BMP at least as new as the document: nothing to do.
bool BmpIsFresh(const std::wstring& docPath, const std::wstring& bmpPath)
{
    struct stat st;
    return !bmpPath.empty() && ::stat(WideToUtf8(bmpPath).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
           !COMMFC_NeedReRaster(docPath, bmpPath);
}

// Renders into a file of its own beside bmp, which is put in place only while the
// document is still the version that was rendered.
constexpr int kRenderAttempts = 3;

void RememberResult(const std::wstring& doc, bool ok, bool known, const FileVersion& version)
{
    RasterBook& f = Book();
    std::lock_guard lock(f.mutex);
    if (ok)
        f.versions.erase(doc);
    else if (known)
        f.versions[doc] = version;
}

void PutLE(unsigned char* p, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The kind of a document: the text from the last '.' of the whole path on,
// lower-cased; for a signed document the extension before its ".sig".
std::wstring DocumentKind(const std::wstring& path)
{
    return ToLowerW(DocumentKindExtension(path, SigScope::WholePath));
}

// A new empty file of this run's own beside target, under a short name that fits whatever
// the target's name is long: "<folder>/.velmora-bmp-<pid>-XXXXXX", held as this run's for as
// long as *fdOut stays open. Empty when none can be made.
std::string NewFileBeside(const std::string& target, int* fdOut)
{
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    std::string name;
    const int fd = CreateRunTaggedFile(dir, kCacheTempPrefix, name);
    if (fd < 0)
        return {};
    *fdOut = fd;
    return name;
}

void LogMuPdfError(fz_context* ctx, const char* line)
{
    TraceFormat("%s\n", fz_caught_message(ctx));
    TraceText(line);
}

// One render of the document's first page into bmp: a PDF directly, anything else
// through the worker's office first. False when it failed.
bool RenderFirstPage(const std::wstring& docPath, const std::wstring& kind, int index, const std::wstring& bmp)
{
    TraceText("COMMFC_Raster_Doc_or_Pdf 02\n");
    std::wstring pdf = docPath;
    std::wstring tempPdf;
    bool failed = false;
    struct TempPdf {
        std::wstring& path;
        ~TempPdf() { COMMFC_RemoveTempPath(path); }
    } removeTemp{tempPdf};
    if (kind != L".pdf") {
        tempPdf = COMMFC_MakeTempPath(docPath, L".pdf");
        pdf = tempPdf;
        if (!COMMFC_Doc2Pdf(docPath, tempPdf, index)) {
            TraceText("COMMFC_Doc2Pdf return fail!");
            failed = true;
        }
    }
    TraceText("COMMFC_Raster_Doc_or_Pdf 03\n");
    if (!failed) {
        TraceText("COMMFC_Raster_Doc_or_Pdf 04\n");
        char utf8[kPdfPathBytes];
        if (!wc2char(pdf.c_str(), utf8, sizeof utf8)) {
            TraceFormatW(L"wc2char FAIL! for %s\n", pdf.c_str());
            failed = true;
        } else {
            failed = !Pdf2Bmp(utf8, bmp);
        }
        TraceText("COMMFC_Raster_Doc_or_Pdf 05\n");
    }
    return !failed;
}

// The pixel rows, gathered a batch at a time: no copy of the picture is made.
bool WriteRows(int fd, int height, const std::function<const unsigned char*(int fileRow)>& row, std::size_t rowBytes,
               std::uint64_t rowSize)
{
    static const unsigned char zeros[4] = {};
    const std::size_t pad = static_cast<std::size_t>(rowSize) - rowBytes;
    constexpr int kBatch = 256;
    std::vector<iovec> parts;
    parts.reserve(2 * kBatch);
    for (int first = 0; first < height; first += kBatch) {
        parts.clear();
        std::size_t bytes = 0;
        for (int y = first; y < std::min(height, first + kBatch); ++y) {
            parts.push_back({const_cast<unsigned char*>(row(y)), rowBytes});
            if (pad > 0)
                parts.push_back({const_cast<unsigned char*>(zeros), pad});
            bytes += rowBytes + pad;
        }
        // A short write goes on from where it stopped.
        std::size_t done = 0;
        std::size_t at = 0;
        while (done < bytes) {
            const ssize_t n =
                ::writev(fd, parts.data() + at, static_cast<int>(std::min<std::size_t>(parts.size() - at, IOV_MAX)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
            std::size_t left = static_cast<std::size_t>(n);
            while (at < parts.size() && left >= parts[at].iov_len)
                left -= parts[at++].iov_len;
            if (left > 0) {
                parts[at].iov_base = static_cast<unsigned char*>(parts[at].iov_base) + left;
                parts[at].iov_len -= left;
            }
        }
    }
    return true;
}

// Writes the BMP from rows in file order, each rowBytes long, padded with zeros to the BMP's
// row size; the file is put in place only once whole.
bool WriteBmpRows(int width, int height, const std::function<const unsigned char*(int fileRow)>& row,
                  std::size_t rowBytes, const std::wstring& bmpPath)
{
    const std::uint64_t rowSize = BmpRowSize(width);
    const std::uint64_t pixelBytes = rowSize * static_cast<std::uint64_t>(std::max(height, 0));
    if (width <= 0 || height <= 0 || !row || rowBytes > rowSize || pixelBytes > 0xFFFFFFFFull - kBmpHeaderBytes ||
        bmpPath.empty()) {
        TraceText("Can't open file for writing\n");
        return false;
    }

    unsigned char header[kBmpHeaderBytes] = {};
    header[0] = 'B';
    header[1] = 'M';
    PutLE(header + 2, static_cast<std::uint32_t>(kBmpHeaderBytes + pixelBytes), 4);
    PutLE(header + 10, static_cast<std::uint32_t>(kBmpHeaderBytes), 4);
    PutLE(header + 14, 40, 4);
    PutLE(header + 18, static_cast<std::uint32_t>(width), 4);
    PutLE(header + 22, static_cast<std::uint32_t>(height), 4);
    PutLE(header + 26, 1, 2);
    PutLE(header + 28, 24, 2);
    // Compression, pixel-data size, resolutions and colour counts stay 0.

    // Written beside the target under a name of its own, then renamed over it: two
    // rasters of one document never write into the same file, and a reader sees
    // either the old file or the whole new one.
    const std::string target = WideToUtf8(bmpPath);
    int fd = -1;
    const std::string temp = NewFileBeside(target, &fd);
    if (temp.empty()) {
        TraceText("Can't open file for writing\n");
        return false;
    }
    // Held open until renamed: the run's hold on it lasts as long.
    const bool whole = WriteAll(fd, header, kBmpHeaderBytes) == 0 && WriteRows(fd, height, row, rowBytes, rowSize);
    if (!whole) {
        TraceText("fwrite error\nGiving up\n");
        ::unlink(temp.c_str());
        ::close(fd);
        return false;
    }
    HalfDone("preview");
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        TraceText("Can't open file for writing\n");
        ::unlink(temp.c_str());
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        TraceText("fwrite error\nGiving up\n");
        ::unlink(target.c_str());
        return false;
    }
    return true;
}

}   // namespace

std::uint64_t BmpRowSize(std::int64_t width)
{
    if (width <= 0)
        return 0;
    return ((24 * static_cast<std::uint64_t>(width) + 31) / 32) * 4;
}

bool COMMFC_RasterFailedBefore(const std::wstring& docPath)
{
    FileVersion now;
    if (!ReadVersion(docPath, now))
        return false;
    RasterBook& f = Book();
    std::lock_guard lock(f.mutex);
    const auto it = f.versions.find(docPath);
    return it != f.versions.end() && it->second == now;
}

void COMMFC_ForgetRasterFailure(const std::wstring& docPath)
{
    RasterBook& f = Book();
    std::lock_guard lock(f.mutex);
    f.versions.erase(docPath);
}

bool COMMFC_RasterPending(const std::wstring& docPath)
{
    RasterBook& p = Book();
    std::lock_guard lock(p.mutex);
    return p.notify.count(docPath) != 0;
}

namespace {

// Joins a raster of the document already queued or running (true), or registers a new
// one (false), which the caller then queues.
bool JoinPendingRaster(const std::wstring& docPath, bool notifyMainWindow)
{
    RasterBook& p = Book();
    std::lock_guard lock(p.mutex);
    const auto [it, added] = p.notify.emplace(docPath, notifyMainWindow);
    if (added)
        return false;
    it->second = it->second || notifyMainWindow;
    TraceFormatW(L"raster of %s is already under way\n", docPath.c_str());
    return true;
}

}   // namespace

void COMMFC::COMMFC_Raster_Doc_or_Pdf_async(const std::wstring& docPath, const std::wstring& folder,
                                            NotifyWindow window, const std::optional<std::wstring>& bmpPath)
{
    TraceText("COMMFC_Raster_Doc_or_Pdf_async>>>>\n");
    TraceRasterAsyncArgs(docPath.c_str(), folder.c_str(), 1);
    if (_break_background_thread) {
        TraceText("_break_background_thread return\n");
        return;
    }
    try {
        TraceText("before detach_task\n");
        TraceFormat("pool inited = %d\n", _poolInited ? 1 : 0);
        if (COMMFC_RasterFailedBefore(docPath)) {
            TraceFormatW(L"raster failed before for this version of %s, not queued\n", docPath.c_str());
        } else if (!JoinPendingRaster(docPath, window == NotifyWindow::MainWindow)) {
            auto entry = std::make_shared<PendingEntry>(docPath);
            const bool queued = COMMFC_QueueTask([docPath, folder, bmpPath, entry] {
                try {
                    TraceText("raster taks step#0\n");
                    const int index = static_cast<int>(BS::this_thread::get_index().value_or(0));
                    TraceText("before COMMFC_Raster_Doc_or_Pdf\n");
                    COMMFC_Raster_Doc_or_Pdf(docPath, folder, 1, index, bmpPath);
                    TraceText("after COMMFC_Raster_Doc_or_Pdf\n");
                } catch (const std::exception& e) {
                    TraceText("detach_task EXCETION!\n");
                    TraceText(e.what());
                } catch (...) {
                    TraceText("detach_task EXCETION!\n");
                }
                // The window only learns that the task has ended, whatever its outcome.
                if (entry->Finish()) {
                    TraceText("COMMFC_Raster_Doc_or_Pdf_async before PostMessage\n");
                    PostMainWindowCommand(IDC_RASTER_HAS_FINISHED);
                }
            });
            if (!queued) {
                entry->Finish();
                TraceText("ERROR!!!!! pool is null");
                return;
            }
        }
    } catch (const std::exception& e) {
        TraceText("COMMFC_Raster_Doc_or_Pdf_async EXCETION!\n");
        TraceText(e.what());
    }
    TraceText("COMMFC_Raster_Doc_or_Pdf_async<<<<<<<\n");
}

void COMMFC_Raster_Doc_or_Pdf(const std::wstring& docPath, const std::wstring& folder, int page, int index,
                              const std::optional<std::wstring>& bmpPath)
{
    TraceText("COMMFC_Raster_Doc_or_Pdf>>>>\n");
    if (_break_background_thread)
        return;
    FileVersion version;
    bool versionKnown = ReadVersion(docPath, version);
    std::wstring bmp;
    bool failed = false;
    try {
        TraceText("COMMFC_Raster_Doc_or_Pdf 01\n");
        bmp = bmpPath ? *bmpPath : COMMFC_GetBmpCachePathOfDoc(docPath, folder, page);
        if (BmpIsFresh(docPath, bmp)) {
            TraceText("BMP is fresh\n");
            TraceText("COMMFC_Raster_Doc_or_Pdf <<<<<\n");
            return;
        }

        // No picture under its final name before it is whole: the book of rasters under way
        // keeps a second one from starting, and a run killed here leaves only a file of its
        // own name, which the next load of the project removes.
        const std::wstring kind = DocumentKind(docPath);
        // A document replaced while its page was being made is made again: its old
        // page must not pass for the new file's.
        for (int attempt = 1;; ++attempt) {
            // Written here first, held as this run's; gone at the end unless it became the picture.
            struct Staged {
                std::string path;
                OwnedMark held;
                ~Staged()
                {
                    if (!path.empty())
                        ::unlink(path.c_str());
                }
            } stagedFile;
            if (!bmp.empty()) {
                int fd = -1;
                stagedFile.path = NewFileBeside(WideToUtf8(bmp), &fd);
                if (fd >= 0)
                    stagedFile.held.Adopt(fd);
            }
            const std::string& staged = stagedFile.path;
            failed = !RenderFirstPage(docPath, kind, index, Utf8ToWide(staged));
            // The page written under the staged name is a new file: held anew.
            if (!failed && !staged.empty())
                stagedFile.held.Hold(staged);
            // A page rendered but not written (no room, no rights, a name refused) is a failure
            // too: the staged file is still empty.
            struct stat st;
            if (!failed && (staged.empty() || ::lstat(staged.c_str(), &st) != 0 || st.st_size == 0))
                failed = true;
            FileVersion after;
            const bool afterKnown = ReadVersion(docPath, after);
            const bool replaced = afterKnown != versionKnown || (afterKnown && !(after == version));
            if (!replaced) {
                if (!failed && ::rename(staged.c_str(), WideToUtf8(bmp).c_str()) != 0) {
                    TraceText("Can't open file for writing\n");
                    failed = true;
                }
                if (!failed)
                    stagedFile.path.clear();
                break;
            }
            TraceFormatW(L"%s changed while its page was made\n", docPath.c_str());
            version = after;
            versionKnown = afterKnown;
            if (attempt == kRenderAttempts || _break_background_thread) {
                failed = true;
                break;
            }
        }
        TraceText("COMMFC_Raster_Doc_or_Pdf 06\n");
    } catch (const std::exception& e) {
        TraceFormat("detach_task EXCETION! %s\n", e.what());
        failed = true;
    }
    try {
        if (failed) {
            TraceText("COMMFC_Raster_Doc_or_Pdf 07\n");
            // An empty picture left under the final name by an earlier build would pass for
            // fresh; a whole one that another raster completed stays.
            struct stat st;
            const std::string bytes = WideToUtf8(bmp);
            if (!bmp.empty() && ::lstat(bytes.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
                ::unlink(bytes.c_str()) != 0) {
                const int error = errno;
                TraceFormatW(L"CANNOT DELETE 0 BMP, %ld, %s", error, GetSystemErrorText(error).c_str());
            }
        }
        RememberResult(docPath, !failed, versionKnown, version);
    } catch (const std::exception& e) {
        TraceFormat("detach_task EXCETION! %s\n", e.what());
    }
    TraceText("COMMFC_Raster_Doc_or_Pdf <<<<<\n");
}

bool Pdf2Bmp(const char* pdfPathUtf8, const std::wstring& bmpPath)
{
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx) {
        TraceText("cannot create mupdf context\n");
        return false;
    }
    // Set inside fz_try and read in fz_catch: volatile across its longjmp.
    fz_document* volatile doc = nullptr;
    fz_page* volatile page = nullptr;
    fz_pixmap* pix = nullptr;

    // Each step fails on its own line; what exists so far is released.
    auto fail = [&](const char* line) {
        LogMuPdfError(ctx, line);
        fz_drop_page(ctx, page);
        fz_drop_document(ctx, doc);
        fz_drop_context(ctx);
        return false;
    };

    fz_try(ctx) { fz_register_document_handlers(ctx); }
    fz_catch(ctx) { return fail("cannot register document handlers\n"); }

    fz_try(ctx) { doc = fz_open_document(ctx, pdfPathUtf8); }
    fz_catch(ctx) { return fail("cannot open document\n"); }

    // An owner password alone does not keep a page from being shown; a user password does.
    volatile bool locked = false;
    fz_try(ctx) { locked = fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, ""); }
    fz_catch(ctx) { return fail("cannot open document\n"); }
    if (locked) {
        TraceText("document needs a password\n");
        fz_drop_document(ctx, doc);
        fz_drop_context(ctx);
        return false;
    }

    volatile int pageCount = 0;
    fz_try(ctx) { pageCount = fz_count_pages(ctx, doc); }
    fz_catch(ctx) { return fail("cannot count number of pages\n"); }
    TraceFormat("page_count = %d\n", static_cast<int>(pageCount));

    const float zoom = 100;
    const float rotate = 0;
    fz_matrix ctm = fz_scale(zoom / 100, zoom / 100);
    ctm = fz_pre_rotate(ctm, rotate);

    volatile bool capped = false;
    fz_try(ctx)
    {
        page = fz_load_page(ctx, doc, 0);
        const fz_rect bounds = fz_transform_rect(fz_bound_page(ctx, page), ctm);
        const double w = static_cast<double>(bounds.x1) - bounds.x0;
        const double h = static_cast<double>(bounds.y1) - bounds.y0;
        if (!(w >= 1 && h >= 1 && std::isfinite(w) && std::isfinite(h)))
            fz_throw(ctx, FZ_ERROR_GENERIC, "page has no area");
        // An absurd page size would ask for gigabytes: scale it down to the limits.
        double scale = std::min(
            {1.0, kMaxRasterSide / w, kMaxRasterSide / h, std::sqrt(static_cast<double>(kMaxRasterPixels) / (w * h))});
        if (scale < 1.0) {
            // A little less, for the partly covered pixels at the edges.
            scale *= 0.99;
            capped = true;
            ctm = fz_post_scale(ctm, static_cast<float>(scale), static_cast<float>(scale));
        }
        // In the BMP's own byte order (blue, green, red): its rows are written straight from the pixmap.
        pix = fz_new_pixmap_from_page(ctx, page, ctm, fz_device_bgr(ctx), 0);
    }
    fz_catch(ctx) { return fail("cannot render page\n"); }
    if (capped)
        TraceText("page size capped\n");

    TraceFormat("%d %d\n", pix->w, pix->h);
    if (!Pixmap2Bmp(pix, bmpPath))
        TraceText("Pixmap2Bmp ERROR!\n");

    fz_drop_pixmap(ctx, pix);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_context(ctx);
    return true;
}

bool Pixmap2Bmp(const fz_pixmap* pixmap, const std::wstring& bmpPath)
{
    if (!pixmap)
        return false;
    const int w = pixmap->w;
    const int h = pixmap->h;
    const int n = pixmap->n;
    const std::ptrdiff_t stride = pixmap->stride;
    const unsigned char* samples = pixmap->samples;
    const std::uint64_t rowSize = BmpRowSize(w);
    if (w <= 0 || h <= 0 || n <= 0 || !samples || stride < static_cast<std::ptrdiff_t>(w) * n ||
        rowSize * static_cast<std::uint64_t>(h) > 0xFFFFFFFFull - kBmpHeaderBytes) {
        TraceFormat("Pixmap2Bmp: unusable image %d x %d\n", w, h);
        return false;
    }
    // Already blue, green, red without alpha: the rows go to the file as they are, bottom row first.
    if (n == 3 && !pixmap->alpha && pixmap->colorspace && pixmap->colorspace->type == FZ_COLORSPACE_BGR)
        return WriteBmpRows(
            w, h, [samples, stride, h](int y) { return samples + static_cast<std::ptrdiff_t>(h - 1 - y) * stride; },
            static_cast<std::size_t>(w) * 3, bmpPath);
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(static_cast<std::size_t>(rowSize * static_cast<std::uint64_t>(h)));
    } catch (const std::bad_alloc&) {
        TraceFormat("Pixmap2Bmp: no memory for %d x %d\n", w, h);
        return false;
    }
    for (int y = 0; y < h; ++y) {
        const unsigned char* src = samples + static_cast<std::ptrdiff_t>(h - 1 - y) * stride;
        unsigned char* dst = buffer.data() + static_cast<std::size_t>(y) * rowSize;
        if (n >= 3) {
            for (int x = 0; x < w; ++x, src += n, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        } else {
            for (int x = 0; x < w; ++x, src += n, dst += 3)
                dst[0] = dst[1] = dst[2] = src[0];
        }
    }
    return WriteBmp24(buffer.data(), w, h, bmpPath);
}

bool WriteBmp24(const unsigned char* rows, int width, int height, const std::wstring& bmpPath)
{
    const std::uint64_t rowSize = BmpRowSize(width);
    if (!rows)
        return WriteBmpRows(width, height, nullptr, 0, bmpPath);
    return WriteBmpRows(
        width, height, [rows, rowSize](int y) { return rows + rowSize * static_cast<std::uint64_t>(y); },
        static_cast<std::size_t>(rowSize), bmpPath);
}
