#include "preview/ThreadPool.h"

#include <exception>
#include <utility>

#include "foundation/CrashHandler.h"

namespace BS {

namespace {
thread_local const thread_pool* t_pool = nullptr;
thread_local std::optional<std::size_t> t_index;
}  // namespace

std::optional<std::size_t> this_thread::get_index()
{
    return t_index;
}

thread_pool::thread_pool(std::size_t count, std::function<void()> init) : m_init(std::move(init))
{
    if (count == 0)
        count = 1;
    // Workers still starting count as running.
    m_running = count;
    m_threads.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i)
            m_threads.emplace_back(&thread_pool::Worker, this, i);
    } catch (...) {
        {
            std::lock_guard lock(m_mutex);
            m_running -= count - m_threads.size();
            m_stopping = true;
        }
        m_taskAvailable.notify_all();
        for (std::thread& t : m_threads)
            t.join();
        throw;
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
        m_taskAvailable.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_tasks.empty())
            break;  // stopping
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        ++m_running;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // Tasks catch their own; this keeps the program alive if one does not.
        }
        task = nullptr;  // what it captured is released outside the lock
        lock.lock();
        --m_running;
        if (m_running == 0 && m_tasks.empty())
            m_idle.notify_all();
    }
    t_pool = nullptr;
    t_index.reset();
}

bool thread_pool::IsOwnWorker() const
{
    return t_pool == this;
}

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

}  // namespace BS
