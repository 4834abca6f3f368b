// What a closed submission held never changes or disappears: hand-written sequences that once
// broke it, and seeded random sequences of a user's work, each checked after every step.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScrollBar>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Helpers.h"
#include "support/HistoryModel.h"
#include "support/RecordingServices.h"

namespace {

using history::Act;
using history::Step;

std::filesystem::path Folder(const char* name) { return std::filesystem::path(WideToUtf8(GetTempFolder())) / name; }

void ExpectKept(const std::vector<Step>& steps, std::uint32_t seed = 0)
{
    RecordingServices services;
    const std::filesystem::path folder = Folder("history");
    const history::Outcome outcome = history::RunSteps(folder, services, steps);
    if (!outcome.ok) {
        const std::vector<Step> shortest = history::Shrink(folder, services, steps, outcome.failedAt);
        const history::Outcome again = history::RunSteps(folder, services, shortest);
        ADD_FAILURE() << history::Report(seed, shortest, again.ok ? outcome : again);
    }
}

struct FaultCase {
    const char* name;
    std::vector<Step> steps;
};

// Answers: b odd is Yes to every question of the step. c picks the file: c % 3 != 0 a new one,
// else an earlier one (c % their number); a new submission or a rebuild with c odd sends an archive.
const Step kAttach{Act::Attach, 0, 1, 1};
const Step kClose{Act::Close, 0, 0, 0};
const Step kNew{Act::NewSubmission, 0, 0, 0};
const Step kReplaceYes{Act::Replace, 0, 1, 1};
const Step kDeleteYes{Act::Delete, 0, 1, 1};

TEST(SubmissionHistoryTest, SequencesThatOnceBrokeARecord)
{
    const FaultCase cases[] = {
        {"undoing a replacement made in a second follow-up frees the copy whose item stays",
         {kAttach, kClose, kNew, kReplaceYes, kClose, kNew, kReplaceYes, kDeleteYes, {Act::Show, 1, 0, 0}}},
        {"a replacement deletes a file that the document's withdrawn copy still lists",
         {kAttach, kClose, kNew, kReplaceYes, {Act::Replace, 0, 1, 6}, kReplaceYes}},
        {"a join of the document's own file leaves no history, a later delete removes it",
         {kAttach, kClose, kNew, {Act::JoinOwnFile, 0, 1, 0}, kDeleteYes}},
        {"a join of the own file, then a replacement in the same submission",
         {kAttach, kClose, kNew, {Act::JoinOwnFile, 0, 1, 0}, kReplaceYes}},
        {"replacing a document that an earlier follow-up appended rewrites that follow-up",
         {kNew, kAttach, kClose, kNew, kReplaceYes, kDeleteYes}},
        {"the history is written for the previous submission only", {kAttach, kClose, kNew, kClose, kNew, kReplaceYes}},
        {"a row labelled with the old name opens the newest file", {kAttach, kClose, kNew, kReplaceYes}},
        {"a later withdrawal shows in an earlier submission's view", {kAttach, kClose, kNew, kClose, kNew, kDeleteYes}},
        {"removing a substance with documents leaves the file count high",
         {{Act::AddSubstance, 0, 0, 0},
          {Act::Attach, 3, 1, 1},
          {Act::Attach, 4, 1, 1},
          {Act::RemoveSubstance, 0, 0, 0}}},
        {"removing a substance whose documents a closed submission listed",
         {{Act::AddSubstance, 0, 0, 0},
          {Act::Attach, 3, 1, 1},
          {Act::Attach, 4, 1, 1},
          kClose,
          kNew,
          {Act::RemoveSubstance, 0, 0, 0},
          {Act::RemoveSubstance, 0, 0, 1}}},
        {"a document attached since the last rebuild is saved without its line number, loaded with one",
         {kAttach, {Act::SaveLoad, 0, 0, 0}}},
        {"a document removed outright in the initial submission takes its file when asked",
         {kAttach, kAttach, {Act::DeleteSeveral, 0, 1, 1}, {Act::SaveLoad, 0, 0, 0}}},
        {"an import of a follow-up's export records its operations for 0000",
         {kAttach, kAttach, kClose, kNew, kReplaceYes, {Act::Delete, 1, 1, 1}, {Act::ExportImport, 0, 1, 0}}},
        {"an import while an earlier submission is shown misses a later document and adds a dummy",
         {kNew, kAttach, kNew, kDeleteYes, {Act::Show, 3, 0, 0}, {Act::ExportImport, 0, 1, 0}}},
        {"an imported replacement rewrites in place a file that the closed submission before lists",
         {{Act::Attach, 1471755658, 1714466326, 3710086342},
          {Act::ExportImport, 1927219663, 2460233542, 2177078880},
          {Act::Close, 282878329, 2612275901, 3380154822},
          {Act::NewSubmission, 1878712086, 1290107713, 4121100519},
          {Act::Delete, 3465016829, 1556261560, 1298838696},
          {Act::Replace, 1829878334, 152709195, 3774636030},
          {Act::ExportImport, 687193741, 1862650824, 2749320074}}},
        {"a document imported into its own project gets a twin with its DocId",
         {kAttach, {Act::ExportImport, 0, 1, 0}}},
        {"a withdrawal imported after a replacement finds one of two twins, the other becomes a record of no file",
         {{Act::Attach, 3, 0, 0},
          {Act::Attach, 3, 0, 1},
          {Act::Attach, 0, 0, 1},
          {Act::Attach, 3, 0, 1},
          {Act::Attach, 0, 0, 0},
          {Act::ExportImport, 0, 0, 0},
          {Act::Attach, 0, 0, 1},
          kNew,
          {Act::Attach, 0, 0, 1},
          {Act::Attach, 0, 0, 1},
          {Act::Attach, 0, 0, 1},
          {Act::Replace, 814567401, 0, 1},
          {Act::Attach, 0, 0, 1},
          {Act::Attach, 1, 0, 0},
          {Act::Delete, 3034392090, 0, 0},
          {Act::ExportImport, 0, 0, 0}}},
        // A replacement of a document that its submission appended carries no ModDocId and a new
        // DocId: the rebuild finds it by its name, which the first section of the tree shares.
        {"a replacement found by its name in another section than its own",
         {kNew,
          {Act::Attach, 3155332283, 166423000, 4157116362},
          {Act::Attach, 584145528, 2864309260, 4083685650},
          {Act::Attach, 2375356088, 3016902785, 4051472312},
          kNew,
          {Act::Replace, 1611511857, 3452036031, 3583273320}}},
        {"a replacement sent without ModDocId comes back with the identifier of the document its name finds",
         {{Act::Attach, 3871608405, 309718635, 723306474},
          kNew,
          {Act::Attach, 1753756617, 23454159, 2969441302},
          kNew,
          {Act::Replace, 4162195462, 1890535586, 3959391204}}},
        {"a replacement sent after a withdrawal of the same name takes the withdrawn document",
         {{Act::Attach, 1348162498, 2767970423, 3148626359},
          {Act::Attach, 1613018948, 1761938756, 2245120239},
          {Act::Delete, 2699403550, 1571559902, 2157891136},
          {Act::Attach, 4007338777, 2917124531, 242802182},
          {Act::Attach, 3641994436, 2139473529, 2083724273},
          kNew,
          {Act::Attach, 3586511128, 1364213146, 1115663114},
          {Act::Attach, 2414725461, 1438246310, 1585153574},
          kNew,
          {Act::Replace, 3365946427, 1793360053, 2401309221},
          {Act::Delete, 2986117188, 4053507663, 1859959207}}},
        // The follow-up replaces an appended document by a file named as another document of
        // the section, then withdraws that other one: the replacement goes out without ModDocId
        // and with a new DocId, and must not take the document that the withdrawal names.
        {"a withdrawal sent after a replacement of the same name is lost",
         {{Act::Attach, 1421977411, 4107077125, 1619807017},
          kNew,
          {Act::Attach, 1667578125, 2206093638, 2805355432},
          {Act::Delete, 66396564, 3003635974, 1875460352},
          {Act::Attach, 2993918606, 3760980721, 4107782698},
          {Act::Attach, 338560618, 3310959136, 3781766205},
          kNew,
          {Act::Replace, 1889555203, 3758017206, 2656587684},
          {Act::Delete, 3602749656, 77581714, 2932238291}}},
        // Two appended documents of a section replaced in the follow-up by one file: two
        // replacements named "f4.pdf", each without ModDocId; the second must not take the first.
        {"two replacements of one name sent in one follow-up become one",
         {kClose,
          {Act::Attach, 197617356, 1492829922, 3456832790},
          kNew,
          {Act::Attach, 38594589, 1129640637, 284763157},
          {Act::Attach, 752528220, 3900006659, 1267688005},
          {Act::Delete, 3752574043, 3388087755, 3101345903},
          {Act::Attach, 1242946668, 629665668, 1716399673},
          kNew,
          {Act::Replace, 3279900199, 2124453121, 2774655088},
          {Act::Replace, 1597458986, 308847634, 89922804},
          {Act::Rebuild, 0, 1, 0}}},
        // f1.pdf, appended by 0001, is replaced in 0002 by a file named as the document 0000
        // sent; 0003 withdraws that one. Without ModDocId the rebuild took it for the replaced.
        {"a replacement of an appended document under a namesake's name takes the namesake",
         {{Act::Attach, 3394177981, 28436535, 112558285},
          {Act::Attach, 2430683006, 2805709934, 3649089741},
          {Act::AddSubstance, 528473119, 1894572446, 2792608635},
          {Act::NewSubmission, 4282408445, 4155913151, 296431017},
          {Act::Attach, 3079183257, 1477309586, 2262988691},
          {Act::Attach, 39360339, 2971295956, 2604927229},
          {Act::Replace, 2735348900, 3023254161, 3619327352},
          {Act::Close, 1855377199, 884026565, 1602449738},
          {Act::Replace, 3317479214, 629181498, 3731470168},
          {Act::Attach, 468634489, 3040287696, 3354160901},
          {Act::NewSubmission, 1781444638, 4072090062, 1848368529},
          {Act::Replace, 2928179533, 1471168676, 3183040788},
          {Act::Attach, 1985587490, 2336508925, 3204403606},
          {Act::NewSubmission, 1634410250, 3498894199, 1201321389},
          {Act::Delete, 1907552248, 868774008, 674016171}}},
        // Sent as archives (a new submission with c odd): a project rebuilt from them numbers
        // the substance folders in the order it meets the substances.
        {"an archive's substance folder is numbered anew by the project rebuilt from it",
         {{Act::AddSubstance, 792341128, 2834684012, 1451625784},
          {Act::NewSubmission, 167319072, 4175467030, 3288419709},
          {Act::AddSubstance, 84763830, 3133278606, 2257559709},
          {Act::Attach, 3478756871, 3363655498, 3196326239}}},
        {"an archive with the folders of two substances numbered anew",
         {{Act::AddSubstance, 3307885348, 2052508591, 154628251},
          {Act::AddSubstance, 3013195054, 284870695, 2619663938},
          {Act::Attach, 2039776882, 3279342758, 4008805115},
          {Act::Attach, 3439735713, 1650685241, 499230604},
          {Act::NewSubmission, 3178538972, 555599946, 784764175}}},
        // f1.pdf of 0000 replaced by f3.docx in 0001, then f3.docx joined again with Yes: the
        // replacement named its own identifier of 0001, never sent, so the rebuild did not find
        // f1.pdf and the two f3.docx of the section changed places in the archive.
        {"a replacement joined again in its submission names an identifier that was never sent",
         {{Act::Attach, 3612058508, 2605593240, 3140378590},
          {Act::Filter, 2368785836, 3369848002, 3005592794},
          {Act::Attach, 3781197415, 2783800072, 2804779766},
          {Act::Attach, 1810925865, 3719355838, 202457722},
          {Act::NewSubmission, 2241760509, 3163240297, 615735899},
          {Act::Replace, 1641101202, 2471636327, 109849123},
          {Act::Replace, 1894216990, 3835026855, 3127245843},
          {Act::Attach, 3008086374, 3418137843, 1381580007}}},
        // A document of substance A replaced after A was renamed: the project rebuilt from what was
        // sent put the replacement into a second branch of the new name, beside the old document.
        {"a replacement sent after its substance was renamed lands beside the old document",
         {{Act::Attach, 3, 1, 1}, kClose, kNew, {Act::RenameSubstance, 0, 0, 0}, kReplaceYes, {Act::Rebuild, 0, 1, 0}}},
        {"a replacement sent as an archive after its substance was renamed",
         {{Act::Attach, 3, 1, 1},
          kClose,
          {Act::NewSubmission, 0, 0, 1},
          {Act::RenameSubstance, 0, 0, 0},
          kReplaceYes,
          {Act::Rebuild, 0, 1, 1}}},
        {"a replacement answered No, then its substance renamed in the same submission",
         {{Act::Attach, 3, 1, 1},
          kClose,
          kNew,
          {Act::Replace, 0, 0, 1},
          {Act::RenameSubstance, 0, 0, 0},
          {Act::Rebuild, 0, 0, 0}}},
        // The follow-up joins an earlier file in the renamed branch: its replacement came after a
        // new document of the branch in the file, which named the new branch first.
        {"a replacement sent after a new document of the renamed branch",
         {{Act::Attach, 2083814687, 1146014426, 2717587860},
          {Act::NewSubmission, 2122958388, 2563001582, 2429942732},
          {Act::RenameSubstance, 952774788, 459328218, 3296349503},
          {Act::Attach, 2810051855, 2074769129, 3406294509},
          {Act::Filter, 2847828727, 1661691281, 2632942486},
          {Act::Attach, 3496697875, 352595000, 4072017362}}},
        // A withdrawn document's own file joined again in a later follow-up replaced the withdrawn
        // document, which the project rebuilt from what was sent refuses: the join is refused too.
        {"a withdrawn document's own file joined again in a later follow-up",
         {{Act::Attach, 4258492129, 2226007360, 1014816056},
          {Act::NewSubmission, 932136977, 4161549321, 1042937350},
          {Act::Delete, 1583890177, 3978316370, 4090570806},
          {Act::NewSubmission, 753168441, 1087289675, 24472730},
          {Act::Attach, 2987681713, 4281899687, 2554868103},
          {Act::Replace, 2963677586, 738677159, 2844761543}}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectKept(c.steps);
    }
}

// Each submission's view lists the document as it stood then: the name and file it had, the
// operation of its own submission or the highest one below, grey once the submission is past.
TEST(SubmissionHistoryTest, EachSubmissionShowsTheDocumentAsItStoodThen)
{
    RecordingServices services;
    history::Session session(Folder("history-views"), services);
    ASSERT_TRUE(session.Start());
    for (const Step& s : {kAttach, kClose, kNew, kReplaceYes, kClose, kNew, kDeleteYes})
        ASSERT_EQ(session.Run(s), "") << history::Describe(s);

    // f0.pdf attached in 0000, replaced by f1.pdf in 0001, withdrawn in 0002.
    struct View {
        int submission;
        std::vector<std::pair<std::wstring, int>> rows;   // label and icon, in tree order
    } const views[] = {
        {0, {{L"f0.pdf", IMG_PDF_LOCKED}}},
        {1, {{L"f1.pdf", IMG_PDF_LOCKED + 3}, {L"f0.pdf", IMG_PDF_LOCKED + 2}}},   // with its withdrawn copy
        {2, {{L"f1.pdf", IMG_PDF_DELETE}, {L"f0.pdf", IMG_PDF_LOCKED + 2}}},
    };
    QTreeWidget* widget = session.view()->widget();
    widget->resize(700, 260);
    for (const View& v : views) {
        SetCurrentSubmission(v.submission);
        rebuild_Tree(nullptr);
        std::vector<std::pair<std::wstring, int>> rows;
        for (QTreeWidgetItemIterator it(widget); *it; ++it) {
            const tinyxml2::XMLElement* e = TreeView_BoundElement(session.view(), QtTreeView::FromQt(*it));
            if (IsTag(e, kTagDocument))
                rows.emplace_back((*it)->text(0).toStdWString().substr(1),
                                  (*it)->data(0, QtTreeView::ImageRole).toInt());
        }
        EXPECT_EQ(rows, v.rows) << "submission " << v.submission;
        if (v.submission == 0) {
            // The section with the document, scrolled into view, as the user finds it.
            widget->show();
            session.view()->Flush();
            QCoreApplication::processEvents();
            for (QTreeWidgetItemIterator it(widget); *it; ++it)
                if (IsTag(TreeView_BoundElement(session.view(), QtTreeView::FromQt(*it)), kTagDocument))
                    widget->scrollToItem(*it, QAbstractItemView::PositionAtCenter);
            std::filesystem::create_directories(VELMORA_ARTIFACT_DIR);
            widget->horizontalScrollBar()->setValue(0);
            QCoreApplication::processEvents();
            EXPECT_TRUE(widget->grab().save(QStringLiteral(VELMORA_ARTIFACT_DIR) + "/earlier-submission-view.png"));
        }
    }
    session.Finish();
}

// Seeded sequences through the real commands. VELMORA_HISTORY_SEEDS widens the run.
TEST(SubmissionHistoryTest, RandomSequencesKeepEveryRecord)
{
    const char* env = std::getenv("VELMORA_HISTORY_SEEDS");
    const std::uint32_t seeds = env ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 16;
    const char* from = std::getenv("VELMORA_HISTORY_FIRST_SEED");
    const std::uint32_t first = from ? static_cast<std::uint32_t>(std::strtoul(from, nullptr, 10)) : 1;
    constexpr int kLength = 30;
    RecordingServices services;
    const std::filesystem::path folder = Folder("history-random");
    int steps = 0;
    for (std::uint32_t seed = first; seed < first + seeds; ++seed) {
        const std::vector<Step> sequence = history::Generate(seed, kLength);
        const history::Outcome outcome = history::RunSteps(folder, services, sequence);
        steps += outcome.stepsRun;
        if (!outcome.ok) {
            const std::vector<Step> shortest = history::Shrink(folder, services, sequence, outcome.failedAt);
            const history::Outcome again = history::RunSteps(folder, services, shortest);
            ADD_FAILURE() << history::Report(seed, shortest, again.ok ? outcome : again);
            return;
        }
    }
    RecordProperty("steps", steps);
}

}   // namespace
