#pragma once
// First-page raster: the first page of a document as a 24-bit BMP in the preview
// cache. PDFs are rendered by MuPDF; other documents are converted to a temporary
// PDF by the worker's office first. Rasters run as tasks on the conversion pool.
#include <cstdint>
#include <optional>
#include <string>

struct fz_pixmap;

// Whom a raster task tells that it has ended.
enum class NotifyWindow { None, MainWindow };

namespace COMMFC {
// Queues one raster task, or nothing (cancel flag set, no pool, a document whose raster
// failed for this very version of the file, or one whose raster is already queued or
// running: that one then also tells the window when asked to). folder has its trailing
// separator. A task given the main window posts IDC_RASTER_HAS_FINISHED to it when it ends.
void COMMFC_Raster_Doc_or_Pdf_async(const std::wstring& docPath, const std::wstring& folder, NotifyWindow window,
                                    const std::optional<std::wstring>& bmpPath = std::nullopt);
}   // namespace COMMFC

// Pool worker `index`: writes the BMP of the document's first page (to bmpPath, or
// to the document's cache path).
void COMMFC_Raster_Doc_or_Pdf(const std::wstring& docPath, const std::wstring& folder, int page, int index,
                              const std::optional<std::wstring>& bmpPath);

// Renders page 0 of the PDF at 72 pixels per inch into the BMP. True when a page
// was rendered (also when the BMP could not be written then).
bool Pdf2Bmp(const char* pdfPathUtf8, const std::wstring& bmpPath);
// True when the BMP was written whole.
bool Pixmap2Bmp(const fz_pixmap* pixmap, const std::wstring& bmpPath);
// Writes a 24-bit bottom-up BMP: rows in file order, each BmpRowSize(width) bytes.
// The file is written under a short temporary name of this run's own beside bmpPath
// (kCacheTempPrefix) and then renamed over it, so a reader never finds it half written,
// and what a killed run left is known for its own. True when written whole.
bool WriteBmp24(const unsigned char* rows, int width, int height, const std::wstring& bmpPath);

// Bytes of one BMP row: 3 per pixel, rounded up to a multiple of 4.
std::uint64_t BmpRowSize(std::int64_t width);
// Largest page rendered, in pixels: wider or taller pages are scaled down to fit.
inline constexpr int kMaxRasterSide = 8192;
inline constexpr std::int64_t kMaxRasterPixels = 4096LL * 4096LL;

// Whether a raster of this document is queued or running.
bool COMMFC_RasterPending(const std::wstring& docPath);

// Whether the raster of this document failed for the file as it is now. A failed raster is
// not queued again until the file changes, the user asks again (ForgetRasterFailure) or the
// program starts anew.
bool COMMFC_RasterFailedBefore(const std::wstring& docPath);
void COMMFC_ForgetRasterFailure(const std::wstring& docPath);
