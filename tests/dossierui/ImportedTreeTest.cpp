// The dossier tree widget after an import: the program's own export of a dossier is imported
// into a new project by the background job, and the tree's column then shows every name.
#include "TreeTestSupport.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "dossier/Attach.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "exchange/ExportXML.h"
#include "exchange/import/Import.h"
#include "support/NewProject.h"
#include "support/PrivateSettings.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/Settings.h"

namespace fs = std::filesystem;

namespace {

class ImportedTreeTest : public TreeFixture {
protected:
    void SetUp() override
    {
        TreeFixture::SetUp();
        left = std::make_unique<QtTreeView>();
        LeftTreeView = left.get();
        base = fs::path(WideToUtf8(GetTempFolder())) / "imported-tree";
        fs::remove_all(base);
        fs::create_directories(base);
        _ShowPreview = false;
        _ExportMode = 0;
    }

    void TearDown() override
    {
        LeftTreeView = nullptr;
        left.reset();
        fs::remove_all(base);
        TreeFixture::TearDown();
        _ShowPreview = true;
        _ExportMode = 1;
    }

    // A new stored project in base/name with the template's dossier and one substance.
    void NewProject(const std::string& name)
    {
        project = base / name;
        ASSERT_TRUE(StartNewProjectIn(project, L"project.PRD"));
        std::strcpy(_newDocInfo.EDocId, "source-id");
        std::strcpy(_newDocInfo.EDocDateTime, "2024-01-02T03:04:05");
    }

    void Attach(const std::string& name)
    {
        std::ofstream(project / name, std::ios::binary) << "%PDF-1.4 " << name;
        HTREEITEM item = TreeView_FindCode(view.get(), view->GetRoot(), 1001);
        tinyxml2::XMLElement* section = TreeView_GetNode(view.get(), item);
        ASSERT_NE(section, nullptr);
        ASSERT_TRUE(AddDoc(view.get(), item, section, 1001, Utf8ToWide((project / name).string()).c_str(),
                           _curSubSequence.c_str(), L"new", 1, ("id-" + name).c_str(), "2024-02-03"));
    }

    std::unique_ptr<QtTreeView> left;
    PrivateSettings settings;
    fs::path base;
    fs::path project;
};

// The dossier tree's column fits the longest imported name once the job's flushes have paused.
TEST_F(ImportedTreeTest, ColumnFitsTheLongestImportedNameAfterTheJob)
{
    NewProject("source");
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // Wider than the template's longest section title.
        names.push_back("Report " + std::to_string(i) + " " + std::string(150 + 40 * i, 'W') + ".pdf");
        Attach(names.back());
    }
    const fs::path xml = base / "long.xml";
    ASSERT_EQ(ExportXMLFile(Utf8ToWide(xml.string()), L""), ExportResult::Done);

    NewProject("target");
    QTreeWidget* tree = W();
    tree->resize(360, 300);
    tree->show();
    const int narrow = tree->columnWidth(0);
    ASSERT_TRUE(ImportXMLAsyn(Utf8ToWide(xml.string())));
    ASSERT_TRUE(PumpUntil([] { return !_background_thread_active; }));
    ASSERT_TRUE(PumpUntil([&] { return view->PendingChanges() == 0 && tree->columnWidth(0) >= ColumnNeeded(tree); },
                          std::chrono::seconds(10)));
    // The longest name is one of the rows that count.
    QTreeWidgetItem* longest = nullptr;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->text(0).contains(QString::fromStdString(names[2])))
            longest = *it;
    ASSERT_NE(longest, nullptr);
    tree->scrollToItem(longest);
    EXPECT_TRUE(tree->visualItemRect(longest).isValid());
    EXPECT_GT(ColumnNeeded(tree), narrow);
    EXPECT_GE(tree->columnWidth(0), ColumnNeeded(tree));
    const fs::path dir = VELMORA_ARTIFACT_DIR;
    fs::create_directories(dir);
    // Scrolled to the column's right end: the longest name ends inside it.
    tree->horizontalScrollBar()->setValue(tree->horizontalScrollBar()->maximum());
    EXPECT_TRUE(tree->grab().save(QString::fromStdString((dir / "tree-after-import-long-names.png").string())));
}

}   // namespace
