// First-page previews, each figure beside its reference, in one run:
//  - the raster of a PDF's first page (the whole raster: render at 72 dpi, BMP written)
//    beside `mutool draw -r 72` of the same page into an uncompressed PPM, for a PDF of
//    1 page and one of 500 pages; target: within 1.1x;
//  - the preview of a DOCX through a worker's kept office beside a cold
//    `soffice --headless --convert-to pdf` of the same file; target: at most 0.5x.
// Every measurement runs in a process of its own, so that its peak memory (its own and
// that of the helpers it waited for, e.g. the office) is its alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "foundation/Helpers.h"
#include "platform/ChildProcess.h"
#include "preview/Commfc.h"
#include "preview/OfficeConverter.h"
#include "preview/Raster.h"
#include "tests/support/PdfFixture.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figure {
    double msPerRun = 0;
    long peakKb = 0;
    bool ok = false;
};

std::string MakePdf(int pages)
{
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < pages; ++i)
        kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int i = 0; i < pages; ++i) {
        // An A4 page of text lines with a framed heading, like a typical document page.
        std::string content = "0.2 0.2 0.6 rg 50 760 495 40 re f 0 0 0 rg BT /F1 24 Tf 60 772 Td (Page " +
                              std::to_string(i + 1) + " heading) Tj ET\n";
        for (int line = 0; line < 55; ++line)
            content += "BT /F1 10 Tf 50 " + std::to_string(740 - line * 12) +
                       " Td (Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
                       "incididunt ut labore.) Tj ET\n";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                          std::to_string(5 + 2 * i) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "\nendstream");
    }
    return AssemblePdf(objects);
}

std::uint32_t Crc32(const std::string& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A DOCX (a ZIP of stored entries) of a few pages of text.
std::string MakeDocx()
{
    std::string body;
    body += "<w:p><w:r><w:rPr><w:b/><w:sz w:val=\"48\"/></w:rPr><w:t>Quarterly report</w:t></w:r></w:p>";
    for (int i = 0; i < 120; ++i)
        body += "<w:p><w:r><w:t>Paragraph " + std::to_string(i + 1) +
                ": Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt "
                "ut labore et dolore magna aliqua.</w:t></w:r></w:p>";
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
         "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "</Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/></Relationships>"},
        {"word/document.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
         "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
             body + "</w:body></w:document>"}};
    auto le = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string zip, central;
    for (const auto& [name, data] : entries) {
        const auto offset = static_cast<std::uint32_t>(zip.size());
        const std::uint32_t crc = Crc32(data);
        const auto size = static_cast<std::uint32_t>(data.size());
        le(zip, 0x04034b50, 4);
        for (std::uint32_t v : {10u, 0u, 0u, 0u, 0x21u})
            le(zip, v, 2);
        le(zip, crc, 4);
        le(zip, size, 4);
        le(zip, size, 4);
        le(zip, static_cast<std::uint32_t>(name.size()), 2);
        le(zip, 0, 2);
        zip += name + data;
        le(central, 0x02014b50, 4);
        for (std::uint32_t v : {20u, 10u, 0u, 0u, 0u, 0x21u})
            le(central, v, 2);
        le(central, crc, 4);
        le(central, size, 4);
        le(central, size, 4);
        le(central, static_cast<std::uint32_t>(name.size()), 2);
        for (int i = 0; i < 4; ++i)
            le(central, 0, 2);
        le(central, 0, 4);
        le(central, offset, 4);
        central += name;
    }
    const auto centralOffset = static_cast<std::uint32_t>(zip.size());
    zip += central;
    le(zip, 0x06054b50, 4);
    le(zip, 0, 4);
    le(zip, static_cast<std::uint32_t>(entries.size()), 2);
    le(zip, static_cast<std::uint32_t>(entries.size()), 2);
    le(zip, static_cast<std::uint32_t>(central.size()), 4);
    le(zip, centralOffset, 4);
    le(zip, 0, 2);
    return zip;
}

// The peak resident memory (VmHWM) of every process in a process group, added up.
long GroupPeakKb(pid_t group)
{
    long total = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || pgrp != group)
            continue;
        std::ifstream status(entry.path() / "status");
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                total += std::atol(line.c_str() + 6);
    }
    return total;
}

struct ChildResult {
    double ms = -1;     // per run; negative on failure
    long helperKb = 0;  // memory of helpers that the figure includes (the kept office)
};

// Runs work in a child process. Peak memory: the child's own, plus the helpers' that
// work reports.
Figure InChild(const std::function<ChildResult()>& work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const ChildResult result = work();
        struct rusage self {};
        ::getrusage(RUSAGE_SELF, &self);
        const double out[3] = {result.ms, static_cast<double>(result.helperKb), static_cast<double>(self.ru_maxrss)};
        (void)!::write(fds[1], out, sizeof out);
        ::_exit(0);
    }
    ::close(fds[1]);
    double in[3] = {-1, 0, 0};
    const bool got = ::read(fds[0], in, sizeof in) == static_cast<ssize_t>(sizeof in);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Figure f;
    f.ok = got && in[0] >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    f.msPerRun = in[0];
    f.peakKb = static_cast<long>(in[2] + in[1]);
    return f;
}

// Runs a program runs times; the time is per run, the memory the largest run's.
Figure Program(const std::vector<std::string>& argv, int runs, const fs::path& mustExist)
{
    Figure f;
    f.ok = true;
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) {
        std::error_code ec;
        fs::remove(mustExist, ec);
        ChildProcess child;
        if (!child.Start(argv) || !child.WaitFor(std::chrono::minutes(5))) {
            f.ok = false;
            return f;
        }
        f.peakKb = std::max(f.peakKb, static_cast<long>(child.Usage().ru_maxrss));
        f.ok = f.ok && child.Exited() && child.ExitCode() == 0 && fs::file_size(mustExist, ec) > 0;
    }
    f.msPerRun = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
    return f;
}

