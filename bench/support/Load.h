#pragma once
// Busy threads that keep the machine loaded while a benchmark's sides run, so that a figure is
// also taken as a user's busy desktop gives it: "--load N" on a driver's command line.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

class BusyLoad {
public:
    explicit BusyLoad(int threads)
    {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { Spin(); });
    }
    ~BusyLoad()
    {
        stop_.store(true, std::memory_order_relaxed);
        for (std::thread& t : threads_)
            t.join();
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    void Spin()
    {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed))
            for (int i = 0; i < 4096; ++i)
                x = x * 6364136223846793005ull + 1442695040888963407ull;
        sink_.fetch_add(x, std::memory_order_relaxed);
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

// The N of "--load N" among argv (removed from it, argc adjusted); 0 without it.
inline int TakeLoadOption(int& argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--load") != 0)
            continue;
        const int n = std::atoi(argv[i + 1]);
        for (int j = i; j + 2 <= argc; ++j)
            argv[j] = argv[j + 2];
        argc -= 2;
        return n > 0 ? n : 0;
    }
    return 0;
}
