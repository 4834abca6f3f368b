// Rebuild of the dossier tree with 10,000 documents: on the window thread, and as the
// background job (which must cost about the same), with the tree hidden and shown, for
// documents spread over every section and for all of them in one section. The figure
// of each job run is printed beside the window-thread run of the same dossier.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QStatusBar>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>
#include <string>
#include <vector>

#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectState.h"
#include "dossier/SubstanceBranches.h"
#include "dossierui/QtTreeView.h"
#include "support/GeneratedDossier.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

namespace {

// Documents generated for each dossier; the table header prints the same figure.
constexpr int kDocuments = 10000;

// Status bar with its parts and a progress bar, as the main window has them.
class StatusBarServices : public WindowServices {
public:
    // Creates six label parts (the size of parts_) and a progress bar. The bar is hidden and sits
    // on the right as a permanent widget, so it appears only after ShowProgress(true).
    explicit StatusBarServices(QStatusBar* bar) : bar_(bar)
    {
        for (QLabel*& part : parts_) {
            part = new QLabel(bar);
            bar->addWidget(part);
        }
        progress_ = new QProgressBar(bar);
        progress_->hide();
        bar->addPermanentWidget(progress_);
    }
    void EnableControls(bool) override {}
    // part indexes parts_ directly, so it must be in 0..5.
    void SetStatusText(int part, const std::wstring& text) override
    {
        // Each setter sends its widget call through RunOnWindowThread, so a call from the
        // background job reaches the widgets on the window thread.
        RunOnWindowThread([&] { parts_[part]->setText(QString::fromStdWString(text)); });
    }
    void SetProgressRange(int max) override
    {
        RunOnWindowThread([&] { progress_->setRange(0, max); });
    }
    void SetProgressPos(int pos) override
    {
        RunOnWindowThread([&] { progress_->setValue(pos); });
    }
    void ShowProgress(bool visible) override
    {
        RunOnWindowThread([&] { progress_->setVisible(visible); });
    }
    bool IsProgressVisible() override
    {
        bool visible = false;
        // The answer is read from the local variable after RunOnWindowThread returns.
        RunOnWindowThread([&] { visible = progress_->isVisible(); });
        return visible;
    }
    void SetWindowTitle(const std::wstring&) override {}
    // Every question is answered IDOK, so nothing raised during a rebuild waits for a user.
    int MessageBox(const std::wstring&, const std::wstring&, unsigned, bool) override { return IDOK; }
    void PostCommand(int) override {}

private:
    QStatusBar* bar_;
    QLabel* parts_[6] = {};
    QProgressBar* progress_ = nullptr;
};

// The template with 3 substances, 2 solvents and the documents.
void MakeDossier(bool oneSection)
{
    // The model and both lists are emptied before CreateNewProject, so the one-section dossier
    // carries nothing over from the spread one.
    _ProjectXML.Clear();
    _Substantion.clear();
    _Solvent.clear();
    CreateNewProject();
    // Names run backwards, so i = 1 gives "3" and i = 3 gives "1". The two calls with true that
    // follow add ids 1 and 2 again with the other flag.
    for (int i = 1; i <= 3; ++i)
        AddOrUpdateSubstance(i, std::to_wstring(4 - i).c_str(), L"", RightTreeView, false);
    AddOrUpdateSubstance(1, L"Вода", L"Завод", RightTreeView, true);
    AddOrUpdateSubstance(2, L"Спирт", L"", RightTreeView, true);
    const std::vector<tinyxml2::XMLElement*> items = TemplateSections();
    // A spread dossier deals documents round-robin: with 40 sections, document 45 lands in section
    // 5. In one-section mode every document goes to section size/2. Every i divisible by 3 (0, 3,
    // 6…) is a .docx, and the rest are .pdf. TemplateSections must return at least one section.
    for (int i = 0; i < kDocuments; ++i) {
        tinyxml2::XMLElement* item =
            oneSection ? items[items.size() / 2] : items[static_cast<std::size_t>(i) % items.size()];
        AddGeneratedDocument(item, "document " + std::to_string(i) + (i % 3 ? ".pdf" : ".docx"),
                             i % 3 ? "pdf" : "docx");
    }
}

// Waits until the job flag clears and the view has no pending changes. Each turn processes events
// for up to 5 ms so queued window-thread work runs, and naps 200 µs while a job is active. The
// final Flush and processEvents apply and paint the last changes inside the timed span.
void Pump(QtTreeView& view)
{
    while (_background_thread_active || view.PendingChanges() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (_background_thread_active)
            QThread::usleep(200);
    }
    view.Flush();
    QCoreApplication::processEvents();
}

// The figure covers the rebuild plus the same Pump the job run uses, so the two columns measure
// the same end point.
double WindowThreadRebuild(QtTreeView& view)
{
    QElapsedTimer timer;
    timer.start();
    rebuild_Tree(L"Чтение проекта...");
    Pump(view);
    return timer.nsecsElapsed() / 1e9;
}

// The timer runs until Pump sees the job finished and the view drained, so the figure is the whole
// rebuild, not just the launch.
double JobRebuild(QtTreeView& view)
{
    QElapsedTimer timer;
    timer.start();
    RebuildTreeAsync();
    Pump(view);
    return timer.nsecsElapsed() / 1e9;
}

// Counts items at every depth, expanded or not, using an explicit stack. One top item with two
// children, one of which has three children, gives 6.
int RowCount(QTreeWidget* tree)
{
    int rows = 0;
    std::vector<QTreeWidgetItem*> stack;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        stack.push_back(tree->topLevelItem(i));
    while (!stack.empty()) {
        QTreeWidgetItem* q = stack.back();
        stack.pop_back();
        ++rows;
        for (int i = 0; i < q->childCount(); ++i)
            stack.push_back(q->child(i));
    }
    return rows;
}

}   // namespace

