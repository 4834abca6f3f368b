// Multi-file adds with the tree shown, per file: 1,000 and 16,000 files into one section,
// 1,000 more into a section that already holds 15,000, and the same counts spread over every
// section, each into a dossier of 10,000 documents. The reference does the same work by hand
// in the same process: it reads each file's date and makes an identifier, appends an element
// with the same attributes to a section of the same template, and shows an item with the same
// text and icon under the section's item of a tree of the same size in a shown window. No bytes
// are copied on either side: the files already lie in the project folder.
// Each scenario is measured idle, then with busy threads running during both sides (--load N; idle
// only without it).
//   bench_AttachBench [--load N] [rounds] [only the scenario of this number, from 1]
#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QTreeWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dossier/Attach.h"
#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "dossierui/QtTreeView.h"
#include "dossierui/TreeIcons.h"
#include "foundation/Helpers.h"
#include "resources/EmbeddedResources.h"
#include "support/Load.h"
#include "support/GeneratedDossier.h"
#include "support/Rounds.h"
#include "windowservices/FileDialogs.h"

namespace fs = std::filesystem;
using tinyxml2::XMLElement;

namespace {

// Ten thousand documents stand in the dossier before each round; 16,000 files are written, enough
// for the largest scenario (15,000 untimed plus 1,000 timed, or 16,000 timed); each file is 1 KiB.
constexpr int kExisting = 10000;
constexpr int kFiles = 16000;
constexpr std::size_t kFileBytes = 1024;

// Only the timed files are divided into the measured time, so the result is microseconds per timed
// file.
struct Scenario {
    const char* title;
    int untimed;   // files added into the first section before the clock starts
    int timed;
    bool spread;   // over every section, one multi-add each, instead of one section
};

// Sections that take documents, in document order.
std::vector<XMLElement*> CodedSections(const std::vector<XMLElement*>& items)
{
    // A section takes documents when getItemCode gives a code above 0; the input order is kept.
    std::vector<XMLElement*> coded;
    for (XMLElement* e : items)
        if (getItemCode(e) > 0)
            coded.push_back(e);
    return coded;
}

// Files [from, to) in count groups, the first group the largest.
std::vector<std::pair<int, int>> Groups(int from, int to, int count)
{
    // n files split into count groups, the first n % count groups one larger: from 0 to 10 with
    // count 3 gives sizes 4, 3, 3, that is {0,4}, {4,7}, {7,10}. The loop stops once at reaches
    // to, so a count above n gives n groups of one file.
    std::vector<std::pair<int, int>> groups;
    const int n = to - from;
    for (int g = 0, at = from; g < count && at < to; ++g) {
        const int size = n / count + (g < n % count ? 1 : 0);
        groups.push_back({at, at + size});
        at += size;
    }
    return groups;
}

// Drives the program's own multi-add command against the real tree view and the project's global
// state.
class Ours {
public:
    Ours(QtTreeView& view, const fs::path& project, const std::vector<std::wstring>& files)
        : view_(view), project_(project), files_(files)
    {
    }

    // A fresh dossier of kExisting documents, its tree shown.
    void Reset()
    {
        // Existing documents are dealt out round-robin: document i goes to section i mod the
        // number of sections.
        CreateNewProject();
        sections_ = CodedSections(TemplateSections());
        for (int i = 0; i < kExisting; ++i)
            AddGeneratedDocument(sections_[static_cast<std::size_t>(i) % sections_.size()],
                                 "existing " + std::to_string(i) + ".pdf", "pdf");
        // The tree is rebuilt and flushed before any add, so the rounds start from a drawn tree.
        rebuild_Tree(nullptr);
        view_.Flush();
        // The globals describe a created, saved project in project_, with previews off.
        _ProjectCreated = true;
        _ProjectSaved = 1;
        _ProjectFolder = PathToWide(project_) + L"/";
        _ProjectPath = _ProjectFolder + L"bench.PRD";
        _curOperationAtt = L"new";
        _ShowPreview = false;
        // _NFiles starts at kExisting, so Added counts only what this round attached.
        _NFiles = kExisting;
    }

    // The section's tree item, found before the clock starts, as a click gives it.
    HTREEITEM ItemOf(XMLElement* section) { return TreeView_FindNode(&view_, nullptr, section); }

