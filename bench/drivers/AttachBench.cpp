// One multi-file add of 1,000 files into a dossier that already holds 10,000 documents, with
// the tree shown, beside a plain copy of the same files.
#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dossier/Attach.h"
#include "dossier/DossierModel.h"
#include "support/GeneratedDossier.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectState.h"
#include "dossier/QtTreeView.h"
#include "foundation/Helpers.h"
#include "windowservices/FileDialogs.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExisting = 10000;
constexpr int kAdded = 1000;
constexpr std::size_t kFileBytes = 64 * 1024;


}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1000, 700);
    QtTreeView view(&window);
    window.setCentralWidget(view.widget());
    window.show();
    RightTreeView = &view;

    const fs::path base = fs::temp_directory_path() / ("velmora-attach-bench-" + std::to_string(::getpid()));
    const fs::path project = base / "project";
    const fs::path copies = base / "copies";
    fs::create_directories(project / "incoming");
    fs::create_directories(copies);
    const std::string content(kFileBytes, 'x');
    std::vector<std::wstring> files;
    for (int i = 0; i < kAdded; ++i) {
        const fs::path p = project / "incoming" / ("document " + std::to_string(i) + ".pdf");
        std::ofstream(p, std::ios::binary) << content;
        files.push_back(PathToWide(p));
    }

    CreateNewProject();
    const std::vector<tinyxml2::XMLElement*> items = TemplateSections();
    for (int i = 0; i < kExisting; ++i) {
        tinyxml2::XMLElement* item = items[static_cast<std::size_t>(i) % items.size()];
        AddGeneratedDocument(item, "existing " + std::to_string(i) + ".pdf", "pdf");
    }
    rebuild_Tree(nullptr);
    view.Flush();
    _ProjectCreated = true;
    _ProjectSaved = 1;
    _ProjectFolder = PathToWide(project) + L"/";
    _ProjectPath = _ProjectFolder + L"bench.PRD";
    _curOperationAtt = L"new";
    _ShowPreview = false;

    SetFileDialogResponder([&](const FileDialogRequest&) {
        FileDialogResult result;
        result.accepted = true;
        result.paths = files;
        return result;
    });

    // Rounds of ours and of the reference in turn, each add into a section of its own, so that
    // a busy moment of the machine does not decide the figure.
    constexpr int kRounds = 5;
    std::vector<double> adds, copyTimes;
    int attached = 0;
    for (int round = 0; round < kRounds; ++round) {
        tinyxml2::XMLElement* section = items[static_cast<std::size_t>(round)];
        HTREEITEM sectionItem = TreeView_FindNode(&view, nullptr, section);
        QElapsedTimer timer;
        timer.start();
        AddDocumentsCommand(&view, sectionItem, section, getItemCode(section));
        view.Flush();
        QCoreApplication::processEvents();
        adds.push_back(timer.nsecsElapsed() / 1e9);

        const fs::path target = copies / std::to_string(round);
        fs::create_directories(target);
        timer.restart();
        for (std::size_t i = 0; i < files.size(); ++i)
            fs::copy_file(WidePath(files[i]), target / ("copy " + std::to_string(i) + ".pdf"));
        copyTimes.push_back(timer.nsecsElapsed() / 1e9);

        attached = 0;
        for (tinyxml2::XMLElement* e = section->FirstChildElement(kTagDocument); e;
             e = e->NextSiblingElement(kTagDocument))
            ++attached;
    }
    std::sort(adds.begin(), adds.end());
    std::sort(copyTimes.begin(), copyTimes.end());
    const double add = adds.front(), copy = copyTimes.front();
    std::printf("Multi-file add of %d files (64 KiB each) into a dossier of %d documents, tree shown; %d rounds\n",
                kAdded, kExisting, kRounds);
    std::printf("%-28s best %8.3f s   median %8.3f s\n", "our multi-add", add, adds[kRounds / 2]);
    std::printf("%-28s best %8.3f s   median %8.3f s\n", "plain copy of the files", copy, copyTimes[kRounds / 2]);
    std::printf("%-28s best %8.2f     median %8.2f   (documents in the last section: %d)\n", "ratio add/copy",
                add / copy, adds[kRounds / 2] / copyTimes[kRounds / 2], attached);
    RightTreeView = nullptr;
    fs::remove_all(base);
    return 0;
}
