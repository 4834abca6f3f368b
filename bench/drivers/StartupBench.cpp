// Start-up of the program, each figure beside its reference, in one run:
//  - the whole process, from its exec to the project's tree filled and painted, for projects of
//    1,000, 10,000 and 100,000 documents given on the command line, beside a minimal Qt program
//    (bench_StartupReference) that reads the same project's XML with tinyxml2 and shows the same
//    number of tree items; both are exec'd by this driver and report on a pipe, in turn, round by
//    round; idle, then with busy threads running during both sides (--load N; idle only without it);
//  - no office may start before a Word document needs one: every round checks it;
//  - the program's memory with previews on (resident, the program and every process it
//    started), before and after the preview of a Word document.
//   bench_StartupBench [--load N] [rounds]
#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QWindow>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dossier/DossierTree.h"
#include "foundation/CrashHandler.h"
#include "foundation/Leftovers.h"
#include "foundation/Log.h"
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
#include "support/Load.h"
#include "support/Child.h"
#include "support/Docx.h"
#include "support/GeneratedDossier.h"
#include "support/Rounds.h"
#include "tests/support/PdfFixture.h"
#include "windowservices/QtTranslations.h"
#include "windowservicesui/QtDesktop.h"
#include "windowservicesui/QtFileDialogs.h"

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

// The program as app/main.cpp starts it, with the project on its command line; the tree is shown
// once the load is over and the widget has taken and painted every item.
struct Program {
    QApplication* app = nullptr;
    MainWindow* window = nullptr;
    Clock::time_point start, shown, loaded, treeShown;
    bool ok = false;

    Program(const fs::path& project, const fs::path& settings)
    {
        static int argc = 1;
        static char name[] = "velmora";
        static char* argv[] = {name, nullptr};
        start = Clock::now();
        RegisterProjectFolderTrace();
        TraceText("UTF-8\n");
        InstallCrashHandlers();
        RemoveDeadRunFolders();
        app = new QApplication(argc, argv);
        app->setQuitOnLastWindowClosed(false);
        InstallQtTranslations();
        InstallQtFileDialogs();
        InstallQtDesktop();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settings.string()));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(settings.string()));
        Arguments = PathToWide(project);
        std::setlocale(LC_ALL, "");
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
        QtTreeView* view = window->DossierTree();
        ok = ok && Until([view] { return view->PendingChanges() == 0; }, std::chrono::seconds(300));
        QCoreApplication::processEvents();
        treeShown = Clock::now();
    }
};

long ShownItems(QTreeWidget* tree)
{
    long n = 0;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        ++n;
    return n;
}

// The child's side of a timed start: the program started as app/main.cpp does, its figures
// ("shown" items, the moments it showed its window and its tree, whether an office started)
// written to the descriptor, then the process ends at once, as the reference's does.
[[noreturn]] void RunOurs(const char* project, const char* settings, int report)
{
    Program program(project, settings);
    const bool noOffice = NoOfficeStarted();
    const long items = program.ok ? ShownItems(program.window->DossierTree()->widget()) : -1;
    auto ns = [](Clock::time_point t) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    char line[160];
    const int n = std::snprintf(line, sizeof line, "shown %ld %lld %lld %d\n", items, ns(program.shown),
                                ns(program.treeShown), noOffice ? 1 : 0);
    (void)!::write(report, line, static_cast<std::size_t>(n));
    ::_exit(0);
}

struct Started {
    double ms = -1;   // exec to the tree shown, as the parent saw the report come
    long items = -1;
    double windowMs = -1;   // exec to the window shown (ours only)
    bool noOffice = true;
};

