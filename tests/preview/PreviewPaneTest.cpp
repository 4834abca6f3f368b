// The preview pane: the BMP it accepts, the fit of the page on its white sheet, and the
// files that leave it empty.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Helpers.h"
#include "previewui/PreviewPane.h"

namespace fs = std::filesystem;

namespace {

// Saturated, well-separated colours: Near's tolerance of 24 per channel can never mistake one
// quarter for another.
const QColor kRed(220, 20, 20), kGreen(20, 200, 40), kBlue(30, 40, 210), kYellow(230, 220, 30);
// These are compared exactly: kGrey surrounds a shown sheet, kLightGrey fills the whole pane when
// nothing is shown, and kWhite is the sheet.
const QColor kWhite(255, 255, 255), kGrey(128, 128, 128), kLightGrey(192, 192, 192);

// A page of four coloured quarters: the picture shows at once which way up it is drawn.
QColor Quarter(int x, int y, int w, int h)
{
    // The halves are integer halves, so with w = 5 columns 2 to 4 count as right and the right
    // quarters are one column wider than the left ones.
    const bool right = x >= w / 2, bottom = y >= h / 2;
    return bottom ? (right ? kYellow : kBlue) : (right ? kGreen : kRed);
}

// Writes little-endian, as BMP header fields are stored, into a buffer already sized; the caller
// must leave room up to at + 1, or at + 3 for Put32.
void Put16(std::string& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The bytes of a BMP of the page: bits 24 or 32 (pixels B, G, R[, 0]) or 8 (a grey palette),
// rows bottom-up for a positive height and top-down for a negative one.
std::string BmpBytes(int w, int h, int bits = 24, bool topDown = false)
{
    const std::size_t pixelBytes = static_cast<std::size_t>(bits / 8);
    // Rows are rounded up to a multiple of four bytes: width 5 at 24 bits is 15 bytes, and (15 +
    // 3) & ~3 = 16 gives one padding byte; width 30 at 8 bits gives 32.
    const std::size_t rowSize = (static_cast<std::size_t>(w) * pixelBytes + 3) & ~std::size_t{3};
    const std::size_t palette = bits == 8 ? 256 * 4 : 0;
    // The 14-byte file header plus the 40-byte info header put the pixels at 54, or at 1078 behind
    // an 8-bit palette of 256 four-byte entries.
    const std::size_t offset = 54 + palette;
    std::string b(offset + rowSize * static_cast<std::size_t>(h), '\0');
    b[0] = 'B';
    b[1] = 'M';
    // Total size goes at 2, pixel offset at 10, info size at 14, width at 18, height at 22, planes
    // at 26, bit count at 28 and pixel data size at 34; compression at 30 stays zero.
    Put32(b, 2, static_cast<std::uint32_t>(b.size()));
    Put32(b, 10, static_cast<std::uint32_t>(offset));
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<std::uint32_t>(w));
    // A negative height is stored as its two's complement, so -90 becomes 0xFFFFFFA6.
    Put32(b, 22, static_cast<std::uint32_t>(topDown ? -h : h));
    Put16(b, 26, 1);
    Put16(b, 28, static_cast<std::uint16_t>(bits));
    Put32(b, 34, static_cast<std::uint32_t>(rowSize * static_cast<std::size_t>(h)));
    // Palette entry i gets blue, green and red all equal to i, a grey ramp; its fourth byte stays
    // zero.
    for (std::size_t i = 0; i < palette / 4; ++i)
        for (int c = 0; c < 3; ++c)
            b[54 + i * 4 + c] = static_cast<char>(i);
    for (int fileRow = 0; fileRow < h; ++fileRow) {
        // In a bottom-up file the first stored row is the page's last: for h = 90, file row 0
        // holds page row 89, a blue and yellow row.
        const int y = topDown ? fileRow : h - 1 - fileRow;
        char* row = b.data() + offset + static_cast<std::size_t>(fileRow) * rowSize;
        for (int x = 0; x < w; ++x) {
            const QColor c = Quarter(x, y, w, h);
            char* px = row + static_cast<std::size_t>(x) * pixelBytes;
            if (bits == 8) {
                // The red value is written as a palette index, so it shows as a grey of that
                // level, not red.
                px[0] = static_cast<char>(c.red());
            } else {
                px[0] = static_cast<char>(c.blue());
                px[1] = static_cast<char>(c.green());
                px[2] = static_cast<char>(c.red());
            }
        }
    }
    return b;
}

class PreviewPaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter gives each test in the process its own folder, and removing it first clears
        // anything left from an earlier run.
        static int counter = 0;
        folder = fs::path(WideToUtf8(GetTempFolder())) / ("preview-pane-" + std::to_string(++counter));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    std::wstring Write(const std::string& name, const std::string& bytes)
    {
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before any reader opens the path.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return PathToWide(folder / name);
    }

