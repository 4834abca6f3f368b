// One run of the program's save, export or import over and over, for bench/kill_runs.sh, which
// kills it at random moments and counts what the dead runs leave behind.
//   bench_KillDriver prepare <folder> [documents] [bytes per document]
//   bench_KillDriver run <folder> save|xml|zip|import|preview [--once]
// A run starts as the program does (the private folder swept of dead runs' work folders; for
// previews the project loaded, which sweeps its cache) and then repeats the operation until it
// is killed, or does it once with --once.
#include <QApplication>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dossier/Attach.h"
#include "dossier/DossierModel.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossierui/QtTreeView.h"
#include "windowservices/WrittenFolders.h"
#include "exchange/ExportXML.h"
#include "exchange/ExportZIP.h"
#include "exchange/import/Import.h"
#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "preview/PreviewCache.h"
#include "preview/Raster.h"
#include "support/GeneratedDossier.h"
#include "tests/support/PdfFixture.h"

namespace fs = std::filesystem;

namespace {

// The project of folder/project: its files attached, spread over the sections.
bool OpenSource(QtTreeView& view, const fs::path& base)
{
    const fs::path project = base / "project";
    NewBenchProject(project);
    const std::vector<tinyxml2::XMLElement*> items = TemplateSections();
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(project / "files"))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::size_t i = 0;
    for (const fs::path& file : files) {
        tinyxml2::XMLElement* item = nullptr;
        while (!item || getItemCode(item) <= 0)
            item = items[i++ % items.size()];
        const std::string id = "id-" + std::to_string(i);
        if (!AddDoc(&view, TreeView_FindNode(&view, nullptr, item), item, getItemCode(item), PathToWide(file).c_str(),
                    L"0000", L"new", 1, id.c_str(), "2024-01-01")) {
            std::fprintf(stderr, "cannot attach %s\n", file.c_str());
            return false;
        }
    }
    view.Flush();
    return true;
}

int Prepare(QtTreeView& view, const fs::path& base, int documents, std::size_t bytes)
{
    std::mt19937_64 random(7);
    std::string content(bytes, '\0');
    fs::create_directories(base / "project/files");
    for (int d = 0; d < documents; ++d) {
        for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
            const std::uint64_t r = random();
            std::memcpy(content.data() + at, &r, 8);
        }
        std::ofstream(base / "project/files" / ("document " + std::to_string(d) + ".pdf"), std::ios::binary) << content;
    }
    // Real first pages for the previews: an A4 page each, a picture of one and a half megabytes.
    fs::create_directories(base / "project/pages");
    for (int d = 0; d < 24; ++d) {
        const std::string content = "0 0 " + std::to_string(d % 2) + " rg 40 40 500 700 re f";
        std::ofstream(base / "project/pages" / ("page " + std::to_string(d) + ".pdf"), std::ios::binary) << AssemblePdf(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
             "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"});
    }
    if (!OpenSource(view, base))
        return 1;
    fs::create_directories(base / "in/archive");
    fs::create_directories(base / "out");
    // What the import reads: an embedded export, and one with its files beside it.
    if (ExportXMLFile(PathToWide(base / "in/embedded.xml"), L"") != ExportResult::Done ||
        ExportXMLFile(PathToWide(base / "in/archive/index.xml"), PathToWide(base / "in/archive") + L"/") !=
            ExportResult::Done) {
        std::fprintf(stderr, "cannot write the import's input\n");
        return 1;
    }
    return 0;
}

// The import's project emptied of its documents (hidden files stay: they are what is counted).
void EmptyTarget(const fs::path& target)
{
    std::error_code ec;
    std::vector<fs::path> documents;
    for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() && it->path().filename().string()[0] != '.')
            documents.push_back(it->path());
    for (const fs::path& p : documents)
        fs::remove(p, ec);
}

bool RunOnce(QtTreeView& view, const fs::path& base, const std::string& op, int round)
{
    if (op == "save") {
        _ProjectSaved = 0;
        return SaveProject();
    }
    if (op == "xml")
        return ExportXMLFile(PathToWide(base / "out/dossier.XML"), L"") == ExportResult::Done;
    if (op == "zip") {
        std::string work = WideToUtf8(GetTempFolder()) + RunTaggedPrefix("TF-") + "XXXXXX";
        if (!::mkdtemp(work.data()))
            return false;
        ExportZIP(PathToWide(base / "out/dossier.ZIP"), Utf8ToWide(work + "/"), Utf8ToWide(work + "/index.xml"));
        return fs::exists(base / "out/dossier.ZIP");
    }
    if (op == "import") {
        // Both forms in turn: decoded through the temporary folder, and copied from beside the XML.
        const fs::path target = base / "target";
        EmptyTarget(target);
        NewBenchProject(target);
        view.Flush();
        ImportXML(PathToWide(round % 2 ? base / "in/archive/index.xml" : base / "in/embedded.xml"));
        return _NFiles > 0;
    }
    if (op == "preview") {
        // Every page made anew, into the project's cache.
        for (const auto& e : fs::directory_iterator(base / "project/pages")) {
            const std::wstring folder = PathToWide(base / "project") + L"/";
            const std::wstring doc = PathToWide(e.path());
            fs::remove(WidePath(COMMFC_GetBmpCachePathOfDoc(doc, folder, 1)));
            COMMFC_Raster_Doc_or_Pdf(doc, folder, 1, 0, std::nullopt);
        }
        return true;
    }
    return false;
}

}   // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s prepare|run <folder> ...\n", argv[0]);
        return 2;
    }
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QtTreeView view;
    QtTreeView left;
    RightTreeView = &view;
    LeftTreeView = &left;
    const std::string mode = argv[1];
    const fs::path base = fs::absolute(argv[2]);
    if (mode == "prepare")
        return Prepare(view, base, argc > 3 ? std::atoi(argv[3]) : 40,
                       argc > 4 ? std::strtoull(argv[4], nullptr, 10) : std::size_t{1} << 20);
    if (mode != "run" || argc < 4)
        return 2;
    const std::string op = argv[3];
    const bool once = argc > 4 && std::strcmp(argv[4], "--once") == 0;
    // As the program starts.
    RemoveDeadRunFolders();
    SweepRecentWrittenFolders();
    if (op != "import" && !OpenSource(view, base))
        return 1;
    if (op == "preview" && !(SaveProject() && LoadProject()))
        return 1;
    for (int round = static_cast<int>(::getpid());; ++round) {
        if (!RunOnce(view, base, op, round)) {
            std::fprintf(stderr, "%s failed\n", op.c_str());
            return 1;
        }
        if (once)
            return 0;
    }
}
