// What the two trees show after an import through the menu: the submission brought last is the
// current one in the submissions tree, and the dossier tree lists its documents with its marks
// (replaced, withdrawn); an import that takes nothing in leaves shown what was shown.
#include "MainWindowTestSupport.h"

#include <QCheckBox>
#include <QTreeWidgetItemIterator>

#include <map>

#include "dossier/DossierModel.h"
#include "dossier/Submissions.h"
#include "shell/MainCommands.h"

using namespace mwtest;

namespace {

// The operation a PDF document's picture marks: 0 none, 1 appended, 2 withdrawn, 3 replaced.
int PdfMark(int image)
{
    if (image >= IMG_PDF_LOCKED && image < IMG_PDF_LOCKED + 4)
        return image - IMG_PDF_LOCKED;
    if (image >= IMG_PDF_SIGNED && image < IMG_PDF_SIGNED + 4)
        return image - IMG_PDF_SIGNED;
    const int plain[] = {IMG_PDF, IMG_PDF_APPEND, IMG_PDF_DELETE, IMG_PDF_REPLACE};
    for (int k = 0; k < 4; ++k)
        if (image == plain[k])
            return k;
    return -1;
}

class ImportShownTest : public MainWindowFixture {
protected:
    // The submissions the submissions tree marks current (the picture of the current open
    // submission; none is closed here).
    std::vector<int> MarkedCurrent()
    {
        std::vector<int> marked;
        QTreeWidget* tree = window->SubmissionsTree()->widget();
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            const auto data = reinterpret_cast<void*>((*it)->data(0, QtTreeView::DataRole).value<quintptr>());
            if (data && (*it)->data(0, QtTreeView::ImageRole).toInt() == 2)
                marked.push_back(DataSubmission(data));
        }
        return marked;
    }

    // Each document item of the dossier tree: its file name, the operation its picture marks,
    // and whether the picture is the one a fresh listing of the current submission gives it.
    struct Shown {
        int mark;
        bool asListed;
    };
    std::map<std::string, Shown> Documents()
    {
        std::map<std::string, Shown> shown;
        QTreeWidget* tree = window->DossierTree()->widget();
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            auto* node = reinterpret_cast<tinyxml2::XMLNode*>((*it)->data(0, QtTreeView::DataRole).value<quintptr>());
            const tinyxml2::XMLElement* e = node ? node->ToElement() : nullptr;
            if (!e || std::string(e->Name()) != "_Document")
                continue;
            const int image = (*it)->data(0, QtTreeView::ImageRole).toInt();
            const char* name = e->Attribute("FileName");
            shown[name ? name : "?"] = {PdfMark(image), image == GetElementIcon(node)};
        }
        return shown;
    }

    void Import(const fs::path& xml)
    {
        NextFileName(xml);
        QAction* action = window->MenuAction(IDM_IMPORT_XML);
        ASSERT_NE(action, nullptr);
        ASSERT_TRUE(action->isEnabled());
        action->trigger();
        ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active; }, std::chrono::seconds(60)));
        ASSERT_TRUE(WaitWithEvents([this] { return window->DossierTree()->PendingChanges() == 0; }));
        WaitWithEvents([] { return false; }, std::chrono::milliseconds(100));
    }
};

TEST_F(ImportShownTest, TreesShowTheSubmissionImportedLastWithItsMarks)
{
    OpenWired();
    window->CheckBox(IDC_SHOW_PREVIEW)->click();   // the marks are the matter here, not the pages
    ASSERT_FALSE(_ShowPreview);
    // A fresh project, stored.
    WriteProject();
    const fs::path exports = folder.parent_path() / ("Выгрузки " + folder.filename().string());
    fs::create_directories(exports);
    const std::string pdf = SamplePdf();
    std::ofstream(exports / "0000.xml") << R022({{"id-a", "Письмо.pdf", "01001", "0000", "new", "", pdf},
                                                 {"id-b", "Справка.pdf", "01002", "0000", "new", "", pdf}});
    std::ofstream(exports / "0001.xml") << R022({{"id-a2", "Письмо-2.pdf", "01001", "0001", "replace", "id-a", pdf},
                                                 {"id-b", "Справка.pdf", "01002", "0001", "delete", "", ""}});
    BoxAnswerer boxes;

    Import(exports / "0000.xml");
    ASSERT_TRUE(boxes.seen.empty()) << W(boxes.seen.front().text);
    EXPECT_EQ(_curSubSequenceInt, 0);
    EXPECT_EQ(MarkedCurrent(), std::vector<int>{0});
    std::map<std::string, Shown> docs = Documents();
    ASSERT_TRUE(docs.count("Справка.pdf"));
    EXPECT_EQ(docs["Справка.pdf"].mark, 0);
    SaveArtifact(window->grab().toImage(), "import-shows-0000.png");

    Import(exports / "0001.xml");
    ASSERT_TRUE(boxes.seen.empty()) << W(boxes.seen.front().text);
    ASSERT_EQ(_Submissions.size(), 2u);
    // The follow-up is current, in the model and in the submissions tree...
    EXPECT_EQ(_curSubSequenceInt, 1);
    EXPECT_EQ(MarkedCurrent(), std::vector<int>{1});
    // ...and the dossier tree lists its documents with its marks.
    docs = Documents();
    ASSERT_TRUE(docs.count("Справка.pdf"));
    EXPECT_EQ(docs["Справка.pdf"].mark, 2) << "the withdrawn document looks current";
    bool replaced = false;
    for (const auto& [name, shown] : docs) {
        EXPECT_TRUE(shown.asListed) << name;
        replaced = replaced || shown.mark == 3;
    }
    EXPECT_TRUE(replaced) << "no document shows its replacement";
    SaveArtifact(window->grab().toImage(), "import-shows-0001.png");

    // An import that takes nothing in (no R.022 document) leaves the follow-up shown.
    std::ofstream(exports / "пусто.xml") << "<?xml version=\"1.0\"?><x/>";
    Import(exports / "пусто.xml");
    ASSERT_EQ(boxes.seen.size(), 1u);   // why nothing came in
    EXPECT_EQ(_curSubSequenceInt, 1);
    EXPECT_EQ(MarkedCurrent(), std::vector<int>{1});
    const std::map<std::string, Shown> after = Documents();
    ASSERT_TRUE(after.count("Справка.pdf"));
    EXPECT_EQ(after.at("Справка.pdf").mark, 2);
    for (const auto& [name, shown] : after)
        EXPECT_TRUE(shown.asListed) << name;
}

}   // namespace
