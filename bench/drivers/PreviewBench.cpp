// First-page previews, each figure beside its reference, in one run; rounds of ours and
// the reference in turn, best and median of the rounds:
//  - the raster of a PDF's first page (the whole raster: render at 72 dpi, BMP written)
//    beside a small program of MuPDF's own API doing the same in the same process (open,
//    render page 0 at 72 dpi, write the pixels uncompressed), for a PDF of 1 page and one of
//    500 pages; target: at most 1.2x. `mutool draw -r 72` (a process per run) is the second
//    reference;
//  - the preview of a DOCX through a worker's warm office beside the same DOCX converted by
//    an office driven through its UNO API on a kept connection, then rendered by MuPDF's API
//    (warm against warm); target: at most 1.2x, idle and with N busy threads running during
//    both sides (--load N, default one per hardware thread; --load 0: idle only). The cost of
//    starting an office is printed on its own.
// The PDF measurements run each in a process of its own, so that its peak memory is its alone.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "preview/PreviewCache.h"
#include "preview/Raster.h"
#include "support/Child.h"
#include "support/Docx.h"
#include "support/Load.h"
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
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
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
    double ms = -1;      // per run; negative on failure
    long helperKb = 0;   // memory of helpers that the figure includes (the kept office)
};

// Runs work in a child process. Peak memory: the child's own, plus the helpers' that
// work reports.
Figure InChild(const std::function<ChildResult()>& work)
{
    const std::vector<double> in = RunInChild(3, [&] {
        const ChildResult result = work();
        struct rusage self {};
        ::getrusage(RUSAGE_SELF, &self);
        return std::vector<double>{result.ms, static_cast<double>(result.helperKb),
                                   static_cast<double>(self.ru_maxrss)};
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

// The reference's UNO client: the few calls that convert a document, on a kept connection.
const char kReferenceClient[] = R"(
import sys, time, uno
from com.sun.star.connection import NoConnectException
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
while True:
    try:
        remote = resolver.resolve("uno:pipe,name=" + sys.argv[1] + ";urp;StarOffice.ComponentContext")
        break
    except NoConnectException:
        time.sleep(0.02)
desktop = remote.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", remote)
def prop(name, value):
    p = uno.createUnoStruct("com.sun.star.beans.PropertyValue")
    p.Name = name
    p.Value = value
    return p
print("ready", flush=True)
for line in sys.stdin:
    source, pdf = line.rstrip("\n").split("\t")
    doc = desktop.loadComponentFromURL(source, "_blank", 0, (prop("Hidden", True), prop("FilterName", "MS Word 2007 XML")))
    doc.storeToURL(pdf, (prop("FilterName", "writer_pdf_Export"),))
    doc.close(True)
    print("ok", flush=True)
)";

// An office of the reference's own (own profile) listening on a pipe, and its UNO client.
class ReferenceOffice {
public:
    ReferenceOffice(std::string soffice, fs::path folder) : soffice_(std::move(soffice)), folder_(std::move(folder)) {}
    ~ReferenceOffice() { Stop(); }

    bool Start()
    {
        fs::create_directories(folder_);
        const std::string pipe = "velmora-bench-" + std::to_string(::getpid());
        if (!office_.Start({soffice_, "-env:UserInstallation=file://" + (folder_ / "profile").string(), "--headless",
                            "--norestore", "--nologo",
                            "--accept=pipe,name=" + pipe + ";urp;StarOffice.ComponentContext"}))
            return false;
        int toClient[2], fromClient[2];
        if (::pipe2(toClient, O_CLOEXEC) != 0 || ::pipe2(fromClient, O_CLOEXEC) != 0)
            return false;
        const bool started = client_.Start({"/usr/bin/python3", "-I", "-c", kReferenceClient, pipe}, fromClient[1],
                                           nullptr, toClient[0]);
        ::close(toClient[0]);
        ::close(fromClient[1]);
        requests_ = ::fdopen(toClient[1], "w");
        answers_ = ::fdopen(fromClient[0], "r");
        return started && requests_ && answers_ && Answer() == "ready";
    }

    bool Convert(const fs::path& source, const fs::path& pdf)
    {
        std::fprintf(requests_, "file://%s\tfile://%s\n", source.c_str(), pdf.c_str());
        std::fflush(requests_);
        std::error_code ec;
        return Answer() == "ok" && fs::file_size(pdf, ec) > 0;
    }

    void Stop()
    {
        if (requests_)
            std::fclose(requests_);
        if (answers_)
            std::fclose(answers_);
        requests_ = answers_ = nullptr;
        client_.Stop(std::chrono::seconds(5));
        office_.Stop(std::chrono::seconds(10));
    }

    pid_t Group() const { return office_.Pid(); }
    pid_t ClientGroup() const { return client_.Pid(); }

private:
    std::string Answer()
    {
        char line[256];
        if (!answers_ || !std::fgets(line, sizeof line, answers_))
            return {};
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    std::string soffice_;
    fs::path folder_;
    ChildProcess office_;
    ChildProcess client_;
    FILE* requests_ = nullptr;
    FILE* answers_ = nullptr;
};

}   // namespace

int main(int argc, char** argv)
{
    // --load N: N busy threads for the loaded DOCX figures (default: one per hardware thread).
    const bool loadGiven =
        std::find_if(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--load") == 0; }) != argv + argc;
    int load = TakeLoadOption(argc, argv);
    if (!loadGiven)
        load = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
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
        PrintRounds(what.c_str(), ours, mutool.empty() ? "mutool MISSING" : "mutool draw -r 72 (process)", tool, 1.2);
    }

    const std::string soffice = FindInPath("soffice");
    if (soffice.empty()) {
        std::printf("DOCX preview: soffice not found, not measured\n");
        return 0;
    }
    const fs::path docx = root / "project" / "report.docx";
    std::ofstream(docx, std::ios::binary) << benchdocx::MakeDocx();
    const fs::path bmpFile =
        WidePath(COMMFC_GetBmpCachePathOfDoc(PathToWide(docx), PathToWide(root / "project") + L"/", 1));
    constexpr int kRuns = 4;     // conversions per round
    constexpr int kWarmUp = 5;   // an office's first conversions load its filters
    constexpr int kDocxRounds = 5;

    // Ours: a worker of the pool with its kept office and the helper's connection; each run
    // is the whole preview of a new document (copy, conversion, first-page raster, BMP).
    COMMFC_Init();
    COMMFC::COMMFC_Pool_Init(1);
    auto oursOnce = [&] {
        std::error_code ec;
        fs::remove(bmpFile, ec);
        COMMFC::COMMFC_Raster_Doc_or_Pdf_async(PathToWide(docx), folder, NotifyWindow::None);
        _pool->wait();
        return fs::file_size(bmpFile, ec) > 54;
    };
    bool oursOk = true;
    for (int i = 0; i < kWarmUp; ++i)
        oursOk = oursOnce() && oursOk;
    oursOk = oursOk && _pWordApps[0] && _pWordApps[0]->IsWarm();

    // The reference: an office of its own, driven through its UNO API by a kept connection
    // (the few calls a UNO client needs), then MuPDF's own API renders the PDF's first page.
    ReferenceOffice ref(soffice, root / "ref");
    const fs::path refPdf = root / "ref" / "report.pdf";
    const fs::path refPnm = root / "ref" / "report.pnm";
    auto refOnce = [&] {
        std::error_code ec;
        fs::remove(refPdf, ec);
        fs::remove(refPnm, ec);
        return ref.Convert(docx, refPdf) && MuPdfReference(refPdf.c_str(), refPnm.c_str());
    };
    bool refOk = ref.Start();
    for (int i = 0; refOk && i < kWarmUp; ++i)
        refOk = refOnce();
    if (!oursOk || !refOk)
        std::printf("DOCX preview: %s could not be set up\n", !oursOk ? "ours" : "the reference");

    // The peak memory of each side's office, with its helper or client.
    const long oursKb = oursOk ? GroupPeakKb(_pWordApps[0]->WarmPid()) : 0;
    const long refKb = refOk ? GroupPeakKb(ref.Group()) + GroupPeakKb(ref.ClientGroup()) : 0;
    // One conversion of each side in turn, so that both meet the same moment's load.
    auto round = [&](Rounds& ours, Rounds& reference) {
        Figure o, r;
        o.ok = r.ok = true;
        o.peakKb = oursKb;
        r.peakKb = refKb;
        for (int i = 0; i < kRuns; ++i) {
            auto start = Clock::now();
            o.ok = oursOnce() && o.ok;
            o.msPerRun += std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRuns;
            start = Clock::now();
            r.ok = refOnce() && r.ok;
            r.msPerRun += std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRuns;
        }
        ours.Add(o);
        reference.Add(r);
    };
    for (const int threads : {0, load}) {
        Rounds ours, reference;
        {
            const BusyLoad busy(threads);
            for (int r = 0; r < kDocxRounds && oursOk && refOk; ++r)
                round(ours, reference);
        }
        const std::string what =
            threads == 0 ? "DOCX first page, idle" : "DOCX first page, " + std::to_string(threads) + " busy threads";
        PrintRounds(what.c_str(), ours, "UNO conversion + MuPDF", reference, 1.2);
        if (load == 0)
            break;
    }
    COMMFC_DeInit();
    ref.Stop();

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
                " ours for the DOCX: the whole preview through the pool: the temporary copy, the conversion by the\n"
                " worker's kept office over its helper's UNO connection, the first-page raster and the BMP. The\n"
                " reference: the same DOCX converted by an office of its own over a kept UNO connection, then the\n"
                " first page rendered by MuPDF's API in this process. Both warm; the busy threads run during both.)\n");
    fs::remove_all(root);
    return 0;
}
