// The BMP writer: the file's layout byte for byte, sizes that do not fit, a file that cannot be
// opened, and writers of one picture at once.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <thread>

#include <mupdf/fitz.h>

#include "foundation/Helpers.h"
#include "preview/Raster.h"
#include "PreviewTestSupport.h"

using previewtest::FreshFolder;
using previewtest::LE32;
using previewtest::LogMark;
using previewtest::ReadBmp;
using previewtest::ReadFile;
namespace fs = std::filesystem;

namespace {

// A MuPDF pixmap filled by the test.
class TestPixmap {
public:
    TestPixmap(fz_colorspace* (*space)(fz_context*), int w, int h, int alpha)
    {
        ctx_ = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
        pix_ = fz_new_pixmap(ctx_, space ? space(ctx_) : nullptr, w, h, nullptr, alpha);
        fz_clear_pixmap_with_value(ctx_, pix_, 0);
    }
    ~TestPixmap()
    {
        fz_drop_pixmap(ctx_, pix_);
        fz_drop_context(ctx_);
    }
    unsigned char* Pixel(int x, int y) { return pix_->samples + y * pix_->stride + x * pix_->n; }
    fz_pixmap* get() { return pix_; }

private:
    fz_context* ctx_ = nullptr;
    fz_pixmap* pix_ = nullptr;
};

}   // namespace

TEST(BmpLayout, OneByOnePixelIsFiftyEightBytesExactly)
{
    const fs::path folder = FreshFolder("bmp");
    const unsigned char row[4] = {0x11, 0x22, 0x33, 0x00};
    ASSERT_TRUE(WriteBmp24(row, 1, 1, PathToWide(folder / "one.bmp")));
    const std::string bytes = ReadFile(folder / "one.bmp");
    const std::string expected("BM"
                               "\x3A\x00\x00\x00"   // file size 58
                               "\x00\x00\x00\x00"   // reserved
                               "\x36\x00\x00\x00"   // pixel offset 54
                               "\x28\x00\x00\x00"   // info header 40
                               "\x01\x00\x00\x00"   // width
                               "\x01\x00\x00\x00"   // height, bottom-up
                               "\x01\x00"           // planes
                               "\x18\x00"           // 24 bits
                               "\x00\x00\x00\x00"   // no compression
                               "\x00\x00\x00\x00"   // image size
                               "\x00\x00\x00\x00\x00\x00\x00\x00"
                               "\x00\x00\x00\x00\x00\x00\x00\x00"
                               "\x11\x22\x33",
                               57);
    ASSERT_EQ(bytes.size(), 58u);
    EXPECT_EQ(bytes.substr(0, 57), expected);
}

TEST(BmpLayout, RowSizesRoundUpToFourBytes)
{
    struct Case {
        std::int64_t width;
        std::uint64_t row;
    };
    for (const Case c : {Case{1, 4}, Case{2, 8}, Case{3, 12}, Case{4, 12}, Case{595, 1788}, Case{600, 1800}, Case{0, 0},
                         Case{INT_MAX, 6442450944ull}}) {
        EXPECT_EQ(BmpRowSize(c.width), c.row) << c.width;
    }

    // A page of 600 x 800 points: 600 x 800 pixels, S = 1800.
    const fs::path folder = FreshFolder("bmp");
    std::vector<unsigned char> rows(1800 * 800, 0xFF);
    ASSERT_TRUE(WriteBmp24(rows.data(), 600, 800, PathToWide(folder / "page.bmp")));
    const auto bmp = ReadBmp(folder / "page.bmp");
    EXPECT_TRUE(bmp.ok);
    EXPECT_EQ(bmp.fileSize, 54u + 1800u * 800u);

    // Width 595: every row of the file is 1788 bytes.
    std::vector<unsigned char> narrow(1788 * 3, 0x80);
    ASSERT_TRUE(WriteBmp24(narrow.data(), 595, 3, PathToWide(folder / "a4.bmp")));
    EXPECT_EQ(ReadFile(folder / "a4.bmp").size(), 54u + 1788u * 3u);
}

TEST(BmpLayout, RowsAreBottomUpInBlueGreenRedOrder)
{
    // 2 x 2 RGB: top row red, green; bottom row blue, white.
    TestPixmap pix(fz_device_rgb, 2, 2, 0);
    auto set = [&](int x, int y, unsigned char r, unsigned char g, unsigned char b) {
        unsigned char* p = pix.Pixel(x, y);
        p[0] = r;
        p[1] = g;
        p[2] = b;
    };
    set(0, 0, 255, 0, 0);
    set(1, 0, 0, 255, 0);
    set(0, 1, 0, 0, 255);
    set(1, 1, 255, 255, 255);
    const fs::path folder = FreshFolder("bmp");
    ASSERT_TRUE(Pixmap2Bmp(pix.get(), PathToWide(folder / "rgb.bmp")));
    const std::string b = ReadFile(folder / "rgb.bmp");
    ASSERT_EQ(b.size(), 54u + 8u * 2u);
    // File row 0 is the bottom row of the page: blue, white.
    EXPECT_EQ(b.substr(54, 6), std::string("\xFF\x00\x00\xFF\xFF\xFF", 6));
    // File row 1 is the top row: red, green (B, G, R byte order).
    EXPECT_EQ(b.substr(62, 6), std::string("\x00\x00\xFF\x00\xFF\x00", 6));
}