    // A pane whose drawing area (inside its 2-pixel edge) is cw x ch.
    static std::unique_ptr<PreviewPane> Pane(int cw, int ch)
    {
        auto pane = std::make_unique<PreviewPane>();
        // The two-pixel edge on each side adds four to each dimension.
        pane->resize(cw + 4, ch + 4);
        return pane;
    }

    // The drawing area as painted, without the edge.
    static QImage Shot(PreviewPane& pane)
    {
        // Cropping to contentsRect drops the edge, so shot coordinates match FitPreview's, and
        // RGB32 lets pixels be compared as plain colours.
        return pane.grab().toImage().copy(pane.contentsRect()).convertToFormat(QImage::Format_RGB32);
    }

    // Saves the picture into the artifact folder, creating the folder first, so the result can be
    // looked at after the run.
    static void SaveArtifact(const QImage& image, const char* name)
    {
        QDir().mkpath(VELMORA_ARTIFACT_DIR);
        image.save(QString(VELMORA_ARTIFACT_DIR) + "/" + name);
    }

    fs::path folder;
};

::testing::AssertionResult Near(const QColor& got, const QColor& want, int tolerance = 24)
{
    // Each channel may differ by up to the tolerance, so scaled pixels near colour borders still
    // pass while the quarters stay distinguishable.
    if (std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
        std::abs(got.blue() - want.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.name().toStdString() << ", want "
                                         << want.name().toStdString();
}

// ---- The fit ----

struct FitCase {
    const char* name;
    int w, h, cw, ch;
    QRect sheet, page;
};
// Gives gtest the case name to print instead of the struct's raw bytes.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FitTable : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTable, SheetAndPage)
{
    const FitCase& c = GetParam();
    // The pane's own margin constants are passed in, so the expected rectangles below hold only as
    // long as those constants agree with them.
    const PreviewFit fit = FitPreview(c.w, c.h, c.cw, c.ch, kPreviewMarginX, kPreviewMarginY);
    EXPECT_EQ(fit.sheet, c.sheet);
    EXPECT_EQ(fit.page, c.page);
}

// The sheet keeps the page's aspect ratio and is centred: 400 x 800 / 600 = 533.3 gives a sheet
// 533 high at (600 - 533) / 2 = 33. In each row the page is inset by about a tenth of the sheet's
// width across and of its height up and down. A pane with no width or no height gives empty
// rectangles.
INSTANTIATE_TEST_SUITE_P(
    Pages, FitTable,
    ::testing::Values(
        // The worked example: sheet (0, 33) to (400, 566), page at (40, 86) in 320 x 427.
        FitCase{"A4InTallPane", 600, 800, 400, 600, QRect(0, 33, 400, 533), QRect(40, 86, 320, 427)},
        // A tall page in a wide pane fills the height and is centred across.
        FitCase{"TallPageWidePane", 100, 200, 800, 400, QRect(300, 0, 200, 400), QRect(320, 40, 160, 320)},
        // A wide page in a tall pane fills the width and is centred up and down.
        FitCase{"WidePageTallPane", 300, 100, 300, 500, QRect(0, 200, 300, 100), QRect(30, 210, 240, 80)},
        // A small page is enlarged to fill the pane.
        FitCase{"SmallPageEnlarged", 50, 50, 200, 100, QRect(50, 0, 100, 100), QRect(60, 10, 80, 80)},
        FitCase{"ZeroWidthPane", 600, 800, 0, 600, QRect(), QRect()},
        FitCase{"ZeroHeightPane", 600, 800, 400, 0, QRect(), QRect()}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// ---- Drawing ----

TEST_F(PreviewPaneTest, WorkedExampleIsDrawnOnItsSheetTheRightWayUp)
{
    auto pane = Pane(400, 600);
    pane->LoadPreview(Write("page_1.bmp", BmpBytes(600, 800)).c_str());
    ASSERT_TRUE(pane->HasBitmap());
    // BitmapSize reports the file's pixel size, not the size it is scaled to.
    EXPECT_EQ(pane->BitmapSize(), QSize(600, 800));
    const QImage shot = Shot(*pane);
    SaveArtifact(shot, "preview_pane_fit_example.png");
    ASSERT_EQ(shot.size(), QSize(400, 600));

    // Grey above and below the sheet, white margins around the page.
    EXPECT_EQ(QColor(shot.pixel(200, 32)), kGrey);
    EXPECT_EQ(QColor(shot.pixel(200, 566)), kGrey);
    EXPECT_EQ(QColor(shot.pixel(200, 33)), kWhite);
    EXPECT_EQ(QColor(shot.pixel(200, 565)), kWhite);
    // QRect(40, 86, 320, 427) ends at column 359 and row 512, so columns 39 and 360 and rows 85
    // and 513 are white margin just outside the page.
    EXPECT_EQ(QColor(shot.pixel(39, 300)), kWhite);
    EXPECT_EQ(QColor(shot.pixel(360, 300)), kWhite);
    EXPECT_EQ(QColor(shot.pixel(200, 85)), kWhite);
    EXPECT_EQ(QColor(shot.pixel(200, 513)), kWhite);
    // The page fills (40, 86) to (360, 513), its top-left quarter red at the top left.
    EXPECT_TRUE(Near(shot.pixel(41, 87), kRed));
    EXPECT_TRUE(Near(shot.pixel(358, 87), kGreen));
    EXPECT_TRUE(Near(shot.pixel(41, 511), kBlue));
    EXPECT_TRUE(Near(shot.pixel(358, 511), kYellow));
    EXPECT_TRUE(Near(shot.pixel(120, 190), kRed));
    EXPECT_TRUE(Near(shot.pixel(280, 410), kYellow));
}

TEST_F(PreviewPaneTest, NegativeHeightIsDrawnTheSameWayUp)
{
    auto bottomUp = Pane(300, 300);
    auto topDown = Pane(300, 300);
    bottomUp->LoadPreview(Write("up.bmp", BmpBytes(64, 90)).c_str());
    topDown->LoadPreview(Write("down.bmp", BmpBytes(64, 90, 24, true)).c_str());
    ASSERT_TRUE(bottomUp->HasBitmap());
    ASSERT_TRUE(topDown->HasBitmap());
    const QImage a = Shot(*bottomUp);
    const QImage b = Shot(*topDown);
    // Both files describe the same page, so the two painted results must match pixel for pixel.
    EXPECT_TRUE(a == b);
    const PreviewFit fit = FitPreview(64, 90, 300, 300, kPreviewMarginX, kPreviewMarginY);
    // Three pixels in from opposite corners; QRect's right() and bottom() are the last column and
    // row inside the page.
    EXPECT_TRUE(Near(b.pixel(fit.page.left() + 3, fit.page.top() + 3), kRed));
    EXPECT_TRUE(Near(b.pixel(fit.page.right() - 3, fit.page.bottom() - 3), kYellow));
}

TEST_F(PreviewPaneTest, OddWidthRowsArePadded)
{
    // 3 x w + (w mod 4) bytes per row: with a width of 5 each row carries one byte of padding;
    // a reader that ignored it would slant the picture.
    const QImage image = ReadPreviewBmp(Write("odd.bmp", BmpBytes(5, 4)));
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), QSize(5, 4));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(QColor(image.pixel(x, y)), Quarter(x, y, 5, 4)) << x << "," << y;
}

// ---- Files that leave the pane empty ----

struct EmptyCase {
    const char* name;
    std::function<std::wstring(PreviewPaneTest&)> make;   // the path given to the pane (may be empty)
};
void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyPaneTable : public PreviewPaneTest, public ::testing::WithParamInterface<EmptyCase> {
public:
    // Write is protected; these public wrappers let the case lambdas, which only get a
    // PreviewPaneTest&, reach it after a static_cast back to EmptyPaneTable, which holds because
    // each case runs in this fixture.
    std::wstring Make(const std::string& name, const std::string& bytes) { return Write(name, bytes); }
    std::wstring Folder() const { return PathToWide(folder); }
};

TEST_P(EmptyPaneTable, ShowsOnlyTheGround)
{
    auto pane = Pane(120, 160);
    // A picture shown before goes in any case.
    pane->LoadPreview(Make("good.bmp", BmpBytes(30, 40)).c_str());
    ASSERT_TRUE(pane->HasBitmap());

    const std::wstring path = GetParam().make(*this);
    // A case that returns an empty path is passed to the pane as a null pointer.
    pane->LoadPreview(path.empty() ? nullptr : path.c_str());
    EXPECT_FALSE(pane->HasBitmap());
    const QImage shot = Shot(*pane);
    // Every seventh pixel in both directions must be the light grey ground; a leftover sheet would
    // show white or kGrey.
    for (int y = 0; y < shot.height(); y += 7)
        for (int x = 0; x < shot.width(); x += 7)
            ASSERT_EQ(QColor(shot.pixel(x, y)), kLightGrey) << x << "," << y;
}

// The 8-bit and 32-bit files are well formed yet must leave the pane empty, alongside damaged
// headers and paths that name no readable file.
INSTANTIATE_TEST_SUITE_P(
    Files, EmptyPaneTable,
    ::testing::Values(
        EmptyCase{
            "EightBit",
            [](PreviewPaneTest& t) { return static_cast<EmptyPaneTable&>(t).Make("8.bmp", BmpBytes(30, 40, 8)); }},
        EmptyCase{
            "ThirtyTwoBit",
            [](PreviewPaneTest& t) { return static_cast<EmptyPaneTable&>(t).Make("32.bmp", BmpBytes(30, 40, 32)); }},
        EmptyCase{"TruncatedPixels",
                  [](PreviewPaneTest& t) {
                      std::string b = BmpBytes(30, 40);
                      b.resize(b.size() - 3);   // the last row is three bytes short
                      return static_cast<EmptyPaneTable&>(t).Make("cut.bmp", b);
                  }},
        EmptyCase{"TruncatedHeader",
                  [](PreviewPaneTest& t) {
                      // Forty bytes end inside the 54-byte headers.
                      return static_cast<EmptyPaneTable&>(t).Make("head.bmp", BmpBytes(30, 40).substr(0, 40));
                  }},
        EmptyCase{"HugeDimensionsInATinyFile",
                  [](PreviewPaneTest& t) {
                      // A 2 x 2 file is 54 + 2 x 8 = 70 bytes, while the patched header claims a
                      // width of 0x7FFFFFFF.
                      std::string b = BmpBytes(2, 2);
                      Put32(b, 18, 0x7FFFFFFF);
                      Put32(b, 22, 0x80000000u);   // the most negative height
                      return static_cast<EmptyPaneTable&>(t).Make("huge.bmp", b);
                  }},
        EmptyCase{"PixelOffsetBeyondTheFile",
                  [](PreviewPaneTest& t) {
                      std::string b = BmpBytes(4, 4);
                      // The 4 x 4 file is 54 + 4 x 12 = 102 bytes, far short of this pixel offset.
                      Put32(b, 10, 0xFFFFFFF0u);
                      return static_cast<EmptyPaneTable&>(t).Make("offset.bmp", b);
                  }},
        EmptyCase{"ZeroBytes", [](PreviewPaneTest& t) { return static_cast<EmptyPaneTable&>(t).Make("zero.bmp", ""); }},
        EmptyCase{"NotBM",
                  [](PreviewPaneTest& t) {
                      std::string b = BmpBytes(30, 40);
                      b[0] = 'X';
                      return static_cast<EmptyPaneTable&>(t).Make("xm.bmp", b);
                  }},
        EmptyCase{"Folder", [](PreviewPaneTest& t) { return static_cast<EmptyPaneTable&>(t).Folder(); }},
        EmptyCase{"Missing",
                  [](PreviewPaneTest& t) { return static_cast<EmptyPaneTable&>(t).Folder() + L"/none.bmp"; }},
        EmptyCase{"NoPath", [](PreviewPaneTest&) { return std::wstring(); }}),
    [](const ::testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.name); });

TEST_F(PreviewPaneTest, SameBmpTwiceShowsItOnce)
{
    auto pane = Pane(200, 200);
    const std::wstring path = Write("twice.bmp", BmpBytes(40, 40));
    pane->LoadPreview(path.c_str());
    const QImage first = Shot(*pane);
    // Loading the same path again must keep the bitmap and produce an identical picture.
    pane->LoadPreview(path.c_str());
    EXPECT_TRUE(pane->HasBitmap());
    EXPECT_EQ(pane->BitmapSize(), QSize(40, 40));
    EXPECT_TRUE(Shot(*pane) == first);
}

TEST_F(PreviewPaneTest, PaneWithoutAreaPaintsNothing)
{
    // A 0 x 0 drawing area still leaves a 4 x 4 widget because of the edge, so grab returns an
    // image.
    auto pane = Pane(0, 0);
    pane->LoadPreview(Write("p.bmp", BmpBytes(20, 20)).c_str());
    ASSERT_TRUE(pane->HasBitmap());
    EXPECT_FALSE(pane->grab().isNull());
    QImage target(50, 50, QImage::Format_RGB32);
    target.fill(Qt::black);
    QPainter painter(&target);
    // Rectangles of zero width and then zero height must leave the black target untouched; its
    // centre is checked below.
    pane->DrawPreview(painter, QRect(0, 0, 0, 50), kPreviewMarginX, kPreviewMarginY);
    pane->DrawPreview(painter, QRect(0, 0, 50, 0), kPreviewMarginX, kPreviewMarginY);
    painter.end();
    EXPECT_EQ(QColor(target.pixel(25, 25)), QColor(Qt::black));
}

TEST_F(PreviewPaneTest, GlobalLoadGoesToTheMainWindowsPane)
{
    LoadPreview(Write("none.bmp", BmpBytes(8, 8)).c_str());   // no pane: nothing happens
    QWidget parent;
    // _previewX supplies the pane's left edge, which geometry then reports as 17, while 9 is
    // passed as the top.
    _previewX = 17;
    PreviewPane* pane = CreatePreviewWindow(&parent, 9, 100, 120);
    // Creating the pane records it in _hPreviewWnd, through which the global LoadPreview finds it.
    EXPECT_EQ(_hPreviewWnd, pane);
    EXPECT_EQ(pane->geometry(), QRect(17, 9, 100, 120));
    EXPECT_EQ(pane->objectName(), QString::number(IDC_PREVIEW_PANE));
    LoadPreview(Write("g.bmp", BmpBytes(8, 8)).c_str());
    EXPECT_TRUE(pane->HasBitmap());
    // Deleting the pane clears _hPreviewWnd, so the global LoadPreview again has no pane to load
    // into.
    delete pane;
    EXPECT_EQ(_hPreviewWnd, nullptr);
}

}   // namespace
