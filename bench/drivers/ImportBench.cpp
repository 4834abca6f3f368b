// The import of an embedded export of 1,000 documents (1 GiB of files) into a new project with
// the dossier tree shown, beside the export of the same dossier, and the import's peak memory
// beside the load of the project it made. Each runs in a process of its own, so that each peak
// memory is its own.
//   bench_ImportBench [--load N] [documents] [bytes per document] [rounds]
// With --load N the rounds are run once more with N busy threads running through both sides, and
// both figures are printed, idle and loaded.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dossier/Attach.h"
#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossierui/QtTreeView.h"
#include "exchange/ExportXML.h"
#include "exchange/import/Import.h"
#include "foundation/Helpers.h"
#include "support/GeneratedDossier.h"
#include "support/Load.h"
#include "support/Rounds.h"
#include "windowservices/BackgroundJobs.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

long PeakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long CurrentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<tinyxml2::XMLElement*> Sections()
{
    std::vector<tinyxml2::XMLElement*> items;
    std::vector<tinyxml2::XMLElement*> stack{_ProjectXML.RootElement()};
    while (!stack.empty()) {
        tinyxml2::XMLElement* e = stack.back();
        stack.pop_back();
        if (IsTag(e, kTagItem) && getItemCode(e) > 0)
            items.push_back(e);
        for (tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            stack.push_back(c);
    }
    return items;
}

// A stored new project in folder, its tree shown.
void NewProject(const fs::path& folder)
{
    NewBenchProject(folder);
    _ExportMode = 0;
}

struct Window {
    Window(int& argc, char** argv) : app(argc, argv)
    {
        window.resize(1000, 700);
        window.setCentralWidget(view.widget());
        window.show();
        RightTreeView = &view;
        LeftTreeView = &left;
    }
    QApplication app;
    QMainWindow window;
    QtTreeView view{&window};
    QtTreeView left;
};

int ExportPhase(int argc, char** argv, const fs::path& base, int documents, std::size_t bytes)
{
    Window w(argc, argv);
    const fs::path project = base / "source";
    NewProject(project);
    std::mt19937_64 random(42);
    std::string content(bytes, '\0');
    const std::vector<tinyxml2::XMLElement*> items = Sections();
    // Each section's tree item, found once: a walk per document would cost the square of the dossier.
    std::vector<HTREEITEM> treeItems;
    for (tinyxml2::XMLElement* item : items)
        treeItems.push_back(TreeView_FindNode(&w.view, nullptr, item));
    for (int i = 0; i < documents; ++i) {
        for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
            const std::uint64_t r = random();
            std::memcpy(content.data() + at, &r, 8);
        }
        const fs::path file = project / "files" / ("document " + std::to_string(i) + ".pdf");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        tinyxml2::XMLElement* item = items[static_cast<std::size_t>(i) % items.size()];
        const HTREEITEM treeItem = treeItems[static_cast<std::size_t>(i) % items.size()];
        const std::string id = "id-" + std::to_string(i);
        if (!AddDoc(&w.view, treeItem, item, getItemCode(item), PathToWide(file).c_str(), L"0000", L"new", 1,
                    id.c_str(), "2024-01-01")) {
            std::fprintf(stderr, "cannot attach %s\n", file.c_str());
            return 1;
        }
    }
    w.view.Flush();
    QCoreApplication::processEvents();
    sync();

    const long before = CurrentKiB();
    QElapsedTimer timer;
    timer.start();
    if (ExportXMLFile(PathToWide(base / "export.xml"), L"") != ExportResult::Done) {
        std::fprintf(stderr, "the export failed\n");
        return 1;
    }
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    std::printf("%.3f %ld %ld\n", seconds, PeakKiB(), before);
    return 0;
}

int ImportPhase(int argc, char** argv, const fs::path& base, int documents)
{
    Window w(argc, argv);
    NewProject(base / "target");
    w.view.Flush();
    QCoreApplication::processEvents();

    const long before = CurrentKiB();
    QElapsedTimer timer;
    timer.start();
    // As the command runs it: the job on its thread, the window thread keeping the tree shown.
    if (!ImportXMLAsyn(PathToWide(base / "export.xml"))) {
        std::fprintf(stderr, "the import did not start\n");
        return 1;
    }
    // The window thread waits for events as the program's loop does.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&loop] {
        if (!_background_thread_active)
            loop.quit();
    });
    poll.start(10);
    loop.exec();
    w.view.Flush();
    QCoreApplication::processEvents();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (_NFiles != documents || CountProjectFiles() != documents) {
        std::fprintf(stderr, "imported %d documents of %d\n", _NFiles, documents);
        return 1;
    }
    std::printf("%.3f %ld %ld\n", seconds, PeakKiB(), before);
    std::fflush(stdout);
    // Stored for the load that follows, after the figures were taken.
    if (!SaveProject()) {
        std::fprintf(stderr, "the imported project cannot be stored\n");
        return 1;
    }
    return 0;
}

// The load of the project that the import made, its tree shown, as the program opens it.
int LoadPhase(int argc, char** argv, const fs::path& base, int documents)
{
    Window w(argc, argv);
    ResetProjectState();
    const fs::path project = base / "target";
    _ProjectFolder = PathToWide(project) + L"/";
    _ProjectPath = _ProjectFolder + L"bench.PRD";
    _ShowPreview = false;
    const long before = CurrentKiB();
    QElapsedTimer timer;
    timer.start();
    if (!LoadProject()) {
        std::fprintf(stderr, "the imported project does not load\n");
        return 1;
    }
    w.view.Flush();
    QCoreApplication::processEvents();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (_NFiles != documents) {
        std::fprintf(stderr, "loaded %d documents of %d\n", _NFiles, documents);
        return 1;
    }
    std::printf("%.3f %ld %ld\n", seconds, PeakKiB(), before);
    return 0;
}

