#pragma once
// Answering a modal widget that the code under test opens and waits for.
#include <QApplication>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "support/EventWait.h"

// Runs act on the next modal widget of type T once it shows (a dialog that the code under
// test opens and waits for).
template <typename T>
void OnNextModal(std::function<void(T*)> act)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        auto* widget = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!widget || !widget->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        act(widget);
    });
    poll->start(10);
}
