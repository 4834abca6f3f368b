// What a closed submission held never changes or disappears: hand-written sequences that once
// broke it, and seeded random sequences of a user's work, each checked after every step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Helpers.h"
#include "support/HistoryModel.h"
#include "support/RecordingServices.h"

namespace {

using history::Act;
using history::Step;

// Builds a path under the temporary folder, converting its wide name to UTF-8; every call with the
// same name gives the same folder, so runs reuse it.
std::filesystem::path Folder(const char* name) { return std::filesystem::path(WideToUtf8(GetTempFolder())) / name; }

// Runs the steps once; on failure it shrinks the sequence from the failing step, runs the
// shortened one again and reports it with the seed, which stays 0 for hand-written cases.
// ADD_FAILURE does not stop the test, so the caller goes on with its next case.
void ExpectKept(const std::vector<Step>& steps, std::uint32_t seed = 0)
{
    RecordingServices services;
    const std::filesystem::path folder = Folder("history");
    const history::Outcome outcome = history::RunSteps(folder, services, steps);
    if (!outcome.ok) {
        const std::vector<Step> shortest = history::Shrink(folder, services, steps, outcome.failedAt);
        const history::Outcome again = history::RunSteps(folder, services, shortest);
        // The shortened sequence's own outcome is reported when it still fails; if it passes, the
        // first run's failing outcome is shown instead, so the report always carries a failure.
        ADD_FAILURE() << history::Report(seed, shortest, again.ok ? outcome : again);
    }
}

struct FaultCase {
    const char* name;
    std::vector<Step> steps;
};

// Answers: b odd is Yes to every question of the step. c picks the file: c % 3 != 0 a new one,
// else an earlier one (c % their number).
const Step kAttach{Act::Attach, 0, 1, 1};
const Step kClose{Act::Close, 0, 0, 0};
const Step kNew{Act::NewSubmission, 0, 0, 0};
// b = 1 is odd, so every question is answered Yes; c = 1 gives 1 % 3 = 1, so the step uses a new
// file.
const Step kReplaceYes{Act::Replace, 0, 1, 1};
const Step kDeleteYes{Act::Delete, 0, 1, 1};

TEST(SubmissionHistoryTest, SequencesThatOnceBrokeARecord)
{
    // In the second case c = 6 gives 6 % 3 = 0, so that replacement reuses an earlier file, the
    // one at 6 % n among the n earlier files; with two earlier files, 6 % 2 = 0 picks the first.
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
        {"the history is written for the previous submission only",
         {kAttach, kClose, kNew, kClose, kNew, kReplaceYes}},
        {"a row labelled with the old name opens the newest file", {kAttach, kClose, kNew, kReplaceYes}},
        {"a later withdrawal shows in an earlier submission's view", {kAttach, kClose, kNew, kClose, kNew, kDeleteYes}},
        {"removing a substance with documents leaves the file count high",
         {{Act::AddSubstance, 0, 0, 0}, {Act::Attach, 3, 1, 1}, {Act::Attach, 4, 1, 1}, {Act::RemoveSubstance, 0, 0, 0}}},
        {"removing a substance whose documents a closed submission listed",
         {{Act::AddSubstance, 0, 0, 0}, {Act::Attach, 3, 1, 1}, {Act::Attach, 4, 1, 1}, kClose, kNew,
          {Act::RemoveSubstance, 0, 0, 0}, {Act::RemoveSubstance, 0, 0, 1}}},
        {"a document removed outright in the initial submission takes its file when asked",
         {kAttach, kAttach, {Act::DeleteSeveral, 0, 1, 1}, {Act::SaveLoad, 0, 0, 0}}},
    };
    for (const FaultCase& c : cases) {
        // The name goes into every failure message raised inside this case.
        SCOPED_TRACE(c.name);
        ExpectKept(c.steps);
    }
}

// Seeded sequences through the real commands. VELMORA_HISTORY_SEEDS widens the run.
TEST(SubmissionHistoryTest, RandomSequencesKeepEveryRecord)
{
    const char* env = std::getenv("VELMORA_HISTORY_SEEDS");
    // Unset variables give 16 seeds starting at seed 1; strtoul reads base 10 and yields 0 for
    // text with no digits, which runs no seeds at all.
    const std::uint32_t seeds = env ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 16;
    const char* from = std::getenv("VELMORA_HISTORY_FIRST_SEED");
    const std::uint32_t first = from ? static_cast<std::uint32_t>(std::strtoul(from, nullptr, 10)) : 1;
    constexpr int kLength = 30;
    // One services object and one folder serve every seed in turn, unlike ExpectKept, which builds
    // new services on each call.
    RecordingServices services;
    const std::filesystem::path folder = Folder("history-random");
    int steps = 0;
    // With the defaults this runs seeds 1 to 16, each a 30-step sequence made by Generate from its
    // seed, so a reported seed can be run alone by setting VELMORA_HISTORY_FIRST_SEED to it and
    // VELMORA_HISTORY_SEEDS to 1.
    for (std::uint32_t seed = first; seed < first + seeds; ++seed) {
        const std::vector<Step> sequence = history::Generate(seed, kLength);
        const history::Outcome outcome = history::RunSteps(folder, services, sequence);
        steps += outcome.stepsRun;
        if (!outcome.ok) {
            const std::vector<Step> shortest = history::Shrink(folder, services, sequence, outcome.failedAt);
            const history::Outcome again = history::RunSteps(folder, services, shortest);
            ADD_FAILURE() << history::Report(seed, shortest, again.ok ? outcome : again);
            // The first failing seed ends the test, so later seeds are not run and only one report
            // is written.
            return;
        }
    }
    // Reached only when every seed passed; the step total is stored as a property in gtest's
    // output.
    RecordProperty("steps", steps);
}

}  // namespace
