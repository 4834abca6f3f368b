// Cost of one trace line: a lock, an open, a write and a close of the log file,
// with no buffering across texts so that a crash loses nothing.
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

}  // namespace
