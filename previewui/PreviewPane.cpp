// The preview pane: the first page of the selected document.
#include "previewui/PreviewPane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>

#include "foundation/Helpers.h"
#include "windowservices/WindowThread.h"

// The pane that the free LoadPreview forwards to. CreatePreviewWindow sets it, and the pane's
// destructor clears it only when it still points at that pane; while it is null, LoadPreview does
// nothing.
PreviewPane* _hPreviewWnd = nullptr;
// Left edge given to each pane that CreatePreviewWindow places.
int _previewX = 0;

namespace {

// The pane's ground and the colours of the page's surroundings.
const QColor kPaneBackground(192, 192, 192);   // light grey, as the pane is erased
const QColor kPreviewGround(128, 128, 128);    // grey behind the sheet
const QColor kSheet(255, 255, 255);

// The BMP file header and the 40-byte info header that follows it are read together in one buffer.
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;

// Little-endian: the bytes 36 00 00 00 give 54.
std::uint32_t U32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Reinterpreted as signed, so a negative height (a top-down BMP) keeps its sign.
std::int32_t I32(const unsigned char* p) { return static_cast<std::int32_t>(U32(p)); }
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Reads exactly size bytes at offset; false on a short read or an error.
bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    // pread reads at an explicit offset without moving the file position. It retries on EINTR; a
    // return of 0 means the file ended before size bytes were read.
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Closes the descriptor on every early return of ReadPreviewBmp. A negative descriptor is never
// closed.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

// A path that names a regular file of at least one byte.
bool IsNonEmptyFile(const std::wstring& path)
{
    // Lets LoadPreview skip a missing, empty or non-regular file without opening it.
    struct stat st {};
    return !path.empty() && ::stat(WidePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}   // namespace

// Returns a null QImage on any failure. Only uncompressed 24-bit BMPs with an info header of at
// least 40 bytes are accepted.
QImage ReadPreviewBmp(const std::wstring& path)
{
    if (path.empty())
        return {};
    const int fd = ::open(WidePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    FileCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return {};
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);

    unsigned char head[kFileHeaderSize + kInfoHeaderSize];
    if (fileSize < sizeof head || !ReadAt(fd, head, sizeof head, 0))
        return {};
    const unsigned char* info = head + kFileHeaderSize;
    // Byte 14 of the info header is the bit count; byte 16 is the compression, which must be 0.
    if (head[0] != 'B' || head[1] != 'M' || U16(info + 14) != 24)
        return {};
    if (U32(info) < kInfoHeaderSize || U32(info + 16) != 0)   // another header layout, or compressed
        return {};
    // Byte 10 of the file header gives where the pixel rows start.
    const std::uint64_t offset = U32(head + 10);
    const std::int64_t width = I32(info + 4);
    const std::int64_t height = I32(info + 8);
    // A negative height marks rows stored top-down; only the magnitudes size the image.
    const std::int64_t w = width < 0 ? -width : width;
    const std::int64_t h = height < 0 ? -height : height;
    if (w == 0 || h == 0)
        return {};
    // Rows of 3 bytes per pixel, padded to a multiple of 4. Everything announced must lie
    // inside the file; this also bounds what is allocated by what is on disk.
    const std::uint64_t rowSize = (static_cast<std::uint64_t>(w) * 3 + 3) & ~std::uint64_t{3};
    // Example: w=5 gives 15 bytes, rounded up to 16, so h=3 needs 48 bytes.
    const std::uint64_t pixelBytes = rowSize * static_cast<std::uint64_t>(h);
    // Comparing against fileSize - offset, after checking offset, avoids an overflowing sum.
    if (offset > fileSize || pixelBytes > fileSize - offset)
        return {};

    // Format_BGR888 stores pixels in the same blue-green-red byte order as the BMP, so each row is
    // copied unchanged.
    QImage image(static_cast<int>(w), static_cast<int>(h), QImage::Format_BGR888);
    if (image.isNull())
        return {};
    std::vector<unsigned char> pixels;
    try {
        // A failed allocation yields a null image instead of propagating bad_alloc.
        pixels.resize(static_cast<std::size_t>(pixelBytes));
    } catch (const std::bad_alloc&) {
        return {};
    }
    if (!ReadAt(fd, pixels.data(), pixels.size(), offset))
        return {};
    const bool bottomUp = height > 0;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 3;
    for (std::int64_t row = 0; row < h; ++row) {
        // Bottom-up files store the last scanline first: with h=3, file row 0 goes to scanline 2.
        const std::int64_t target = bottomUp ? h - 1 - row : row;
        // Only w*3 bytes are copied; the row padding is skipped.
        std::memcpy(image.scanLine(static_cast<int>(target)), pixels.data() + static_cast<std::size_t>(row) * rowSize,
                    rowBytes);
    }
    return image;
}

// Scales by the larger of the two ratios so the sheet fits both sides, then centres it. Example: a
// 600x800 page in a 300x300 area gives s≈2.667, a 225x300 sheet at (37,0), and with mx=0.05 an
// inset of 11 on each side. Any non-positive size returns a default PreviewFit.
PreviewFit FitPreview(int w, int h, int cw, int ch, float mx, float my)
{
    PreviewFit fit;
    if (w <= 0 || h <= 0 || cw <= 0 || ch <= 0)
        return fit;
    const float sw = static_cast<float>(w) / static_cast<float>(cw);
    const float sh = static_cast<float>(h) / static_cast<float>(ch);
    const float s = sw > sh ? sw : sh;
    const int m = static_cast<int>(static_cast<float>(w) / s);
    const int r = static_cast<int>(static_cast<float>(h) / s);
    const int o = (cw - m) / 2;
    const int f = (ch - r) / 2;
    fit.sheet = QRect(o, f, m, r);
    const int dx = static_cast<int>(static_cast<float>(m) * mx);
    const int dy = static_cast<int>(static_cast<float>(r) * my);
    fit.page = QRect(o + dx, f + dy, m - 2 * dx, r - 2 * dy);
    return fit;
}

PreviewPane::PreviewPane(QWidget* parent) : QFrame(parent)
{
    // A sunken client edge around a light-grey ground.
    setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    setLineWidth(2);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kPaneBackground);
    setPalette(pal);
    setAutoFillBackground(true);
    // The control id is carried as the object name.
    setObjectName(QString::number(IDC_PREVIEW_PANE));
}

PreviewPane::~PreviewPane()
{
    if (_hPreviewWnd == this)
        _hPreviewWnd = nullptr;
}

void PreviewPane::LoadPreview(const wchar_t* path)
{
    CheckWindowThread("LoadPreview");
    // The old picture is dropped first, so a failed load leaves an empty pane rather than the
    // previous page.
    bitmap_ = QPixmap();
    const std::wstring file = path ? path : L"";
    if (!IsNonEmptyFile(file)) {
        // With no file, the pane repaints at once; a loaded picture is drawn on the next scheduled
        // update.
        repaint();
        return;
    }
    const QImage image = ReadPreviewBmp(file);
    if (!image.isNull())
        bitmap_ = QPixmap::fromImage(image);
    update();
}

void PreviewPane::DrawPreview(QPainter& painter, const QRect& client, float mx, float my) const
{
    // With no picture, only the frame and the erased ground show.
    if (bitmap_.isNull() || client.width() <= 0 || client.height() <= 0)
        return;
    const int cw = client.width();
    const int ch = client.height();
    // Off screen first, then one copy: resizing and repainting do not flicker.
    QPixmap canvas(cw, ch);
    canvas.fill(kPreviewGround);
    const PreviewFit fit = FitPreview(bitmap_.width(), bitmap_.height(), cw, ch, mx, my);
    {
        QPainter p(&canvas);
        p.fillRect(fit.sheet, kSheet);
        // Margins of half the sheet or more leave no page area, so only the white sheet is drawn.
        if (fit.page.width() > 0 && fit.page.height() > 0) {
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.drawPixmap(fit.page, bitmap_, bitmap_.rect());
        }
    }
    painter.drawPixmap(client.topLeft(), canvas);
}

void PreviewPane::paintEvent(QPaintEvent* event)
{
    // The frame is drawn first; contentsRect excludes its lines, so the preview stays inside the
    // edge.
    QFrame::paintEvent(event);
    QPainter painter(this);
    DrawPreview(painter, contentsRect(), kPreviewMarginX, kPreviewMarginY);
}

PreviewPane* CreatePreviewWindow(QWidget* parent, int y, int width, int height)
{
    CheckWindowThread("CreatePreviewWindow");
    // The parent widget owns the pane under Qt's parent-child rules.
    auto* pane = new PreviewPane(parent);
    pane->setGeometry(_previewX, y, width, height);
    pane->show();
    _hPreviewWnd = pane;
    return pane;
}

void LoadPreview(const wchar_t* path)
{
    if (_hPreviewWnd)
        _hPreviewWnd->LoadPreview(path);
}
