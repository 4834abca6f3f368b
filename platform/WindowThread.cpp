/*
 * Runs a function on the Qt application's thread: directly when already there or before any
 * application exists, otherwise queued while the caller blocks.
 */
#include "platform/WindowThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

bool IsWindowThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void RunOnWindowThread(const std::function<void()>& fn)
{
    if (IsWindowThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::BlockingQueuedConnection);
}