    void Add(XMLElement* section, HTREEITEM item, int from, int to)
    {
        // The file dialog is answered with files [from, to), as if the user had picked them.
        std::vector<std::wstring> chosen(files_.begin() + from, files_.begin() + to);
        // The responder captures chosen by reference and moves it out on its first call.
        SetFileDialogResponder([&](const FileDialogRequest&) {
            FileDialogResult result;
            result.accepted = true;
            result.paths = std::move(chosen);
            return result;
        });
        AddDocumentsCommand(&view_, item, section, getItemCode(section));
        // The responder is cleared before chosen, a local, goes out of scope, so no later dialog
        // reaches it.
        SetFileDialogResponder({});
    }

    void Finish()
    {
        // Flushing the view and running pending events inside the timed span counts the drawing of
        // the new items as well.
        view_.Flush();
        QCoreApplication::processEvents();
    }

    std::vector<XMLElement*> sections_;
    // Computed from the global _NFiles, set to kExisting by Reset.
    int Added() const { return _NFiles - kExisting; }

private:
    QtTreeView& view_;
    fs::path project_;
    const std::vector<std::wstring>& files_;
};

// The same adds done by hand with tinyxml2 and a QTreeWidget, for comparison.
class Reference {
public:
    Reference(QTreeWidget& tree, const std::vector<std::wstring>& files) : tree_(tree)
    {
        // Paths, names and labels are made once here, outside every timed span. When a path has no
        // '/', find_last_of gives npos, npos + 1 wraps to 0, and the name is the whole path.
        for (const std::wstring& f : files) {
            const std::string path = WideToUtf8(f);
            const std::string name = path.substr(path.find_last_of('/') + 1);
            files_.push_back({path, name, QString::fromStdString(name)});
        }
    }

    void Reset()
    {
        tree_.clear();
        const std::string_view xml = FindBinResource(IDR_DOSSIER_TEMPLATE);
        doc_.Parse(xml.data(), xml.size());
        std::vector<XMLElement*> items;
        std::vector<XMLElement*> stack{doc_.RootElement()};
        while (!stack.empty()) {
            XMLElement* e = stack.back();
            stack.pop_back();
            if (std::string_view(e->Name()) == kTagItem)
                items.push_back(e);
            // Children are pushed last to first so that they pop in document order, the order
            // CodedSections keeps.
            for (XMLElement* c = e->LastChildElement(); c; c = c->PreviousSiblingElement())
                stack.push_back(c);
        }
        sections_ = CodedSections(items);
        sectionItems_.clear();
        // Children are gathered per section and added with one addChildren each, and sections as
        // top-level items at once, before expanding.
        std::vector<QList<QTreeWidgetItem*>> existing(sections_.size());
        for (XMLElement* s : sections_) {
            auto* item = new QTreeWidgetItem(QStringList(QString::fromUtf8(s->Attribute(kAttrName))));
            item->setIcon(0, TreeIcon(IMG_SECTION_WITH_DOC));
            sectionItems_.push_back(item);
        }
        for (int i = 0; i < kExisting; ++i) {
            // The same round-robin as Ours::Reset, so both sides start from the same layout.
            const std::size_t s = static_cast<std::size_t>(i) % sections_.size();
            const std::string name = "existing " + std::to_string(i) + ".pdf";
            AppendElement(sections_[s], name, name, "pdf", "", "");
            auto* item = new QTreeWidgetItem(QStringList(QString::fromStdString(name)));
            item->setIcon(0, TreeIcon(IMG_PDF));
            existing[s].append(item);
        }
        for (std::size_t s = 0; s < sections_.size(); ++s)
            sectionItems_[s]->addChildren(existing[s]);
        tree_.addTopLevelItems(QList<QTreeWidgetItem*>(sectionItems_.begin(), sectionItems_.end()));
        for (QTreeWidgetItem* item : sectionItems_)
            item->setExpanded(true);
        // Lets the tree lay out and draw before the clock starts.
        QCoreApplication::processEvents();
        added_ = 0;
    }

    void Add(std::size_t section, int from, int to)
    {
        QList<QTreeWidgetItem*> items;
        // Per file: read its date, make an identifier, append the element, and make an item with
        // the same text and icon.
        for (int i = from; i < to; ++i) {
            const File& f = files_[static_cast<std::size_t>(i)];
            const std::string date = FileDate(f.path);
            const std::string id = Identifier();
            AppendElement(sections_[section], f.name, f.name, "pdf", date.c_str(), id.c_str());
            auto* item = new QTreeWidgetItem(QStringList(f.label));
            item->setIcon(0, TreeIcon(IMG_PDF));
            items.append(item);
            ++added_;
        }
        // One addChildren call per group, not one per file.
        sectionItems_[section]->addChildren(items);
    }