void Print(const char* what, const Figure& ours, const char* refName, const Figure& ref, double target)
{
    const double ratio = ref.msPerRun > 0 ? ours.msPerRun / ref.msPerRun : 0;
    std::printf("%-34s ours %9.2f ms  %7.1f MB peak | %-26s %9.2f ms  %7.1f MB peak | ratio %.2fx (target <= %.2fx)%s\n",
                what, ours.msPerRun, ours.peakKb / 1024.0, refName, ref.msPerRun, ref.peakKb / 1024.0, ratio, target,
                ours.ok && ref.ok ? "" : "  [a run FAILED]");
}

}  // namespace

int main()
{
    const fs::path root = WidePath(GetTempFolder()) / "preview-bench";
    fs::remove_all(root);
    fs::create_directories(root / "project");
    const std::wstring folder = PathToWide(root / "project") + L"/";
    std::printf("Preview benchmark (%u hardware threads)\n", std::thread::hardware_concurrency());

    const std::string mutool = FindInPath("mutool");
    for (const int pages : {1, 500}) {
        const fs::path pdf = root / "project" / ("doc" + std::to_string(pages) + ".pdf");
        std::ofstream(pdf, std::ios::binary) << MakePdf(pages);
        const int runs = 100;
        const std::wstring bmp = PathToWide(root / ("doc" + std::to_string(pages) + ".bmp"));
        // One untimed pass first: the file in the page cache, the processor's clock up.
        InChild([&] {
            for (int i = 0; i < 10; ++i)
                COMMFC_Raster_Doc_or_Pdf(PathToWide(pdf), folder, 1, 0, bmp);
            return ChildResult{0, 0};
        });
        const Figure ours = InChild([&] {
            const auto start = Clock::now();
            for (int i = 0; i < runs; ++i)
                COMMFC_Raster_Doc_or_Pdf(PathToWide(pdf), folder, 1, 0, bmp);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
            std::error_code ec;
            return ChildResult{fs::file_size(WidePath(bmp), ec) > 54 ? ms : -1.0, 0};
        });
        Figure ref;
        if (!mutool.empty()) {
            const fs::path out = root / ("mutool" + std::to_string(pages) + ".ppm");
            const std::vector<std::string> draw = {mutool, "draw", "-q", "-r", "72", "-o", out.string(), pdf.string(), "1"};
            Program(draw, 10, out);
            ref = Program(draw, runs, out);
        }
        const std::string what = "PDF first page, " + std::to_string(pages) + " page" + (pages > 1 ? "s" : "");
        Print(what.c_str(), ours, mutool.empty() ? "mutool MISSING" : "mutool draw -r 72", ref, 1.1);
    }

    const std::string soffice = FindInPath("soffice");
    if (soffice.empty()) {
        std::printf("DOCX preview: soffice not found, not measured\n");
        return 0;
    }
    const fs::path docx = root / "project" / "report.docx";
    std::ofstream(docx, std::ios::binary) << MakeDocx();
    const int runs = 10;

    const Figure ours = InChild([&] {
        COMMFC_Init();
        COMMFC::COMMFC_Pool_Init(1);
        _pool->wait();  // the kept office has started
        double ms = -1;
        long officeKb = 0;
        long callKb = 0;
        if (_pWordApps[0] && _pWordApps[0]->IsWarm()) {
            const auto start = Clock::now();
            for (int i = 0; i < runs; ++i) {
                COMMFC::COMMFC_Raster_Doc_or_Pdf_async(PathToWide(docx), folder, NotifyWindow::None);
                _pool->wait();
            }
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
            std::error_code ec;
            if (fs::file_size(root / "project" / ".cache" / "report_1.bmp", ec) <= 54)
                ms = -1;
            officeKb = GroupPeakKb(_pWordApps[0]->WarmPid());
            // The short soffice call of each conversion, which hands the work to the office.
            callKb = _pWordApps[0]->LastCallPeakKb();
        }
        COMMFC_DeInit();
        struct rusage self {};
        ::getrusage(RUSAGE_SELF, &self);
        std::printf("  DOCX memory: our process %.1f MB, kept office %.1f MB, soffice call %.1f MB\n",
                    self.ru_maxrss / 1024.0, officeKb / 1024.0, callKb / 1024.0);
        std::fflush(stdout);
        return ChildResult{ms, officeKb + callKb};
    });

    // The cold reference, with a profile made beforehand so that only the conversion counts.
    const fs::path profile = root / "cold-profile";
    const fs::path outDir = root / "cold-out";
    const std::vector<std::string> cold = {soffice, "-env:UserInstallation=file://" + profile.string(), "--headless",
                                           "--convert-to", "pdf", "--outdir", outDir.string(), docx.string()};
    Program(cold, 1, outDir / "report.pdf");
    const Figure ref = Program(cold, runs, outDir / "report.pdf");
    Print("DOCX preview (kept office)", ours, "cold soffice --convert-to", ref, 0.5);
    std::printf("(ours for a PDF: the whole raster in the program, logging included; mutool: a process per run.\n"
                " ours for the DOCX: conversion, first-page render and BMP; the peak adds up our process, the\n"
                " office it keeps and the short soffice call that hands it the work. The reference only converts to PDF.)\n");
    fs::remove_all(root);
    return 0;
}
