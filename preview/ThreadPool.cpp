// A small thread pool, re-sized in place.
#include "preview/ThreadPool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/CrashHandler.h"

namespace BS {

namespace {
thread_local const thread_pool* t_pool = nullptr;
thread_local std::optional<std::size_t> t_index;
}   // namespace

std::optional<std::size_t> this_thread::get_index() { return t_index; }

thread_pool::thread_pool(std::size_t count, std::function<void()> init, std::function<void()> park)
    : m_init(std::move(init)), m_park(std::move(park))
{
    std::unique_lock lock(m_mutex);
    try {
        StartWorkers(count == 0 ? 1 : count);
    } catch (...) {
        m_stopping = true;
        lock.unlock();
        m_taskAvailable.notify_all();
        m_resume.notify_all();
        for (std::thread& t : m_threads)
            t.join();
        throw;
    }
}

void thread_pool::StartWorkers(std::size_t count)
{
    m_active = count;
    while (m_threads.size() < count) {
        // Workers still starting count as running.
        ++m_running;
        try {
            m_threads.emplace_back(&thread_pool::Worker, this, m_threads.size());
        } catch (...) {
            --m_running;
            m_active = std::max<std::size_t>(m_threads.size(), 1);
            throw;
        }
    }
}

thread_pool::~thread_pool()
{
    // A pool destroyed by one of its own tasks could never join that worker.
    if (IsOwnWorker())
        std::terminate();
    wait();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_taskAvailable.notify_all();
    m_resume.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void thread_pool::Worker(std::size_t index)
{
    // A document's parser may recurse too deep: the fault is reported all the same.
    InstallCrashStackForThread();
    t_pool = this;
    t_index = index;
    if (m_init) {
        try {
            m_init();
        } catch (...) {
            // Nothing above a worker could handle it; the worker still serves.
        }
    }
    std::unique_lock lock(m_mutex);
    --m_running;
    if (m_running == 0 && m_tasks.empty())
        m_idle.notify_all();
    for (;;) {
        m_taskAvailable.wait(lock, [this, index] { return m_stopping || index >= m_active || !m_tasks.empty(); });
        if (m_stopping && (m_tasks.empty() || index >= m_active))
            break;
        if (index >= m_active) {
            // Parked: what the worker holds goes, on its own thread, so that re-sizing
            // never waits for it.
            ++m_parking;
            lock.unlock();
            if (m_park) {
                try {
                    m_park();
                } catch (...) {
                }
            }
            lock.lock();
            --m_parking;
            ++m_parked;
            m_parkDone.notify_all();
            m_resume.wait(lock, [this, index] { return m_stopping || index < m_active; });
            --m_parked;
            m_parkDone.notify_all();
            continue;
        }
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        ++m_running;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // Tasks catch their own; this keeps the program alive if one does not.
        }
        task = nullptr;   // what it captured is released outside the lock
        lock.lock();
        --m_running;
        if (m_running == 0 && m_tasks.empty())
            m_idle.notify_all();
    }
    t_pool = nullptr;
    t_index.reset();
}

void thread_pool::set_thread_count(std::size_t count)
{
    {
        std::lock_guard lock(m_mutex);
        StartWorkers(count == 0 ? 1 : count);
    }
    m_taskAvailable.notify_all();
    m_resume.notify_all();
}

void thread_pool::park_all()
{
    {
        std::lock_guard lock(m_mutex);
        m_active = 0;
    }
    m_taskAvailable.notify_all();
}

void thread_pool::wait_parked()
{
    std::unique_lock lock(m_mutex);
    // Every worker beyond the count has parked (a running task ends first).
    m_parkDone.wait(lock, [this] { return AllBeyondCountParked(); });
}

bool thread_pool::wait_parked_for(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_parkDone.wait_for(lock, limit, [this] { return AllBeyondCountParked(); });
}

bool thread_pool::AllBeyondCountParked() const { return m_parking == 0 && m_parked + m_active >= m_threads.size(); }

std::size_t thread_pool::get_thread_count() const
{
    std::lock_guard lock(m_mutex);
    return m_active;
}

bool thread_pool::IsOwnWorker() const { return t_pool == this; }

void thread_pool::detach_task(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_taskAvailable.notify_one();
}

void thread_pool::purge()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_tasks);
        if (m_running == 0)
            m_idle.notify_all();
    }
    // The dropped tasks' captures are released here, outside the lock.
}

void thread_pool::wait()
{
    if (IsOwnWorker())
        throw wait_deadlock();
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_running == 0 && m_tasks.empty(); });
}

bool thread_pool::wait_for(std::chrono::milliseconds limit)
{
    if (IsOwnWorker())
        throw wait_deadlock();
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, limit, [this] { return m_running == 0 && m_tasks.empty(); });
}

std::size_t thread_pool::get_tasks_queued() const
{
    std::lock_guard lock(m_mutex);
    return m_tasks.size();
}

std::size_t thread_pool::get_tasks_running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

std::size_t thread_pool::get_tasks_total() const
{
    std::lock_guard lock(m_mutex);
    return m_running + m_tasks.size();
}

}   // namespace BS