    void Finish() { QCoreApplication::processEvents(); }
    std::size_t Sections() const { return sections_.size(); }
    int Added() const { return added_; }

private:
    struct File {
        std::string path, name;
        QString label;
    };

    void AppendElement(XMLElement* section, const std::string& path, const std::string& name, const char* ext,
                       const char* date, const char* id)
    {
        XMLElement* d = doc_.NewElement(kTagDocument);
        d->SetAttribute(kAttrFilePath, path.c_str());
        d->SetAttribute(kAttrFileName, name.c_str());
        d->SetAttribute(kAttrExtention, ext);
        d->SetAttribute(kAttrCode, section->Attribute(kAttrCode));
        d->SetAttribute(kAttrSubSequence, "0000");
        d->SetAttribute(kAttrSubSequenceInt, "0");
        d->SetAttribute(kAttrOperationAtt, "new");
        d->SetAttribute(kAttrFileInd, "1");
        d->SetAttribute(kAttrDocId, id);
        d->SetAttribute(kAttrCreationDate, date);
        d->SetAttribute(SeqOprName(0).c_str(), "new");
        section->InsertEndChild(d);
    }

    // Opens and fstats the file for its modification time in local time as year-month-day; tm_year
    // counts from 1900 and tm_mon from 0, hence the + 1900 and + 1. If the open, fstat or
    // localtime_r fails, the text stays empty.
    static std::string FileDate(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        std::tm local{};
        char text[32] = "";
        if (fd >= 0 && ::fstat(fd, &st) == 0 && ::localtime_r(&st.st_mtime, &local))
            std::snprintf(text, sizeof text, "%d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        if (fd >= 0)
            ::close(fd);
        return text;
    }

    // Six hex fields of 8, 4, 4, 4 and 8 + 4 digits give 36 characters, which fit text[40] with
    // the terminator.
    std::string Identifier()
    {
        char text[40];
        std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%08x%04x", static_cast<unsigned>(random_()),
                      static_cast<unsigned>(random_() & 0xffff), static_cast<unsigned>(random_() & 0xffff),
                      static_cast<unsigned>(random_() & 0xffff), static_cast<unsigned>(random_()),
                      static_cast<unsigned>(random_() & 0xffff));
        return text;
    }

    QTreeWidget& tree_;
    tinyxml2::XMLDocument doc_;
    std::vector<XMLElement*> sections_;
    std::vector<QTreeWidgetItem*> sectionItems_;
    std::vector<File> files_;
    // Fixed seed, so the identifiers repeat from run to run.
    std::mt19937 random_{7};
    int added_ = 0;
};

}   // namespace

