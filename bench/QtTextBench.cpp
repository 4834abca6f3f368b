// A tree row's label as Qt text: the program's own copy (QtTextOf) beside Qt's conversion of
// wide text (QString::fromStdWString, the reference), which runs every character through Qt's
// general decoder. Every row of every rebuild of the dossier tree goes through it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <QString>

#include "windowservices/QtText.h"

namespace {

const std::vector<std::wstring>& Labels()
{
    static const std::vector<std::wstring> labels = [] {
        std::vector<std::wstring> made;
        for (int i = 0; i < 10000; ++i)
            made.push_back(L"Документ " + std::to_wstring(i) + L" (docs/document " + std::to_wstring(i) + L".pdf)");
        return made;
    }();
    return labels;
}

void BM_QtTextOf(benchmark::State& state)
{
    for (auto _ : state)
        for (const std::wstring& label : Labels())
            benchmark::DoNotOptimize(QtTextOf(label));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Labels().size()));
}
BENCHMARK(BM_QtTextOf);

void BM_QStringFromStdWString_Reference(benchmark::State& state)
{
    for (auto _ : state)
        for (const std::wstring& label : Labels())
            benchmark::DoNotOptimize(QString::fromStdWString(label));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Labels().size()));
}
BENCHMARK(BM_QStringFromStdWString_Reference);

}   // namespace
