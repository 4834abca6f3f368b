// Start-up of the program with LibreOffice installed, each figure beside its reference, in
// one run; rounds of ours and the reference in turn, best and median:
//  - from the start of the program (its application object made) to the main window shown,
//    and to a project of 10,000 documents loaded from the command line; the reference is
//    `soffice --version`, which the window used to wait for before it showed;
//  - no office may start before a Word document needs one: every round checks it;
//  - the program's memory with previews on (resident, the program and every process it
//    started), before and after the preview of a Word document.
// Every round is a process of its own, as a start is.
//   bench_StartupBench [rounds]
#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QWindow>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "dossierui/QtTreeView.h"
#include "foundation/Helpers.h"
#include "platform/ChildProcess.h"
#include "preview/Commfc.h"
#include "previewui/PreviewPane.h"
#include "shell/MainCommands.h"
#include "shell/MainWindow.h"
#include "shell/TreePaneWiring.h"
#include "support/Child.h"
#include "support/Docx.h"
#include "support/GeneratedDossier.h"
#include "support/Rounds.h"
#include "tests/support/PdfFixture.h"

#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Resident memory in KB of this process and of every process it started, directly or not.
long TreeRssKb(long* ownKb = nullptr)
{
    std::map<int, int> parent;
    std::map<int, long> rss;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        int ppid = -1;
        long kb = 0;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0)
                ppid = std::atoi(line.c_str() + 5);
            else if (line.rfind("VmRSS:", 0) == 0)
                kb = std::atol(line.c_str() + 6);
        }
        parent[std::atoi(name.c_str())] = ppid;
        rss[std::atoi(name.c_str())] = kb;
    }
    const int self = ::getpid();
    long total = 0;
    for (const auto& [pid, kb] : rss) {
        for (int p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == self) {
                total += kb;
                break;
            }
    }
    if (ownKb)
        *ownKb = rss[self];
    return total;
}

bool NoOfficeStarted()
{
    for (const auto& slot : _pWordApps)
        if (slot)
            return false;
    const std::string prefix = "office-" + std::to_string(::getpid()) + "-";
    for (const auto& e : fs::directory_iterator(WidePath(GetTempFolder())))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            return false;
    return true;
}

