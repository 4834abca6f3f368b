// Export of 1 GiB of generated PDF-like documents in both modes, with the peak memory of each
// export. The embedded export hashes beside its encoding, so its reference is one base64 process
// over the same bytes running beside one md5sum; the time of writing as many bytes as the export
// writes is shown as the limit. Every side flushes what it wrote to the disk, as the export does. The archive is
// measured against zip -r.
//   bench_ExportBench [--load N] [--no-zip]
// The embedded export is also shown beside writing and flushing the same bytes, with and without
// the page-cache settle before each round, idle and (--load N) with N busy threads running.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dossier/DossierModel.h"
#include "dossier/ProjectState.h"
#include "exchange/ExportXML.h"
#include "exchange/ExportZIP.h"
#include "foundation/Helpers.h"
#include "support/Load.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// 48 large documents and 256 small ones: 1 GiB in all.
constexpr int kLarge = 48;
constexpr std::uint64_t kLargeBytes = 16 * kMiB;
constexpr int kSmall = 256;
constexpr std::uint64_t kSmallBytes = 1 * kMiB;
constexpr int kEmbeddedRounds = 5;
constexpr int kZipRounds = 2;

struct Random {
    std::uint64_t s;
    std::uint64_t Next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// A file that looks like a PDF to a compressor: objects whose streams are mostly compressed
// (random) bytes, with content streams of text between them, and a cross-reference table.
void WritePdfLike(const fs::path& path, std::uint64_t size, Random& random)
{
    static const char* const kWords[] = {"Lorem", "ipsum", "dolor", "sit", "amet", "Tf", "Td", "Tj", "BT", "ET",
                                         "0.5",   "12",    "72",    "/F1", "q",    "Q",  "re", "cm", "Do", "(Form)"};
    std::ofstream out(path, std::ios::binary);
    std::string chunk = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::uint64_t written = 0;
    int object = 1;
    while (written + chunk.size() < size - 64) {
        chunk += std::to_string(object++) + " 0 obj\n<< /Length 49152 /Filter /FlateDecode >>\nstream\n";
        for (int i = 0; i < 49152 / 8; ++i) {
            const std::uint64_t v = random.Next();
            chunk.append(reinterpret_cast<const char*>(&v), 8);
        }
        chunk += "\nendstream\nendobj\n" + std::to_string(object++) + " 0 obj\n<< /Length 12000 >>\nstream\n";
        const std::size_t textStart = chunk.size();
        while (chunk.size() - textStart < 12000) {
            chunk += kWords[random.Next() % 20];
            chunk += (random.Next() % 9 == 0) ? '\n' : ' ';
        }
        chunk += "\nendstream\nendobj\n";
        if (chunk.size() > kMiB) {
            const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), size - 64 - written);
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            written += n;
            chunk.clear();
        }
    }
    chunk.resize(std::min<std::uint64_t>(chunk.size(), size - 64 - written));
    written += chunk.size();
    std::string trailer = "\nxref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\n%%EOF\n";
    trailer.resize(size - written, ' ');
    out << chunk << trailer;
}

// The peak memory of this process since the last reset, in bytes.
std::uint64_t PeakRss()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}
std::uint64_t CurrentRss()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Seconds(const std::function<void()>& fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Writes size bytes to a new file at path from a buffer of 1 MiB, as the export writes its output;
// flushed to the disk unless told otherwise.
void WriteBytes(const fs::path& path, std::uint64_t size, bool flush = true)
{
    std::vector<char> buffer(kMiB, 'A');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    for (std::uint64_t done = 0; done < size;) {
        const ssize_t n =
            ::write(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - done)));
        if (n <= 0)
            break;
        done += static_cast<std::uint64_t>(n);
    }
    if (flush)
        ::fsync(fd);
    ::close(fd);
}

double Best(const std::vector<double>& t) { return *std::min_element(t.begin(), t.end()); }
double Median(std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

}   // namespace

