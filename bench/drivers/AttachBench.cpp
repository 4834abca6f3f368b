// One multi-file add of 1,000 files into a dossier that already holds 10,000 documents, with
// the tree shown, beside a plain copy of the same files.
#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>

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

    tinyxml2::XMLElement* section = items.front();
    HTREEITEM sectionItem = TreeView_FindNode(&view, nullptr, section);
    SetFileDialogResponder([&](const FileDialogRequest&) {
        FileDialogResult result;
        result.accepted = true;
        result.paths = files;
        return result;
    });

    QElapsedTimer timer;
    timer.start();
    AddDocumentsCommand(&view, sectionItem, section, getItemCode(section));
    view.Flush();
    QCoreApplication::processEvents();
    const double add = timer.nsecsElapsed() / 1e9;

    timer.restart();
    for (std::size_t i = 0; i < files.size(); ++i)
        fs::copy_file(WidePath(files[i]), copies / ("copy " + std::to_string(i) + ".pdf"));
    const double copy = timer.nsecsElapsed() / 1e9;

    int attached = 0;
    for (tinyxml2::XMLElement* e = section->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument))
        ++attached;
    std::printf("Multi-file add of %d files (64 KiB each) into a dossier of %d documents, tree shown\n", kAdded,
                kExisting);
    std::printf("%-28s %10.3f s\n", "our multi-add", add);
    std::printf("%-28s %10.3f s\n", "plain copy of the files", copy);
    std::printf("%-28s %10.2f   (documents in the section: %d)\n", "ratio add/copy", add / copy, attached);
    RightTreeView = nullptr;
    fs::remove_all(base);
    return 0;
}