int main(int argc, char** argv)
{
    // Runs offscreen unless the caller has chosen a platform.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int load = TakeLoadOption(argc, argv);
    // Rounds come from the first remaining argument, at least 1, and 5 when it is absent.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    QMainWindow window;
    window.resize(1400, 700);
    auto* central = new QWidget(&window);
    auto* layout = new QHBoxLayout(central);
    // Both trees sit side by side in one shown window, so both sides pay for drawing.
    QtTreeView view(central);
    auto* referenceTree = new QTreeWidget(central);
    referenceTree->setHeaderHidden(true);
    layout->addWidget(view.widget());
    layout->addWidget(referenceTree);
    window.setCentralWidget(central);
    window.show();
    // RightTreeView points at the view the add path works on; it is cleared before returning.
    RightTreeView = &view;

    // The process id in the folder name keeps simultaneous runs apart.
    const fs::path base = fs::temp_directory_path() / ("velmora-attach-bench-" + std::to_string(::getpid()));
    const fs::path project = base / "project";
    fs::create_directories(project / "incoming");
    const std::string content(kFileBytes, 'x');
    std::vector<std::wstring> files;
    // Files are written once into the project's own folder and reused by every round, so neither
    // side copies bytes.
    for (int i = 0; i < kFiles; ++i) {
        const fs::path p = project / "incoming" / ("document " + std::to_string(i) + ".pdf");
        std::ofstream(p, std::ios::binary) << content;
        files.push_back(PathToWide(p));
    }

    Ours ours(view, project, files);
    Reference reference(*referenceTree, files);
    const Scenario scenarios[] = {
        {"1,000 files into one section", 0, 1000, false},
        {"16,000 files into one section", 0, 16000, false},
        {"1,000 files into a section of 15,000", 15000, 1000, false},
        {"1,000 files over every section", 0, 1000, true},
        {"16,000 files over every section", 0, 16000, true},
    };

    std::printf("Multi-file adds, tree shown, into a dossier of %d documents; no bytes copied on either side;\n"
                "per file, best and median of %d rounds, ours and the reference in turn; idle, then with %d busy "
                "threads running during both sides\n",
                kExisting, rounds, load);
    std::printf("%-48s %21s %21s %14s\n", "", "ours µs/file", "reference µs/file", "ratio");
    std::printf("%-48s %10s %10s %10s %10s %7s %7s\n", "", "best", "median", "best", "median", "best", "median");
    // 0 runs every scenario; n runs only the n-th, counted from 1.
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;
    bool ok = true;
    std::optional<BusyLoad> busy;
    auto measure = [&](const Scenario& s, const char* label) {
        std::vector<double> oursTimes, refTimes;
        // Each round resets and measures ours, then the reference, in turn.
        for (int round = 0; round < rounds; ++round) {
            ours.Reset();
            // Untimed files always go into the first section, before the clock starts.
            if (s.untimed)
                ours.Add(ours.sections_.front(), ours.ItemOf(ours.sections_.front()), 0, s.untimed);
            ours.Finish();
            // When spread, there is one group per section taking documents; the tree items are
            // looked up before timing.
            const std::size_t groups = s.spread ? ours.sections_.size() : 1;
            std::vector<HTREEITEM> items;
            for (std::size_t g = 0; g < groups; ++g)
                items.push_back(ours.ItemOf(ours.sections_[g]));
            QElapsedTimer timer;
            timer.start();
            std::size_t g = 0;
            // With, for example, three sections and 1,000 timed files, the groups are 334, 333 and
            // 333 files, one add per section.
            for (auto [from, to] : Groups(s.untimed, s.untimed + s.timed, static_cast<int>(groups))) {
                ours.Add(ours.sections_[g], items[g], from, to);
                ++g;
            }
            ours.Finish();
            // Nanoseconds / 1e3 / timed files = microseconds per file.
            oursTimes.push_back(timer.nsecsElapsed() / 1e3 / s.timed);
            // A wrong attached count still prints its times but makes the exit code 1.
            if (ours.Added() != s.untimed + s.timed) {
                std::fprintf(stderr, "%s: ours attached %d files, expected %d\n", s.title, ours.Added(),
                             s.untimed + s.timed);
                ok = false;
            }

            reference.Reset();
            if (s.untimed)
                reference.Add(0, 0, s.untimed);
            reference.Finish();
            timer.restart();
            g = 0;
            for (auto [from, to] :
                 Groups(s.untimed, s.untimed + s.timed, static_cast<int>(s.spread ? reference.Sections() : 1)))
                reference.Add(g++, from, to);
            reference.Finish();
            refTimes.push_back(timer.nsecsElapsed() / 1e3 / s.timed);
        }
        // Ratios are ours over the reference, so a value above 1 means ours took longer.
        const double ob = Best(oursTimes), om = Median(oursTimes);
        const double rb = Best(refTimes), rm = Median(refTimes);
        const std::string title = std::string(s.title) + ", " + label;
        std::printf("%-48s %10.2f %10.2f %10.2f %10.2f %7.2f %7.2f\n", title.c_str(), ob, om, rb, rm, ob / rb, om / rm);
        std::fflush(stdout);
    };
    int number = 0;
    for (const Scenario& s : scenarios) {
        // Scenarios are numbered from 1 as they are met, and the number is counted even for
        // skipped ones.
        if (++number != only && only > 0)
            continue;
        measure(s, "idle");
        if (load > 0) {
            // Load threads run during both sides of the loaded measurement and stop before the
            // next scenario's idle run.
            busy.emplace(load);
            measure(s, "loaded");
            busy.reset();
        }
    }
    std::printf("(%zu sections take documents)\n", ours.sections_.size());
    RightTreeView = nullptr;
    // The per-process folder, with every written file, is removed at the end.
    fs::remove_all(base);
    return ok ? 0 : 1;
}
