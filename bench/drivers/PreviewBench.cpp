// First-page previews, each figure beside its reference, in one run; rounds of ours and
// the reference in turn, best and median of the rounds:
//  - the raster of a PDF's first page (the whole raster: render at 72 dpi, BMP written)
//    beside a small program of MuPDF's own API doing the same in the same process (open,
//    render page 0 at 72 dpi, write the pixels uncompressed), for a PDF of 1 page and one of
//    500 pages; target: at most 1.2x. `mutool draw -r 72` (a process per run) is the second
//    reference;
//  - the preview of a DOCX through a worker's warm office beside `soffice --convert-to pdf`
//    handed to an office that is already running (warm against warm); target: at most 1.2x.
//    The cost of starting an office is printed on its own.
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
#include "support/Child.h"
#include "support/Docx.h"
#include "support/Rounds.h"
#include "tests/support/PdfFixture.h"

#include <mupdf/fitz.h>
#include <algorithm>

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
    const std::vector<double> in = RunInChild(3, [&] {
        const ChildResult result = work();
        struct rusage self {};
        ::getrusage(RUSAGE_SELF, &self);
        return std::vector<double>{result.ms, static_cast<double>(result.helperKb), static_cast<double>(self.ru_maxrss)};
    });
    Figure f;
    f.ok = in[0] >= 0;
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

// Best and median of the rounds' times per run.
struct Rounds {
    std::vector<double> ms;
    long peakKb = 0;
    bool ok = true;
    void Add(const Figure& f)
    {
        ms.push_back(f.msPerRun);
        peakKb = std::max(peakKb, f.peakKb);
        ok = ok && f.ok;
    }
    double Best() const { return ms.empty() ? 0 : ::Best(ms); }
    double Median() const { return ms.empty() ? 0 : ::Median(ms); }
};

void PrintRounds(const char* what, const Rounds& ours, const char* refName, const Rounds& ref, double target)
{
    const double ratio = ref.Best() > 0 ? ours.Best() / ref.Best() : 0;
    const double medianRatio = ref.Median() > 0 ? ours.Median() / ref.Median() : 0;
    std::printf("%-30s ours best %8.2f median %8.2f ms %7.1f MB | %-28s best %8.2f median %8.2f ms %7.1f MB | "
                "best %.2fx median %.2fx (target <= %.2fx)%s\n",
                what, ours.Best(), ours.Median(), ours.peakKb / 1024.0, refName, ref.Best(), ref.Median(),
                ref.peakKb / 1024.0, ratio, medianRatio, target, ours.ok && ref.ok ? "" : "  [a run FAILED]");
}

