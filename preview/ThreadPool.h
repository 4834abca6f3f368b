#pragma once
// A small thread pool with the interface the conversion layer uses: per-thread
// initialisation, detached tasks, purge, waiting with or without a time limit, the
// queued and running counts, and each worker's index. It is re-sized in place and
// without waiting: a worker keeps its index (and what it holds for it) for the
// pool's whole life; workers beyond the active count park, running the park
// function once, and take tasks again when the count grows back.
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
}   // namespace this_thread

class thread_pool {
public:
    // Thrown by wait() and wait_for() when called from one of this pool's own
    // workers: it would wait for itself.
    struct wait_deadlock : std::runtime_error {
        wait_deadlock() : std::runtime_error("BS::wait_deadlock") {}
    };

    // Starts count workers (at least one). Each runs init before it takes a task and
    // counts as running until init has returned; park runs on a worker each time it
    // parks. A worker that cannot be started ends those already started and throws
    // std::system_error.
    thread_pool(std::size_t count, std::function<void()> init = {}, std::function<void()> park = {});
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

    // Makes count workers (at least one) take tasks, starting new ones when needed;
    // returns at once. A worker beyond the count finishes its task and parks.
    void set_thread_count(std::size_t count);
    // Blocks until every worker beyond the count has parked.
    void wait_parked();
    // The same with a time limit; true when they all parked in time.
    bool wait_parked_for(std::chrono::milliseconds limit);
    // No worker takes tasks any more: each parks as soon as it is free (a running task ends
    // first), and the pool then runs nothing until set_thread_count. Returns at once.
    void park_all();

    std::size_t get_tasks_queued() const;
    std::size_t get_tasks_running() const;
    std::size_t get_tasks_total() const;
    // Workers that take tasks.
    std::size_t get_thread_count() const;

private:
    void Worker(std::size_t index);
    void StartWorkers(std::size_t count);   // m_mutex held
    bool IsOwnWorker() const;
    bool AllBeyondCountParked() const;   // m_mutex held

    mutable std::mutex m_mutex;
    std::condition_variable m_taskAvailable;
    std::condition_variable m_idle;
    std::condition_variable m_resume;   // parked workers wait here
    std::condition_variable m_parkDone;
    std::deque<std::function<void()>> m_tasks;
    std::size_t m_running = 0;
    std::size_t m_active = 0;
    std::size_t m_parking = 0;   // running the park function
    std::size_t m_parked = 0;    // parked, waiting to serve again
    bool m_stopping = false;
    std::function<void()> m_init;
    std::function<void()> m_park;
    std::vector<std::thread> m_threads;   // every worker ever started, by index
};

}   // namespace BS
