// MD5 of the same bytes, 8 files of 4 MiB: one after another (the reference) and side by side in
// the lanes of each vector unit the processor has.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "foundation/Md5.h"

namespace {

// Eight buffers of 4 << 20 = 4,194,304 bytes each, so the shared input is 32 MiB.
constexpr std::size_t kFiles = 8;
constexpr std::size_t kFileBytes = std::size_t{4} << 20;

const std::vector<unsigned char>& Bytes()
{
    // Built on the first call only and shared by every benchmark, so making the bytes is never
    // timed; the fixed seed gives the same bytes on every run.
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(kFiles * kFileBytes);
        std::uint32_t s = 1;
        for (unsigned char& c : b) {
            // Each step advances a 32-bit linear congruential state, wrapping modulo 2^32, and
            // keeps only its top byte.
            s = s * 1103515245u + 12345u;
            c = static_cast<unsigned char>(s >> 24);
        }
        return b;
    }();
    return bytes;
}

void BM_Md5(benchmark::State& state, MD5::Lanes lanes)
{
    // Lane kinds this processor cannot run are reported as skipped and never reach the timed loop.
    if (!MD5::Supported(lanes)) {
        state.SkipWithError("not on this processor");
        return;
    }
    const std::vector<unsigned char>& bytes = Bytes();
    for (auto _ : state) {
        // Fresh digests each iteration, so each Finalize covers exactly one file's 4 MiB.
        MD5 md5[kFiles];
        MD5* digests[kFiles];
        const unsigned char* input[kFiles];
        std::size_t size[kFiles];
        for (std::size_t i = 0; i < kFiles; ++i) {
            digests[i] = &md5[i];
            input[i] = bytes.data() + i * kFileBytes;
            size[i] = kFileBytes;
        }
        // The one-by-one case hashes the files in turn and is the reference; every other case
        // hands the same pointers and sizes to UpdateSideBySide.
        if (lanes == MD5::Lanes::OneByOne)
            for (std::size_t i = 0; i < kFiles; ++i)
                md5[i].Update(input[i], static_cast<std::uint32_t>(size[i]));
        else
            MD5::UpdateSideBySide(digests, input, size, kFiles, lanes);
        // Finalizing and reading the hex digest inside the loop counts the finishing cost and
        // keeps the work from being dropped.
        for (MD5& m : md5)
            benchmark::DoNotOptimize(m.Finalize().HexDigest());
    }
    // Throughput counts all eight files: iterations × 32 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_Md5, one_by_one, MD5::Lanes::OneByOne)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Md5, sse2_4_lanes, MD5::Lanes::Sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Md5, avx2_8_lanes, MD5::Lanes::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Md5, avx512_8_lanes, MD5::Lanes::Avx512)->Unit(benchmark::kMillisecond);

}   // namespace
