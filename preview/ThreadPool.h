#pragma once
// A small fixed-size thread pool with the interface the conversion layer uses:
// per-thread initialisation, detached tasks, purge, waiting with or without a time
// limit, the queued and running counts, and each worker's index.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace BS {

namespace this_thread {
// The index of the calling worker in its pool; none on a thread of no pool.
std::optional<std::size_t> get_index();
}  // namespace this_thread

class thread_pool {
public:
    // Thrown by wait() and wait_for() when called from one of this pool's own
    // workers: it would wait for itself.
    struct wait_deadlock : std::runtime_error {
        wait_deadlock() : std::runtime_error("BS::wait_deadlock") {}
    };

    // Starts count workers (at least one). Each runs init before it takes a task and
    // counts as running until init has returned. A worker that cannot be started
    // ends those already started and throws std::system_error.
    thread_pool(std::size_t count, std::function<void()> init = {});
    // Waits until nothing is queued or running, then ends the workers.
    ~thread_pool();
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    // Queues a task; its result and exceptions are not returned to anyone.
    void detach_task(std::function<void()> task);
    // Drops every queued task that has not started.
    void purge();
    // Blocks until nothing is queued or running.
    void wait();
    // The same with a time limit; true when the pool went idle in time.
    bool wait_for(std::chrono::milliseconds limit);

    std::size_t get_tasks_queued() const;
    std::size_t get_tasks_running() const;
    std::size_t get_tasks_total() const;
    std::size_t get_thread_count() const { return m_threads.size(); }

private:
    void Worker(std::size_t index);
    bool IsOwnWorker() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_taskAvailable;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    std::size_t m_running = 0;
    bool m_stopping = false;
    std::function<void()> m_init;
    std::vector<std::thread> m_threads;
};

}  // namespace BS
