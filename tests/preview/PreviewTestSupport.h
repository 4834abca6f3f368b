#pragma once
// Small fixture documents written by the tests themselves, a BMP reader, and a
// view of the log written since a mark.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "support/PdfFixture.h"
#include "support/ZipFixture.h"

namespace previewtest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh folder of its own under the process's private temporary folder.
inline fs::path FreshFolder(const std::string& name)
{
    static std::atomic<int> counter{0};
    const fs::path folder = WidePath(GetTempFolder()) / (name + "-" + std::to_string(++counter));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Sets the file's last-write time to a whole second plus a fraction.
inline void SetWriteTime(const fs::path& path, long long seconds, long nanoseconds = 0)
{
    timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = nanoseconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The log written from the mark's construction on.
class LogMark {
public:
    LogMark() : path_(WidePath(GetTempFolder() + L"Velmora_Log.txt"))
    {
        TraceText("");
        mark_ = ReadFile(path_).size();
    }
    std::string Since() const
    {
        const std::string all = ReadFile(path_);
        return all.size() >= mark_ ? all.substr(mark_) : all;
    }
    std::size_t Count(const std::string& line) const
    {
        const std::string text = Since();
        std::size_t count = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    }

private:
    fs::path path_;
    std::size_t mark_ = 0;
};

// A PDF built from page descriptions (media box and content stream), with its
// cross-reference table computed from the real offsets. Text uses Helvetica.
struct PdfPage {
    int width = 200;
    int height = 100;
    std::string content;
};

inline std::string MakePdf(const std::vector<PdfPage>& pages)
{
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i)
        kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PdfPage& p = pages[i];
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(p.width) + " " +
                          std::to_string(p.height) + "] /Contents " + std::to_string(5 + 2 * i) +
                          " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(p.content.size()) + " >>\nstream\n" + p.content +
                          "\nendstream");
    }
    return AssemblePdf(objects);
}

// One page of 200 x 100 points with "HELLO" in 40-point Helvetica, its baseline at
// 40 points from the bottom and starting 20 points from the left: the text covers
// about x 20..140 and y 30..60 from the top.
inline std::string HelloPdf() { return MakePdf({{200, 100, "BT /F1 40 Tf 20 40 Td (HELLO) Tj ET"}}); }

// A one-page A4 DOCX with one line of 48-point bold text at the top-left margin
// (one inch = 72 points from the left and from the top).
inline std::string HelloDocx(const std::string& text = "HELLO PREVIEW")
{
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
        "</Types>";
    const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"word/document.xml\"/></Relationships>";
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
        "<w:p><w:r><w:rPr><w:b/><w:sz w:val=\"96\"/></w:rPr><w:t>" +
        text +
        "</w:t></w:r></w:p>"
        "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
        "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"0\" "
        "w:footer=\"0\" w:gutter=\"0\"/></w:sectPr>"
        "</w:body></w:document>";
    return StoredZip({{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", document}});
}

// A 24-bit BMP as written by the raster, read back.
struct Bmp {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::uint32_t fileSize = 0;
    std::uint32_t rowSize = 0;
    std::string bytes;

    // The pixel at (x, y), y counted from the top of the page: {blue, green, red}.
    std::array<unsigned char, 3> At(int x, int y) const
    {
        const std::size_t row = static_cast<std::size_t>(height - 1 - y);
        const std::size_t at = 54 + row * rowSize + static_cast<std::size_t>(x) * 3;
        return {static_cast<unsigned char>(bytes[at]), static_cast<unsigned char>(bytes[at + 1]),
                static_cast<unsigned char>(bytes[at + 2])};
    }
    bool Dark(int x, int y) const
    {
        const auto p = At(x, y);
        return p[0] + p[1] + p[2] < 3 * 96;
    }
    // Dark pixels inside the rectangle [x0, x1) x [y0, y1), clipped to the image.
    int DarkIn(int x0, int y0, int x1, int y1) const
    {
        int count = 0;
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x)
                count += Dark(x, y) ? 1 : 0;
        return count;
    }
};

inline std::uint32_t LE32(const std::string& b, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

inline Bmp ReadBmp(const fs::path& path)
{
    Bmp bmp;
    bmp.bytes = ReadFile(path);
    if (bmp.bytes.size() < 54 || bmp.bytes.compare(0, 2, "BM") != 0)
        return bmp;
    bmp.fileSize = LE32(bmp.bytes, 2);
    bmp.width = static_cast<int>(LE32(bmp.bytes, 18));
    bmp.height = static_cast<int>(LE32(bmp.bytes, 22));
    bmp.rowSize = ((24u * static_cast<std::uint32_t>(bmp.width) + 31u) / 32u) * 4u;
    bmp.ok = bmp.width > 0 && bmp.height > 0 && bmp.fileSize == bmp.bytes.size() &&
             bmp.bytes.size() == 54 + static_cast<std::size_t>(bmp.rowSize) * bmp.height;
    return bmp;
}

// Waits until cond holds, up to limit.
template <typename Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}   // namespace previewtest