// The floor of the raster: MuPDF's own API, in this process, page 0 at 72 dpi into an
// uncompressed 24-bit file of the same size as the BMP.
bool MuPdfReference(const char* pdf, const char* out)
{
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx)
        return false;
    bool ok = true;
    fz_document* doc = nullptr;
    fz_pixmap* pix = nullptr;
    fz_var(doc);
    fz_var(pix);
    fz_try(ctx)
    {
        fz_register_document_handlers(ctx);
        doc = fz_open_document(ctx, pdf);
        pix = fz_new_pixmap_from_page_number(ctx, doc, 0, fz_scale(1, 1), fz_device_rgb(ctx), 0);
        fz_save_pixmap_as_pnm(ctx, pix, out);
    }
    fz_always(ctx)
    {
        fz_drop_pixmap(ctx, pix);
        fz_drop_document(ctx, doc);
    }
    fz_catch(ctx) { ok = false; }
    fz_drop_context(ctx);
    return ok;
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
    constexpr int kRounds = 7;
    for (const int pages : {1, 500}) {
        const fs::path pdf = root / "project" / ("doc" + std::to_string(pages) + ".pdf");
        std::ofstream(pdf, std::ios::binary) << MakePdf(pages);
        const int runs = 50;
        const std::wstring bmp = PathToWide(root / ("doc" + std::to_string(pages) + ".bmp"));
        const fs::path pnm = root / ("ref" + std::to_string(pages) + ".pnm");
        // A picture made before counts as fresh: each run starts without one, as a new document does.
        auto oursOnce = [&] {
            std::error_code ec;
            fs::remove(WidePath(bmp), ec);
            COMMFC_Raster_Doc_or_Pdf(PathToWide(pdf), folder, 1, 0, bmp);
        };
        auto refOnce = [&] {
            std::error_code ec;
            fs::remove(pnm, ec);
            return MuPdfReference(pdf.c_str(), pnm.c_str());
        };
        // One untimed pass first: the file in the page cache, the processor's clock up.
        InChild([&] {
            for (int i = 0; i < 10; ++i) {
                oursOnce();
                refOnce();
            }
            return ChildResult{0, 0};
        });
        Rounds ours, ref, tool;
        for (int round = 0; round < kRounds; ++round) {
            ours.Add(InChild([&] {
                const auto start = Clock::now();
                for (int i = 0; i < runs; ++i)
                    oursOnce();
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
                std::error_code ec;
                return ChildResult{fs::file_size(WidePath(bmp), ec) > 54 ? ms : -1.0, 0};
            }));
            ref.Add(InChild([&] {
                bool ok = true;
                const auto start = Clock::now();
                for (int i = 0; i < runs; ++i)
                    ok = refOnce() && ok;
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
                return ChildResult{ok ? ms : -1.0, 0};
            }));
            if (!mutool.empty()) {
                const fs::path out = root / ("mutool" + std::to_string(pages) + ".ppm");
                tool.Add(Program({mutool, "draw", "-q", "-r", "72", "-o", out.string(), pdf.string(), "1"}, 10, out));
            }
        }
        const std::string what = "PDF first page, " + std::to_string(pages) + " page" + (pages > 1 ? "s" : "");
        PrintRounds(what.c_str(), ours, "MuPDF API in-process", ref, 1.2);
        PrintRounds(what.c_str(), ours, mutool.empty() ? "mutool MISSING" : "mutool draw -r 72 (process)", tool,
                    1.2);
    }

    const std::string soffice = FindInPath("soffice");
    if (soffice.empty()) {
        std::printf("DOCX preview: soffice not found, not measured\n");
        return 0;
    }
    const fs::path docx = root / "project" / "report.docx";
    std::ofstream(docx, std::ios::binary) << benchdocx::MakeDocx();

    const int runs = 3;
    const fs::path bmpFile = root / "project" / ".cache" / "report_1.bmp";

    // Ours, warm: a worker whose office started with its first Word document. Each round
    // converts, renders and writes the BMP of the document anew.
    auto oursWarm = [&](bool measureMemory) {
        return InChild([&] {
            COMMFC_Init();
            COMMFC::COMMFC_Pool_Init(1);
            // Untimed: the first document starts the office.
            std::error_code ec;
            fs::remove(bmpFile, ec);
            COMMFC::COMMFC_Raster_Doc_or_Pdf_async(PathToWide(docx), folder, NotifyWindow::None);
            _pool->wait();
            double ms = -1;
            long helperKb = 0;
            if (_pWordApps[0] && _pWordApps[0]->IsWarm()) {
                const auto start = Clock::now();
                for (int i = 0; i < runs; ++i) {
                    std::error_code ec;
                    fs::remove(bmpFile, ec);
                    COMMFC::COMMFC_Raster_Doc_or_Pdf_async(PathToWide(docx), folder, NotifyWindow::None);
                    _pool->wait();
                }
                ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
                std::error_code ec;
                if (fs::file_size(bmpFile, ec) <= 54)
                    ms = -1;
                helperKb = GroupPeakKb(_pWordApps[0]->WarmPid()) + _pWordApps[0]->LastCallPeakKb();
                if (measureMemory) {
                    std::printf("  DOCX memory: kept office %.1f MB, soffice call %.1f MB\n",
                                GroupPeakKb(_pWordApps[0]->WarmPid()) / 1024.0, _pWordApps[0]->LastCallPeakKb() / 1024.0);
                    std::fflush(stdout);
                }
            }
            COMMFC_DeInit();
            return ChildResult{ms, helperKb};
        });
    };

    // The reference, warm: an office of its own already running, each conversion handed to
    // it by `soffice --convert-to pdf`, as LibreOffice itself does for a second call.
    const fs::path refProfile = root / "ref-profile";
    const fs::path refOut = root / "ref-out";
    const fs::path keep = root / "ref-keep.txt";
    std::ofstream(keep) << "reference\n";
    const std::string profileArg = "-env:UserInstallation=file://" + refProfile.string();
    auto refWarm = [&] {
        ChildProcess office;
        Figure f;
        if (!office.Start({soffice, profileArg, "--headless", "--norestore", "--nologo", keep.string()}))
            return f;
        const fs::path lock = root / ".~lock.ref-keep.txt#";
        const auto deadline = Clock::now() + std::chrono::minutes(3);
        while (!fs::exists(lock) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<std::string> call = {soffice, profileArg, "--headless", "--convert-to", "pdf",
                                               "--outdir", refOut.string(), docx.string()};
        Program(call, 1, refOut / "report.pdf");  // untimed, as ours
        f = Program(call, runs, refOut / "report.pdf");
        f.peakKb += GroupPeakKb(office.Pid());
        office.Stop(std::chrono::seconds(10));
        std::error_code ec;
        fs::remove(lock, ec);
        return f;
    };

    Rounds ours, ref;
    for (int round = 0; round < 5; ++round) {
        ours.Add(oursWarm(round == 0));
        ref.Add(refWarm());
    }
    PrintRounds("DOCX preview, warm office", ours, "soffice handed to warm office", ref, 1.2);

    // Starting an office, on its own: a fresh profile (the first start ever), then the same
    // profile again (every later start).
    for (int round = 0; round < 3; ++round) {
        const fs::path worker = root / ("start-" + std::to_string(round));
        std::error_code ec;
        fs::remove_all(worker, ec);
        OfficeConverter first(soffice, worker);
        auto t0 = Clock::now();
        const bool ok1 = first.StartWarm(std::chrono::minutes(3));
        const double freshMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        first.Quit();
        t0 = Clock::now();
        const bool ok2 = first.StartWarm(std::chrono::minutes(3));
        const double againMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        first.Quit();
        std::printf("  office start: new profile %8.1f ms, existing profile %8.1f ms%s\n", freshMs, againMs,
                    ok1 && ok2 ? "" : "  [FAILED]");
    }
    std::printf("(ours for a PDF: the whole raster in the program, logging included; the MuPDF reference renders\n"
                " and writes the same page in its own process; mutool: a process per run.\n"
                " ours for the DOCX: conversion, first-page render and BMP; the peak adds up our process, the\n"
                " office it keeps and the short soffice call that hands it the work. The reference only converts to\n"
                " PDF, with its office and the call in the peak.)\n");
    fs::remove_all(root);
    return 0;
}