// Execs the program with a pipe whose write end it reports on; the clock runs from just before
// the fork to the report's arrival. The child is ended after it has reported.
Started TimedStart(std::vector<std::string> args, const fs::path& tmp)
{
    Started result;
    int fds[2];
    if (::pipe(fds) != 0)
        return result;
    args.push_back(std::to_string(fds[1]));
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    std::fflush(stdout);
    const Clock::time_point t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    while (pid > 0 && text.find('\n') == std::string::npos && ::poll(&p, 1, 600000) > 0) {
        char chunk[256];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    const Clock::time_point t1 = Clock::now();
    ::close(fds[0]);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(tmp);
    long long windowNs = 0, treeNs = 0;
    int noOffice = 1;
    const int fields =
        std::sscanf(text.c_str(), "shown %ld %lld %lld %d", &result.items, &windowNs, &treeNs, &noOffice);
    if (fields < 1)
        return result;
    result.ms = Ms(t0, t1);
    const long long start = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    if (fields >= 3)
        result.windowMs = (windowNs - start) / 1e6;
    result.noOffice = noOffice != 0;
    return result;
}

fs::path SelfFolder()
{
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path();
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--ours") == 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        RunOurs(argv[2], argv[3], std::atoi(argv[4]));
    }
    const int load = TakeLoadOption(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string soffice = FindInPath("soffice");
    std::printf("Start-up benchmark (%u hardware threads), LibreOffice %s\n", std::thread::hardware_concurrency(),
                soffice.empty() ? "NOT FOUND" : soffice.c_str());
    const fs::path root = WidePath(GetTempFolder()) / ("startup-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path settings = root / "settings";
    fs::create_directories(settings);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path referenceProgram = SelfFolder() / "bench_StartupReference";

    std::printf("Whole process, exec to the project's tree shown, best and median of %d rounds, ours and the "
                "reference in turn;\nidle, then with %d busy threads running during both sides\n",
                rounds, load);
    std::printf("%-24s %23s %23s %15s %10s\n", "", "ours ms", "reference ms", "ratio", "ours µs");
    std::printf("%-24s %11s %11s %11s %11s %7s %7s %10s\n", "", "best", "median", "best", "median", "best", "median",
                "per doc");
    bool officeFree = true, allOk = true;
    std::vector<double> windowMs;
    std::optional<BusyLoad> busy;
    for (const int documents : {1000, 10000, 100000}) {
        // The project, made and stored by a process of its own.
        const fs::path folder = root / ("project-" + std::to_string(documents));
        RunInChild(1, [&] {
            NewBenchProject(folder);
            std::vector<tinyxml2::XMLElement*> sections;
            for (tinyxml2::XMLElement* e : TemplateSections())
                if (getItemCode(e) > 0)
                    sections.push_back(e);
            for (int i = 0; i < documents; ++i)
                AddGeneratedDocument(sections[static_cast<std::size_t>(i) % sections.size()],
                                     "docs/document " + std::to_string(i) + ".pdf", "pdf");
            _NFiles = documents;
            return std::vector<double>{SaveProject() ? 1.0 : -1.0};
        });
        const std::string project = (folder / "bench.PRD").string();
        for (const bool loaded : {false, true}) {
            if (loaded && load == 0)
                continue;
            if (loaded)
                busy.emplace(load);
            std::vector<double> ours, reference;
            for (int round = 0; round < rounds; ++round) {
                const Started o = TimedStart({self.string(), "--ours", project, settings.string()}, root / "tmp");
                const Started r = TimedStart({referenceProgram.string(), project}, root / "tmp");
                allOk = allOk && o.ms >= 0 && r.ms >= 0 && o.items == r.items;
                if (o.items != r.items)
                    std::fprintf(stderr, "%d documents: ours showed %ld items, the reference %ld\n", documents, o.items,
                                 r.items);
                officeFree = officeFree && o.noOffice;
                if (!loaded && documents == 10000)
                    windowMs.push_back(o.windowMs);
                ours.push_back(o.ms);
                reference.push_back(r.ms);
            }
            busy.reset();
            const std::string title = std::to_string(documents) + " documents, " + (loaded ? "loaded" : "idle");
            std::printf("%-24s %11.1f %11.1f %11.1f %11.1f %7.2f %7.2f %10.2f\n", title.c_str(), Best(ours),
                        Median(ours), Best(reference), Median(reference), Best(ours) / Best(reference),
                        Median(ours) / Median(reference), Median(ours) * 1e3 / documents);
            std::fflush(stdout);
        }
    }
    if (!windowMs.empty())
        std::printf("ours, 10,000 documents, exec to the window shown: best %.1f median %.1f ms\n", Best(windowMs),
                    Median(windowMs));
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
                const bool ok =
                    Until([&] { return program.window->Preview() && program.window->Preview()->HasBitmap(); },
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
            return std::vector<double>{pdfOk && noOfficeYet ? before / 1024.0 : -1,
                                       own1 / 1024.0,
                                       docOk ? after / 1024.0 : -1,
                                       own2 / 1024.0,
                                       noOfficeYet ? 1.0 : 0.0,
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
