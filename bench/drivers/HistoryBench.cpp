// The longer run of the randomized history check: seeded sequences of a user's work on a dossier
// over several submissions, through the program's own commands, every rule checked after every
// step (tests/support/HistoryModel.h). Prints how many sequences and steps it checked; a failing
// seed prints its shortest sequence and ends the run with status 1.
//
//   bench_HistoryBench [seconds = 600] [steps per sequence = 60] [first seed = 1000]
#include <QApplication>
#include <QElapsedTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/Helpers.h"
#include "support/HistoryModel.h"
#include "support/RecordingServices.h"

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const int length = argc > 2 ? std::atoi(argv[2]) : 60;
    const std::uint32_t firstSeed = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1000;

    // A private temporary folder: the log of a long run stays out of everyone's way.
    std::string tmpl = (fs::temp_directory_path() / "velmora-history-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    ::setenv("TMPDIR", tmpl.c_str(), 1);
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);

    RecordingServices services;
    const fs::path folder = fs::path(WideToUtf8(GetTempFolder())) / "history";
    const fs::path log = fs::path(WideToUtf8(GetTempFolder())) / "Velmora_Log.txt";

    QElapsedTimer clock;
    clock.start();
    long long sequences = 0, steps = 0;
    int status = 0;
    for (std::uint32_t seed = firstSeed; clock.elapsed() < static_cast<qint64>(seconds * 1000); ++seed) {
        const std::vector<history::Step> sequence = history::Generate(seed, length);
        const history::Outcome outcome = history::RunSteps(folder, services, sequence);
        ++sequences;
        steps += outcome.stepsRun;
        std::error_code error;
        fs::resize_file(log, 0, error);
        if (!outcome.ok) {
            const std::vector<history::Step> shortest = history::Shrink(folder, services, sequence, outcome.failedAt);
            const history::Outcome again = history::RunSteps(folder, services, shortest);
            std::printf("%s", history::Report(seed, shortest, again.ok ? outcome : again).c_str());
            status = 1;
            break;
        }
    }
    const double elapsed = static_cast<double>(clock.elapsed()) / 1000.0;
    std::printf(
        "history: %lld sequences of up to %d steps, %lld steps checked in %.1f s (%.1f steps/s), seeds %u..%u: %s\n",
        sequences, length, steps, elapsed, elapsed > 0 ? static_cast<double>(steps) / elapsed : 0.0, firstSeed,
        firstSeed + static_cast<std::uint32_t>(sequences) - 1, status == 0 ? "every rule held" : "a rule broke");
    std::error_code error;
    fs::remove_all(tmpl, error);
    return status;
}
