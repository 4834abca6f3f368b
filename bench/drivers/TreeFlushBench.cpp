// The window thread's cost of showing what a job adds to the dossier tree: a job adds 10,000
// documents with long names under expanded sections at the pace of an import, the window
// thread keeping the tree shown (its flushes every 40 ms). Its CPU time is printed beside the
// reference: the same 10,000 items shown in one batch after the job, with the column fitted
// once. The column must fit the longest name at the end in both.
//   bench_TreeFlushBench [documents] [microseconds per document]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QMainWindow>
#include <QScrollBar>
#include <QTreeWidgetItemIterator>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dossier/DossierTree.h"
#include "dossierui/QtTreeView.h"
#include "dossierui/TreeIcons.h"

namespace {

constexpr int kModules = 5;
constexpr int kSectionsPerModule = 20;

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The sections of a dossier, expanded as the user leaves them after opening the project.
std::vector<HTREEITEM> BuildSections(QtTreeView& view)
{
    std::vector<HTREEITEM> sections;
    const HTREEITEM root = view.InsertItem(nullptr, false, L"Регистрационное Досье", IMG_FOLDER, nullptr);
    for (int m = 1; m <= kModules; ++m) {
        const HTREEITEM module = view.InsertItem(root, false, L"Модуль " + std::to_wstring(m), IMG_FOLDER, nullptr);
        for (int s = 1; s <= kSectionsPerModule; ++s)
            sections.push_back(view.InsertItem(
                module, false, std::to_wstring(m) + L"." + std::to_wstring(s) + L" Раздел", IMG_FOLDER, nullptr));
        view.Expand(module, true);
    }
    view.Expand(root, true);
    return sections;
}

std::wstring DocumentName(int i)
{
    // Names grow with the job, so that the column keeps having a reason to widen.
    return L"Отчёт о доклиническом исследовании " + std::to_wstring(i) + L" " +
           std::wstring(static_cast<std::size_t>(i / 500), L'я') + L".pdf";
}

struct Figures {
    double wall = 0, windowCpu = 0;
    int widthChanges = 0;
    bool fits = false;
};

// Adds the documents from a job thread, paced; with live set the window thread runs its event
// loop meanwhile (the program's case), otherwise it shows everything in one flush at the end.
Figures Run(QMainWindow& window, int documents, int pace, bool live)
{
    QtTreeView view(&window);
    QTreeWidget* tree = view.widget();
    window.setCentralWidget(tree);
    const std::vector<HTREEITEM> sections = BuildSections(view);
    view.Flush();
    QCoreApplication::processEvents();

    Figures f;
    QObject::connect(tree->header(), &QHeaderView::sectionResized, tree, [&f] { ++f.widthChanges; });
    QEventLoop loop;
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = ThreadCpuSeconds();
    std::thread job([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < documents; ++i) {
            const HTREEITEM section = sections[static_cast<std::size_t>(i) % sections.size()];
            view.InsertItem(section, false, DocumentName(i), IMG_PDF, nullptr);
            view.Expand(section, true);
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long long>(pace) * (i + 1)));
        }
        if (live)
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (live)
        loop.exec();
    job.join();
    if (live) {
        // What the job left reaches the widget as the program's loop brings it: a short while of events.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    } else {
        view.Flush();
        QCoreApplication::processEvents();
    }
    f.windowCpu = ThreadCpuSeconds() - cpu0;
    f.wall = static_cast<double>(wall.nsecsElapsed()) / 1e9;

    // The longest name must fit in the column, as the user sees it after the job.
    int needed = 0;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        const QRect rect = tree->visualItemRect(*it);
        if (rect.isValid())
            needed = std::max(needed, rect.left() + tree->horizontalScrollBar()->value() +
                                          tree->sizeHintForIndex(tree->indexFromItem(*it)).width());
    }
    f.fits = tree->columnWidth(0) >= needed;
    window.takeCentralWidget();
    return f;
}

}   // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int documents = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int pace = argc > 2 ? std::atoi(argv[2]) : 500;
    QMainWindow window;
    window.resize(1000, 700);
    window.show();

    const Figures live = Run(window, documents, pace, true);
    const Figures batch = Run(window, documents, pace, false);
    std::printf("A job adding %d documents to an expanded tree, one every %d us (%.1f s)\n", documents, pace,
                documents * pace / 1e6);
    const auto line = [](const char* what, const Figures& f) {
        std::printf("%-44s window thread CPU %7.3f s of %6.2f s (%5.1f%%), column width changes %5d, fits %s\n", what,
                    f.windowCpu, f.wall, 100.0 * f.windowCpu / f.wall, f.widthChanges, f.fits ? "yes" : "NO");
    };
    line("shown while the job runs (ours)", live);
    line("shown in one batch after the job (reference)", batch);
    std::printf("%-44s %.2f\n", "window thread CPU, ours/reference", live.windowCpu / batch.windowCpu);
    return live.fits && batch.fits ? 0 : 1;
}
