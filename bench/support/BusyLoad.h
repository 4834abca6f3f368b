#pragma once
// A loaded machine for the benchmarks: busy threads that run while both sides are measured, half
// of them computing, half copying memory (a desktop is seldom idle), until the load is stopped.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

class BusyLoad {
public:
    BusyLoad() = default;
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;
    ~BusyLoad() { Stop(); }

    // threads busy threads from now on; 0 leaves the machine as it is.
    void Start(int threads)
    {
        Stop();
        stop_ = false;
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back(i % 2 == 0 ? &BusyLoad::Compute : &BusyLoad::Copy, this);
    }

    void Stop()
    {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }

    int Threads() const { return static_cast<int>(threads_.size()); }

private:
    void Compute()
    {
        std::uint64_t x = 88172645463325252ull;
        while (!stop_.load(std::memory_order_relaxed))
            for (int i = 0; i < 100000; ++i) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
            }
        sink_.fetch_add(x, std::memory_order_relaxed);
    }

    // Larger than the caches, so that it competes for memory as well as for a core.
    void Copy()
    {
        constexpr std::size_t kBytes = std::size_t{32} << 20;
        std::vector<char> from(kBytes, 'a'), to(kBytes);
        while (!stop_.load(std::memory_order_relaxed)) {
            std::memcpy(to.data(), from.data(), kBytes);
            from[to[kBytes / 2] % kBytes] ^= 1;
        }
        sink_.fetch_add(static_cast<unsigned char>(to[0]), std::memory_order_relaxed);
    }

    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{true};
    std::atomic<std::uint64_t> sink_{0};
};

// "--load N" among the arguments: N busy threads for the loaded figures (fallback when absent),
// the option taken out of argv so that the positional arguments stay where they were.
inline int TakeLoadOption(int& argc, char** argv, int fallback)
{
    int load = fallback;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--load") != 0 || i + 1 >= argc)
            continue;
        load = std::max(0, std::atoi(argv[i + 1]));
        for (int j = i; j + 2 <= argc; ++j)
            argv[j] = argv[j + 2];
        argc -= 2;
        break;
    }
    return load;
}
