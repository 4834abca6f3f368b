// A project file read back shows its dossier in the tree, with every substance and
// solvent bound to its own branches again; a damaged file leaves nothing behind.
#include "TreeTestSupport.h"

#include <cstring>

#include "dossier/ProjectFile.h"
#include "dossier/SubstanceBranches.h"

namespace {

class ProjectTreeTest : public TreeFixture {
protected:
    void SetUp() override
    {
        TreeFixture::SetUp();
        folder_ = std::filesystem::path(WideToUtf8(GetTempFolder())) / "project-tree";
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        _ProjectFolder = PathToWide(folder_) + L"/";
        _ProjectPath = _ProjectFolder + L"Проект.PRD";
    }

    // A new project with two substances and two solvents, as the dialogs leave it.
    void BuildProject()
    {
        ASSERT_TRUE(CreateNewProject());
        _Substantion.assign(1, SubstanceEntry{});
        _Substantion[0].rec.Number = 1;
        AddOrUpdateSubstance(1, L"Аспирин", L"Завод", view.get(), false);
        AddOrUpdateSubstance(2, L"Кофеин", L"", view.get(), false);
        AddOrUpdateSubstance(1, L"Вода", L"Поставщик", view.get(), true);
        AddOrUpdateSubstance(2, L"Спирт", L"", view.get(), true);
        _newDocInfo.nSubstantions = static_cast<int>(_Substantion.size());
        _newDocInfo.nSolvents = static_cast<int>(_Solvent.size());
        _ProjectCreated = true;
        ASSERT_TRUE(SaveProject());
    }

    std::filesystem::path folder_;
};

// The label the item of a record's branch must carry.
std::wstring BranchLabel(const wchar_t* prefix, const SubstanceEntry& e)
{
    return Lre(BranchName(prefix, MakeSubstanceLabel(e.rec)));
}

TEST_F(ProjectTreeTest, LoadShowsTheDossierAndBindsEveryBranchAgain)
{
    BuildProject();
    const std::wstring path = _ProjectPath;
    const std::wstring projectFolder = _ProjectFolder;
    ResetProjectState();
    _ProjectXML.Clear();
    ClearDossierTree();
    ASSERT_EQ(ItemCount(), 0);

    _ProjectPath = path;
    _ProjectFolder = projectFolder;
    ASSERT_TRUE(LoadProject());

    // One item per element: root and everything below it, nothing filtered.
    EXPECT_EQ(ItemCount(), _NodeCount);
    EXPECT_EQ(LabelOf(view->GetRoot()), kRootLabel);
    ASSERT_EQ(_Substantion.size(), 2u);
    ASSERT_EQ(_Solvent.size(), 2u);
    for (bool solvent : {false, true})
        for (const SubstanceEntry& e : SubstanceList(solvent)) {
            ASSERT_NE(e.item2_3_S, nullptr) << WideToUtf8(MakeSubstanceLabel(e.rec));
            ASSERT_NE(e.item3_2_S, nullptr) << WideToUtf8(MakeSubstanceLabel(e.rec));
            EXPECT_EQ(LabelOf(e.item2_3_S), BranchLabel(BranchPrefix(solvent, false), e));
            EXPECT_EQ(LabelOf(e.item3_2_S), BranchLabel(BranchPrefix(solvent, true), e));
        }
    EXPECT_EQ(services.title, _AppTitle + L"  " + path);
}

TEST_F(ProjectTreeTest, DamagedFileLeavesNoItemOfTheDiscardedModel)
{
    BuildProject();
    ASSERT_GT(ItemCount(), 0);
    // Keep the header and cut the file inside the first substance record.
    const auto file = std::filesystem::path(WideToUtf8(_ProjectPath));
    std::filesystem::resize_file(file, sizeof(ProjectFileHeader) + sizeof(TNewDoc) + 4 + 100);

    EXPECT_FALSE(LoadProject());
    EXPECT_EQ(ItemCount(), 0);
    EXPECT_TRUE(_Substantion.empty());
    EXPECT_TRUE(_Solvent.empty());
    EXPECT_FALSE(_ProjectCreated);
    EXPECT_EQ(services.status[SB_PART_STATE], kStateError);
}

}   // namespace