// Events flow until done() or the limit; false on the limit.
bool Until(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The program as app/main.cpp starts it, with the project on its command line.
struct Program {
    QApplication* app = nullptr;
    MainWindow* window = nullptr;
    Clock::time_point start, shown, loaded;
    bool ok = false;

    Program(const fs::path& project, const fs::path& settings)
    {
        static int argc = 1;
        static char name[] = "velmora";
        static char* argv[] = {name, nullptr};
        start = Clock::now();
        app = new QApplication(argc, argv);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settings.string()));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(settings.string()));
        Arguments = PathToWide(project);
        window = new MainWindow();
        InstallMainCommands(window);
        InstallTreePaneWiring(window);
        window->resize(1500, 900);
        window->show();
        ok = Until([this] { return window->windowHandle() && window->windowHandle()->isExposed(); },
                   std::chrono::seconds(60));
        shown = Clock::now();
        ok = ok && Until([] { return _ProjectCreated && _ProjectSaved == 1; }, std::chrono::seconds(300));
        loaded = Clock::now();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string soffice = FindInPath("soffice");
    std::printf("Start-up benchmark (%u hardware threads), LibreOffice %s\n", std::thread::hardware_concurrency(),
                soffice.empty() ? "NOT FOUND" : soffice.c_str());
    const fs::path root = WidePath(GetTempFolder()) / "startup-bench";
    fs::remove_all(root);
    const fs::path settings = root / "settings";
    fs::create_directories(settings);

    // The project of 10,000 documents, made and stored by a process of its own.
    const fs::path big = root / "big";
    RunInChild(1, [&] {
        NewBenchProject(big);
        std::vector<tinyxml2::XMLElement*> sections;
        for (tinyxml2::XMLElement* e : TemplateSections())
            if (getItemCode(e) > 0)
                sections.push_back(e);
        for (int i = 0; i < 10000; ++i)
            AddGeneratedDocument(sections[static_cast<std::size_t>(i) % sections.size()],
                                 "docs/document " + std::to_string(i) + ".pdf", "pdf");
        _NFiles = 10000;
        return std::vector<double>{SaveProject() ? 1.0 : -1.0};
    });

    std::vector<double> shownMs, loadedMs, versionMs;
    bool officeFree = true, allOk = true;
    for (int round = 0; round < rounds; ++round) {
        const std::vector<double> r = RunInChild(3, [&] {
            Program program(big / "bench.PRD", settings);
            const bool noOffice = NoOfficeStarted();
            return std::vector<double>{program.ok ? Ms(program.start, program.shown) : -1,
                                       program.ok ? Ms(program.start, program.loaded) : -1, noOffice ? 1.0 : 0.0};
        });
        allOk = allOk && r[0] >= 0 && r[1] >= 0;
        officeFree = officeFree && r[2] > 0;
        shownMs.push_back(r[0]);
        loadedMs.push_back(r[1]);
        if (!soffice.empty()) {
            const auto t0 = Clock::now();
            const RunResult run = RunWithTimeLimit({soffice, "--version"}, std::chrono::seconds(30), true);
            versionMs.push_back(run.status == RunStatus::Exited ? Ms(t0, Clock::now()) : -1);
        }
    }
    std::printf("%-44s best %8.1f median %8.1f ms\n", "ours: start to window shown", Best(shownMs), Median(shownMs));
    std::printf("%-44s best %8.1f median %8.1f ms\n", "ours: start to 10,000 documents loaded", Best(loadedMs),
                Median(loadedMs));
    if (!versionMs.empty())
        std::printf("%-44s best %8.1f median %8.1f ms (no longer waited for on the window thread)\n",
                    "reference: soffice --version", Best(versionMs), Median(versionMs));
    std::printf("no office started before a Word document: %s%s\n", officeFree ? "yes, every round" : "NO",
                allOk ? "" : "  [a round FAILED]");

    // Memory with previews on: a PDF previewed, then a Word document.
    if (!soffice.empty()) {
        const fs::path small = root / "small";
        RunInChild(1, [&] {
            NewBenchProject(small);
            _ShowPreview = true;
            tinyxml2::XMLElement* section = nullptr;
            for (tinyxml2::XMLElement* e : TemplateSections())
                if (getItemCode(e) == 1001)
                    section = e;
            AddGeneratedDocument(section, "scan.pdf", "pdf");
            AddGeneratedDocument(section, "letter.docx", "docx");
            _NFiles = 2;
            const std::string content = "BT /F1 24 Tf 72 760 Td (Scan) Tj ET";
            std::ofstream(small / "scan.pdf", std::ios::binary) << AssemblePdf(
                {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
                 "/Resources << /Font << /F1 5 0 R >> >> >>",
                 "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
            std::ofstream(small / "letter.docx", std::ios::binary) << benchdocx::MakeDocx();
            return std::vector<double>{SaveProject() ? 1.0 : -1.0};
        });
        const std::vector<double> m = RunInChild(6, [&] {
            Program program(small / "bench.PRD", settings);
            QtTreeView* view = program.window->DossierTree();
            auto preview = [&](const char* name) {
                const HTREEITEM item = TreeView_FindFileName(view, nullptr, name);
                if (!item)
                    return false;
                view->widget()->setCurrentItem(view->ToQt(item));
                const bool ok = Until([&] { return program.window->Preview() && program.window->Preview()->HasBitmap(); },
                                      std::chrono::seconds(300));
                // Settled: what the office keeps after its first document, not its peak.
                const auto settle = Clock::now() + std::chrono::seconds(2);
                Until([&] { return Clock::now() > settle; }, std::chrono::seconds(5));
                return ok;
            };
            long own1 = 0, own2 = 0;
            const bool pdfOk = program.ok && preview("scan.pdf");
            const long before = TreeRssKb(&own1);
            const bool noOfficeYet = NoOfficeStarted();
            const bool docOk = pdfOk && preview("letter.docx");
            const long after = TreeRssKb(&own2);
            return std::vector<double>{pdfOk && noOfficeYet ? before / 1024.0 : -1, own1 / 1024.0,
                                       docOk ? after / 1024.0 : -1, own2 / 1024.0, noOfficeYet ? 1.0 : 0.0,
                                       NoOfficeStarted() ? 0.0 : 1.0};
        });
        std::printf("memory, previews on, a PDF previewed:        %7.1f MB (program %.1f MB, no office: %s)\n", m[0],
                    m[1], m[4] > 0 ? "yes" : "NO");
        std::printf("memory, previews on, then a DOCX previewed:  %7.1f MB (program %.1f MB, its office and helpers "
                    "%.1f MB; office started: %s)\n",
                    m[2], m[3], m[2] - m[3], m[5] > 0 ? "yes" : "NO");
    }
    fs::remove_all(root);
    return 0;
}