int main(int argc, char** argv)
{
    // Uses the offscreen platform so the benchmark runs without a display, unless the environment
    // already names one.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1000, 700);
    StatusBarServices services(window.statusBar());
    // Installed before any dossier is built or rebuilt, so status and progress calls have a
    // target.
    SetWindowServices(&services);
    auto* central = new QWidget(&window);
    auto* layout = new QVBoxLayout(central);
    window.setCentralWidget(central);
    QtTreeView view(central);
    layout->addWidget(view.widget());
    // MakeDossier passes RightTreeView to AddOrUpdateSubstance, so it must point at the view
    // before the first dossier is built.
    RightTreeView = &view;

    std::printf("Dossier tree rebuild, %d documents, 3 substances, 2 solvents (seconds, best of 3)\n", kDocuments);
    std::printf("%-22s %-7s %12s %12s %8s %8s\n", "documents", "tree", "window thr.", "job", "job/win", "rows");
    // Four rows: two dossier layouts, each measured with the window hidden and shown. Each dossier
    // is built once and then rebuilt six times per visibility.
    for (bool oneSection : {false, true}) {
        MakeDossier(oneSection);
        for (bool shown : {false, true}) {
            window.setVisible(shown);
            // Lets the show or hide finish before any run is timed.
            QCoreApplication::processEvents();
            // Starting at 1e9 means the first run always replaces the value. Window and job runs
            // alternate, so both see similar machine conditions.
            double win = 1e9, job = 1e9;
            for (int run = 0; run < 3; ++run) {
                win = std::min(win, WindowThreadRebuild(view));
                job = std::min(job, JobRebuild(view));
            }
            // Example: 0.50 s for the job against 0.40 s on the window thread prints 1.25. The
            // rows column counts the tree left by the last job run.
            std::printf("%-22s %-7s %12.3f %12.3f %8.2f %8d\n",
                        oneSection ? "all in one section" : "over every section", shown ? "shown" : "hidden", win, job,
                        job / win, RowCount(view.widget()));
        }
    }
    // Both globals are cleared before view and services, which they point at, are destroyed on
    // return.
    RightTreeView = nullptr;
    SetWindowServices(nullptr);
    return 0;
}