int main(int argc, char** argv)
{
    const int load = TakeLoadOption(argc, argv);
    const bool withZip = !(argc > 1 && std::strcmp(argv[1], "--no-zip") == 0);
    const fs::path base = fs::temp_directory_path() / ("velmora-export-bench-" + std::to_string(::getpid()));
    const fs::path project = base / "project";
    fs::create_directories(project / "large");
    fs::create_directories(project / "small");

    // The dossier: one section per module digit, documents spread over them, every fourth
    // one of the substance, all of submission 0000.
    Random random{0x9E3779B97F4A7C15ull};
    std::string xml = "<root name=\"Регистрационное Досье\">";
    std::vector<fs::path> files;
    std::uint64_t total = 0;
    const auto add = [&](const std::string& rel, std::uint64_t size, int i) {
        WritePdfLike(project / rel, size, random);
        files.push_back(project / rel);
        total += size;
        const std::string name = rel.substr(rel.find('/') + 1);
        xml +=
            "<_Document FileInd=\"1\" DocId=\"id-" + std::to_string(i) + "\" FileName=\"" + name + "\" code=\"" +
            std::to_string(1000 * (1 + i % 5) + 1) +
            "\" CreationDate=\"2024-03-05\" SubSequence=\"0000\" OperationAtt=\"new\" extention=\"pdf\" FilePath=\"" +
            rel + "\"" + (i % 4 == 0 ? " API=\"Парацетамол,Фарм\"" : "") + "/>";
    };
    int n = 0;
    for (int module = 1; module <= 5; ++module) {
        xml += "<modul name=\"Модуль " + std::to_string(module) + "\"><Item code=\"" +
               std::to_string(module * 1000 + 1) + "\" name=\"" + std::to_string(module) + ".1 Раздел\">";
        for (int i = module - 1; i < kLarge; i += 5)
            add("large/document " + std::to_string(i) + ".pdf", kLargeBytes, n++);
        for (int i = module - 1; i < kSmall; i += 5)
            add("small/приложение " + std::to_string(i) + ".pdf", kSmallBytes, n++);
        xml += "</Item></modul>";
    }
    xml += "</root>";
    if (_ProjectXML.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS) {
        std::fprintf(stderr, "the generated dossier does not parse\n");
        return 1;
    }
    _ProjectCreated = true;
    _ProjectSaved = 1;
    _ProjectFolder = PathToWide(project) + L"/";
    _ProjectPath = _ProjectFolder + L"bench.PRD";
    _Submissions.assign(1, TSubmission{});
    _Substantion.assign(1, SubstanceEntry{});
    WideToField(_Substantion[0].rec.Name, std::size(_Substantion[0].rec.Name), L"Парацетамол");
    WideToField(_Substantion[0].rec.Producer, std::size(_Substantion[0].rec.Producer), L"Фарм");

    // Everything is read from the page cache in every run.
    std::string list;
    for (const fs::path& f : files)
        list += " " + Quote(f);
    Shell("cat" + list + " > /dev/null");
    // No run pays for the writing of the one before it. And every run finds the same memory:
    // writing into the page cache costs several times more in memory that was not used for a
    // while (a virtual machine gives it back to its host) than in memory just freed, so each
    // timed run starts right after as many bytes as the export writes were written and removed.
    const std::uint64_t exportBytes = total / 3 * 4 + total / 32;
    const auto settle = [&] {
        WriteBytes(base / "memory.bin", exportBytes, false);
        fs::remove(base / "memory.bin");
        ::sync();
    };

    const double mb = static_cast<double>(total) / 1e6;
    const std::uint64_t baseline = CurrentRss();

    // The machine's writing to the page cache varies from run to run: every measurement is
    // taken in several rounds, ours and the reference's in turn, and the best and the median
    // are shown.
    const fs::path xmlOut = base / "export.XML";
    std::vector<double> ours, oursReplacing, reference, md5sum, base64, writing, oursZip, zipR;
    ExportResult embedded = ExportResult::Done;
    std::uint64_t embeddedPeak = 0, xmlSize = 0;
    for (int round = 0; round < kEmbeddedRounds; ++round) {
        settle();
        ResetPeakRss();
        ours.push_back(Seconds([&] {
            if (ExportXMLFile(PathToWide(xmlOut), L"") != ExportResult::Done)
                embedded = ExportResult::Failed;
        }));
        embeddedPeak = std::max(embeddedPeak, PeakRss());
        xmlSize = fs::exists(xmlOut) ? fs::file_size(xmlOut) : 0;
        // Once more over the file just written: an older file is replaced only after the new
        // one has reached the disk.
        settle();
        oursReplacing.push_back(Seconds([&] {
            if (ExportXMLFile(PathToWide(xmlOut), L"") != ExportResult::Done)
                embedded = ExportResult::Failed;
        }));
        fs::remove(xmlOut);

        // One base64 over all the bytes and one md5sum over all the files, both at once, as the
        // export encodes and hashes at once. The export flushes its file to the disk before it
        // takes its name, so the reference's file is flushed too.
        const std::string b64 = Quote(base / "reference.b64");
        std::string encode = "cat" + list;
        encode += " | base64 -w 0 > " + b64;
        encode += " && sync " + b64;
        settle();
        reference.push_back(Seconds([&] { Shell("(" + encode + ") & md5sum" + list + " > /dev/null; wait"); }));
        fs::remove(base / "reference.b64");
        settle();
        base64.push_back(Seconds([&] { Shell(encode); }));
        fs::remove(base / "reference.b64");
        settle();
        md5sum.push_back(Seconds([&] { Shell("md5sum" + list + " > /dev/null"); }));
        // The write limit: as many bytes as the export wrote, written to a file in the same folder
        // and flushed to the disk.
        settle();
        writing.push_back(Seconds([&] { WriteBytes(base / "written.bin", xmlSize); }));
        fs::remove(base / "written.bin");
    }

    // Ours beside writing and flushing as many bytes, in turn, each round after the settle or right
    // after the round before (what a user who exports twice meets), idle and with busy threads.
    struct Pair {
        const char* what;
        std::vector<double> ours, writing;
    };
    std::vector<Pair> pairs;
    std::vector<int> loads{0};
    if (load > 0)
        loads.push_back(load);
    for (const int busy : loads) {
        for (const bool settled : {true, false}) {
            Pair pair{nullptr, {}, {}};
            const BusyLoad loaded(busy);
            for (int round = 0; round < kEmbeddedRounds; ++round) {
                if (settled)
                    settle();
                pair.ours.push_back(Seconds([&] {
                    if (ExportXMLFile(PathToWide(xmlOut), L"") != ExportResult::Done)
                        embedded = ExportResult::Failed;
                }));
                fs::remove(xmlOut);
                if (settled)
                    settle();
                pair.writing.push_back(Seconds([&] { WriteBytes(base / "written.bin", xmlSize); }));
                fs::remove(base / "written.bin");
            }
            pair.what = busy == 0 ? (settled ? "idle, settled" : "idle, not settled")
                                  : (settled ? "loaded, settled" : "loaded, not settled");
            pairs.push_back(std::move(pair));
        }
    }

    const fs::path zipOut = base / "export.ZIP";
    const fs::path work = base / "TF-bench";
    bool packed = true;
    std::uint64_t zipPeak = 0, zipSize = 0, refZipSize = 0;
    for (int round = 0; withZip && round < kZipRounds; ++round) {
        fs::create_directories(work);
        settle();
        ResetPeakRss();
        oursZip.push_back(Seconds([&] {
            ExportZIP(PathToWide(zipOut), PathToWide(work) + L"/", PathToWide(work) + L"/index.xml");
            packed = packed && fs::exists(zipOut) && !fs::exists(work);
        }));
        zipPeak = std::max(zipPeak, PeakRss());
        zipSize = fs::exists(zipOut) ? fs::file_size(zipOut) : 0;
        fs::remove(zipOut);

        settle();
        zipR.push_back(
            Seconds([&] { Shell("cd " + Quote(project) + " && zip -r -q " + Quote(base / "ref.zip") + " ."); }));
        refZipSize = fs::exists(base / "ref.zip") ? fs::file_size(base / "ref.zip") : 0;
        fs::remove(base / "ref.zip");
    }
    const double budget = 256.0 + static_cast<double>(kLargeBytes) / kMiB;
    std::printf("Export of %d documents, %.0f MB (largest %" PRIu64 " MiB), from the page cache; "
                "best and median of %d rounds (%d for the archives)\n",
                n, mb, kLargeBytes / kMiB, kEmbeddedRounds, kZipRounds);
    const auto line = [&](const char* what, const std::vector<double>& t, const char* note) {
        std::printf("%-36s best %7.3f s %7.1f MB/s   median %7.3f s %7.1f MB/s%s\n", what, Best(t), mb / Best(t),
                    Median(t), mb / Median(t), note);
    };
    line("embedded export (ours)", ours, embedded == ExportResult::Done ? "" : "   FAILED");
    line("embedded export over an older file", oursReplacing, "   (waits for the disk before replacing it)");
    line("base64 beside md5sum (reference)", reference, "");
    line("  base64 alone", base64, "");
    line("  md5sum alone", md5sum, "");
    line("writing the XML's bytes (limit)", writing, "");
    std::printf("%-36s best %.2f, median %.2f (target <= 1.00)\n", "ratio embedded/reference",
                Best(ours) / Best(reference), Median(ours) / Median(reference));
    std::printf("embedded export beside writing and flushing the same %.2f GB (target <= 1.50)%s\n",
                static_cast<double>(xmlSize) / 1e9,
                load > 0 ? (", loaded: " + std::to_string(load) + " busy threads through both").c_str() : "");
    for (const Pair& pair : pairs)
        std::printf("  %-20s ours %6.3f / %6.3f s  writing %6.3f / %6.3f s  ratio %.2f / %.2f (best / median)\n",
                    pair.what, Best(pair.ours), Median(pair.ours), Best(pair.writing), Median(pair.writing),
                    Best(pair.ours) / Best(pair.writing), Median(pair.ours) / Median(pair.writing));
    if (!withZip) {
        fs::remove_all(base);
        return embedded == ExportResult::Done ? 0 : 1;
    }
    line("ZIP export (ours)", oursZip, packed ? "" : "   FAILED");
    line("zip -r", zipR, "");
    std::printf("%-36s best %.2f, median %.2f (target <= 1.10)\n", "ratio ZIP/zip -r", Best(oursZip) / Best(zipR),
                Median(oursZip) / Median(zipR));
    std::printf("%-36s embedded %.1f MiB, ZIP %.1f MiB (%.1f MiB before the exports; budget %.1f MiB)\n", "peak memory",
                embeddedPeak / double(kMiB), zipPeak / double(kMiB), baseline / double(kMiB), budget);
    std::printf("%-36s XML %" PRIu64 " bytes, archive %" PRIu64 " bytes, zip -r %" PRIu64 " bytes\n", "sizes", xmlSize,
                zipSize, refZipSize);
    fs::remove_all(base);
    return embedded == ExportResult::Done && packed ? 0 : 1;
}