// Runs this program with the phase's arguments; its one output line.
bool RunPhase(const char* self, const std::vector<std::string>& args, std::string& line)
{
    const fs::path out = fs::temp_directory_path() / ("velmora-import-bench-" + std::to_string(getpid()) + ".out");
    std::vector<char*> argv{const_cast<char*>(self)};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::getline(in, line);
    fs::remove(out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !line.empty();
}

}   // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    if (argc >= 5 && std::strcmp(argv[1], "--export") == 0)
        return ExportPhase(argc, argv, argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
    if (argc >= 4 && std::strcmp(argv[1], "--import") == 0)
        return ImportPhase(argc, argv, argv[2], std::atoi(argv[3]));
    if (argc >= 4 && std::strcmp(argv[1], "--load-phase") == 0)
        return LoadPhase(argc, argv, argv[2], std::atoi(argv[3]));

    const int load = TakeLoadOption(argc, argv);
    const int documents = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::size_t{1} << 20;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const fs::path base = fs::temp_directory_path() / ("velmora-import-bench-" + std::to_string(getpid()));
    // The decoded files are moved into the project, not copied: the temporary folder lies on the
    // project's file system, as both do here.
    setenv("TMPDIR", base.c_str(), 1);

    struct Phase {
        std::vector<double> seconds;
        long peak = 0;   // the highest of the rounds
        long before = 0;
    };
    struct Phases {
        Phase exportPhase, importPhase, loadPhase;
    };
    std::uintmax_t xmlBytes = 0;
    auto take = [](Phase& phase, const std::string& line) {
        double seconds = 0;
        long peak = 0, before = 0;
        std::sscanf(line.c_str(), "%lf %ld %ld", &seconds, &peak, &before);
        phase.seconds.push_back(seconds);
        phase.peak = std::max(phase.peak, peak);
        phase.before = std::max(phase.before, before);
    };
    // Each round exports, imports and loads in turn, so that both sides meet the same moments of
    // a shared machine; loaded, the busy threads run through all three.
    auto measure = [&](Phases& phases, int busy) {
        for (int round = 0; round < rounds; ++round) {
            fs::remove_all(base);
            fs::create_directories(base);
            // Each phase starts with nothing left to write back from the one before.
            std::string exportLine, importLine, loadLine;
            sync();
            const BusyLoad loaded(busy);
            const bool exported = RunPhase(
                argv[0], {"--export", base.string(), std::to_string(documents), std::to_string(bytes)}, exportLine);
            sync();
            const bool imported =
                exported && RunPhase(argv[0], {"--import", base.string(), std::to_string(documents)}, importLine);
            sync();
            const bool done =
                imported && RunPhase(argv[0], {"--load-phase", base.string(), std::to_string(documents)}, loadLine);
            xmlBytes = exported ? fs::file_size(base / "export.xml") : 0;
            fs::remove_all(base);
            if (!done) {
                std::fprintf(stderr, "benchmark failed (export %s, import %s)\n", exported ? "done" : "failed",
                             imported ? "done" : "failed");
                return false;
            }
            take(phases.exportPhase, exportLine);
            take(phases.importPhase, importLine);
            take(phases.loadPhase, loadLine);
        }
        return true;
    };
    Phases idle, loaded;
    if (!measure(idle, 0) || (load > 0 && !measure(loaded, load)))
        return 1;

    const double mib = 1024.0 * 1024.0;
    std::printf("Import of an embedded export: %d documents, %.0f MiB of files, XML %.0f MiB; %d round%s\n", documents,
                static_cast<double>(bytes) * documents / mib, static_cast<double>(xmlBytes) / mib, rounds,
                rounds == 1 ? "" : "s, times best / median, peak memory the highest");
    // Small documents pay their per-document costs; large ones are bound by their bytes.
    const double target = bytes >= (std::size_t{1} << 20) ? 1.2 : 2.0;
    auto report = [&](const char* title, const Phases& phases) {
        std::printf("%s\n", title);
        std::printf("%-8s %16s %14s %16s %18s\n", "", "time", "peak memory", "before the step", "per document");
        auto print = [&](const char* name, const Phase& phase) {
            std::printf("%-8s %6.2fs / %5.2fs %10.0f MiB %12.0f MiB %8.1f / %5.1f us\n", name, Best(phase.seconds),
                        Median(phase.seconds), phase.peak / 1024.0, phase.before / 1024.0,
                        Best(phase.seconds) * 1e6 / documents, Median(phase.seconds) * 1e6 / documents);
        };
        print("export", phases.exportPhase);
        print("import", phases.importPhase);
        print("load", phases.loadPhase);
        std::printf("import / export time: %.2f best, %.2f median (target at most %.1f)\n",
                    Best(phases.importPhase.seconds) / Best(phases.exportPhase.seconds),
                    Median(phases.importPhase.seconds) / Median(phases.exportPhase.seconds), target);
        const double limitMiB = 1.5 * phases.loadPhase.peak / 1024.0 + 256.0;
        std::printf("import peak memory: %.0f MiB, limit 1.5 x load peak + 256 MiB = %.0f MiB (%s)\n",
                    phases.importPhase.peak / 1024.0, limitMiB,
                    phases.importPhase.peak / 1024.0 <= limitMiB ? "within" : "OVER");
    };
    report("idle", idle);
    if (load > 0)
        report(("loaded: " + std::to_string(load) + " busy threads running through both sides").c_str(), loaded);
    return 0;
}