TEST(BmpLayout, AlphaIsSkippedAndGreyIsRepeated)
{
    const fs::path folder = FreshFolder("bmp");
    {
        TestPixmap rgba(fz_device_rgb, 1, 1, 1);
        unsigned char* p = rgba.Pixel(0, 0);
        p[0] = 10;
        p[1] = 20;
        p[2] = 30;
        p[3] = 255;
        ASSERT_TRUE(Pixmap2Bmp(rgba.get(), PathToWide(folder / "rgba.bmp")));
        EXPECT_EQ(ReadFile(folder / "rgba.bmp").substr(54, 3), std::string("\x1E\x14\x0A", 3));
    }
    {
        TestPixmap grey(fz_device_gray, 3, 1, 0);
        grey.Pixel(0, 0)[0] = 0x40;
        grey.Pixel(1, 0)[0] = 0x80;
        grey.Pixel(2, 0)[0] = 0xC0;
        ASSERT_TRUE(Pixmap2Bmp(grey.get(), PathToWide(folder / "grey.bmp")));
        EXPECT_EQ(ReadFile(folder / "grey.bmp").substr(54, 9), std::string("\x40\x40\x40\x80\x80\x80\xC0\xC0\xC0", 9));
    }
    {
        // Grey with alpha: two components, the first one repeated.
        TestPixmap greyAlpha(fz_device_gray, 1, 1, 1);
        greyAlpha.Pixel(0, 0)[0] = 0x55;
        greyAlpha.Pixel(0, 0)[1] = 0xFF;
        ASSERT_TRUE(Pixmap2Bmp(greyAlpha.get(), PathToWide(folder / "ga.bmp")));
        EXPECT_EQ(ReadFile(folder / "ga.bmp").substr(54, 4), std::string("\x55\x55\x55", 3) + '\0');
    }
}

TEST(BmpLayout, SizesThatDoNotFitAreRefusedWithoutWriting)
{
    const fs::path folder = FreshFolder("bmp");
    LogMark log;
    const unsigned char row[4] = {};
    // 4 GiB of pixel rows cannot be described by the file-size field.
    EXPECT_FALSE(WriteBmp24(row, 65536, 65536, PathToWide(folder / "huge.bmp")));
    EXPECT_FALSE(WriteBmp24(row, INT_MAX, INT_MAX, PathToWide(folder / "huge.bmp")));
    EXPECT_FALSE(WriteBmp24(row, 0, 1, PathToWide(folder / "empty.bmp")));
    EXPECT_FALSE(WriteBmp24(row, 1, -1, PathToWide(folder / "neg.bmp")));
    EXPECT_TRUE(fs::is_empty(folder));

    // A pixmap whose header claims a size beyond the limits is refused before any
    // buffer is made for it.
    TestPixmap small(fz_device_rgb, 1, 1, 0);
    fz_pixmap fake = *small.get();
    fake.w = 100000;
    fake.h = 100000;
    fake.stride = 300000;
    EXPECT_FALSE(Pixmap2Bmp(&fake, PathToWide(folder / "fake.bmp")));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(log.Count("Can't open file for writing\n"), 4u);
}

TEST(BmpLayout, WriterThatCannotOpenItsFileSaysSo)
{
    const fs::path folder = FreshFolder("bmp");
    LogMark log;
    const unsigned char row[4] = {};
    EXPECT_FALSE(WriteBmp24(row, 1, 1, PathToWide(folder / "missing-folder" / "x.bmp")));
    EXPECT_FALSE(WriteBmp24(row, 1, 1, L""));
    EXPECT_EQ(log.Count("Can't open file for writing\n"), 2u);
}

TEST(BmpLayout, ConcurrentWritersOfOneBmpNeverMixTheirBytes)
{
    // Two rasters of one document write the same BMP: a reader must only ever find
    // one writer's whole file, and no temporary file may remain.
    const fs::path folder = FreshFolder("bmp");
    const std::wstring target = PathToWide(folder / "doc_1.bmp");
    constexpr int W = 300, H = 200;
    const std::uint64_t rowSize = BmpRowSize(W);
    std::vector<unsigned char> a(rowSize * H, 0x11), b(rowSize * H, 0xEE);
    ASSERT_TRUE(WriteBmp24(a.data(), W, H, target));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string bytes = ReadFile(WidePath(target));
            if (bytes.size() != 54 + rowSize * H) {
                ++torn;
                continue;
            }
            const unsigned char first = static_cast<unsigned char>(bytes[54]);
            for (std::size_t i = 54; i < bytes.size(); ++i)
                if (static_cast<unsigned char>(bytes[i]) != first) {
                    ++torn;
                    break;
                }
            ++reads;
        }
    });
    // The writers go on until the reader has looked often enough, however the threads are scheduled.
    auto writer = [&](const std::vector<unsigned char>& rows) {
        for (int i = 0; (i < 60 || reads < 20) && i < 1000000; ++i)
            EXPECT_TRUE(WriteBmp24(rows.data(), W, H, target));
    };
    std::thread w1(writer, std::cref(a));
    std::thread w2(writer, std::cref(b));
    w1.join();
    w2.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}
