#pragma once
// Waiting on the window thread for something another thread does, with events
// flowing meanwhile (a job may be waiting for the window thread).
#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <functional>

inline bool WaitWithEvents(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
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
