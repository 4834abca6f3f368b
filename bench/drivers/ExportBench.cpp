// Export of 1 GiB of generated PDF-like documents in both modes, beside the same bytes through
// md5sum and base64 (embedded) and through zip -r (archive), with the peak memory of each export.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// 48 large documents and 256 small ones: 1 GiB in all.
constexpr int kLarge = 48;
constexpr std::uint64_t kLargeBytes = 16 * kMiB;
constexpr int kSmall = 256;
constexpr std::uint64_t kSmallBytes = 1 * kMiB;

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
                                         "0.5", "12", "72", "/F1", "q", "Q", "re", "cm", "Do", "(Spec)"};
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

}  // namespace

int main()
{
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
        xml += "<_Document FileInd=\"1\" DocId=\"id-" + std::to_string(i) + "\" FileName=\"" + name +
               "\" code=\"" + std::to_string(1000 * (1 + i % 5) + 1) +
               "\" CreationDate=\"2024-03-05\" SubSequence=\"0000\" OperationAtt=\"new\" extention=\"pdf\" FilePath=\"" +
               rel + "\"" + (i % 4 == 0 ? " API=\"Парацетамол,Фарм\"" : "") + "/>";
    };
    int n = 0;
    for (int module = 1; module <= 5; ++module) {
        xml += "<modul name=\"Модуль " + std::to_string(module) + "\"><Item code=\"" + std::to_string(module * 1000 + 1) +
               "\" name=\"" + std::to_string(module) + ".1 Раздел\">";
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
    // No run pays for the writing of the one before it.
    const auto settle = [] { ::sync(); };

    const double mb = static_cast<double>(total) / 1e6;
    const std::uint64_t baseline = CurrentRss();

    // Embedded.
    const fs::path xmlOut = base / "export.XML";
    settle();
    ResetPeakRss();
    ExportResult embedded = ExportResult::Failed;
    const double ours = Seconds([&] { embedded = ExportXMLFile(PathToWide(xmlOut), L""); });
    const std::uint64_t embeddedPeak = PeakRss();
    const std::uint64_t xmlSize = fs::exists(xmlOut) ? fs::file_size(xmlOut) : 0;
    // Once more over the file just written: an older file is replaced only after the new one
    // has reached the disk.
    settle();
    const double oursReplacing = Seconds([&] {
        if (ExportXMLFile(PathToWide(xmlOut), L"") != ExportResult::Done)
            embedded = ExportResult::Failed;
    });
    fs::remove(xmlOut);

    settle();
    const double md5sum = Seconds([&] { Shell("md5sum" + list + " > /dev/null"); });
    settle();
    const double base64 = Seconds([&] {
        Shell("for f in" + list + "; do base64 -w 0 \"$f\"; done > " + Quote(base / "reference.b64"));
    });
    fs::remove(base / "reference.b64");

    // Archive.
    const fs::path zipOut = base / "export.ZIP";
    const fs::path work = base / "TF-bench";
    fs::create_directories(work);
    settle();
    ResetPeakRss();
    bool packed = false;
    const double oursZip = Seconds([&] {
        ExportZIP(PathToWide(zipOut), PathToWide(work) + L"/", PathToWide(work) + L"/index.xml");
        packed = fs::exists(zipOut) && !fs::exists(work);
    });
    const std::uint64_t zipPeak = PeakRss();
    const std::uint64_t zipSize = packed ? fs::file_size(zipOut) : 0;
    fs::remove(zipOut);

    settle();
    const double zipR = Seconds([&] { Shell("cd " + Quote(project) + " && zip -r -q " + Quote(base / "ref.zip") + " ."); });
    const std::uint64_t refZipSize = fs::exists(base / "ref.zip") ? fs::file_size(base / "ref.zip") : 0;

    const double budget = 256.0 + static_cast<double>(kLargeBytes) / kMiB;
    std::printf("Export of %d documents, %.0f MB (largest %" PRIu64 " MiB), from the page cache\n", n, mb,
                kLargeBytes / kMiB);
    std::printf("%-34s %8.3f s %9.1f MB/s   peak %6.1f MiB (%.1f MiB above the %.1f MiB before)%s\n",
                "embedded export (ours)", ours, mb / ours, embeddedPeak / double(kMiB),
                (embeddedPeak - std::min(embeddedPeak, baseline)) / double(kMiB), baseline / double(kMiB),
                embedded == ExportResult::Done ? "" : "   FAILED");
    std::printf("%-34s %8.3f s %9.1f MB/s   (waits for the disk before replacing the older file)\n",
                "embedded export over an older file", oursReplacing, mb / oursReplacing);
    std::printf("%-34s %8.3f s %9.1f MB/s\n", "md5sum", md5sum, mb / md5sum);
    std::printf("%-34s %8.3f s %9.1f MB/s\n", "base64", base64, mb / base64);
    std::printf("%-34s %8.3f s %9.1f MB/s   ratio ours/reference %.2f (target <= 1.00)\n",
                "md5sum + base64, one after the other", md5sum + base64, mb / (md5sum + base64),
                ours / (md5sum + base64));
    std::printf("%-34s %8.3f s %9.1f MB/s   peak %6.1f MiB (%.1f MiB above)%s\n", "ZIP export (ours)", oursZip,
                mb / oursZip, zipPeak / double(kMiB), (zipPeak - std::min(zipPeak, baseline)) / double(kMiB),
                packed ? "" : "   FAILED");
    std::printf("%-34s %8.3f s %9.1f MB/s   ratio ours/reference %.2f (target <= 1.10)\n", "zip -r", zipR, mb / zipR,
                oursZip / zipR);
    std::printf("%-34s %.1f MiB\n", "memory budget", budget);
    std::printf("%-34s XML %" PRIu64 " bytes, archive %" PRIu64 " bytes, zip -r %" PRIu64 " bytes\n", "sizes",
                xmlSize, zipSize, refZipSize);
    fs::remove_all(base);
    return embedded == ExportResult::Done && packed ? 0 : 1;
}
