#pragma once
// Waiting on the window thread for something another thread does, with events flowing meanwhile
// (a job may be waiting for the window thread).
#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <functional>

// Waits until done() holds; false when the limit passed first.
inline bool WaitWithEvents(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// The same, then the events that the last step posted (a job's end posts its notification).
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const bool met = WaitWithEvents(done, limit);
    if (met)
        QCoreApplication::processEvents();
    return met;
}
