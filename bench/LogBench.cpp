// Cost of one trace line: written at once (each text one write, as on the window thread), and
// held for its burst as a job's texts are (written together when the burst ends).
#include <benchmark/benchmark.h>

#include "foundation/Log.h"

namespace {

void BM_TraceFormat(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(TraceFormat("element %d of %s\n", ++i, "dossier"));
}
BENCHMARK(BM_TraceFormat);

void BM_TraceFormatW(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(TraceFormatW(L"элемент %d: %S\n", ++i, "досье"));
}
BENCHMARK(BM_TraceFormatW);

void BM_TraceFormatHeld(benchmark::State& state)
{
    HoldLogTextsOnThisThread(true);
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(TraceFormat("element %d of %s\n", ++i, "dossier"));
    HoldLogTextsOnThisThread(false);
}
BENCHMARK(BM_TraceFormatHeld);

void BM_TraceFormatWHeld(benchmark::State& state)
{
    HoldLogTextsOnThisThread(true);
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(TraceFormatW(L"элемент %d: %S\n", ++i, "досье"));
    HoldLogTextsOnThisThread(false);
}
BENCHMARK(BM_TraceFormatWHeld);

}   // namespace
