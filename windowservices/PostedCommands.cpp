// Commands posted to a window from any thread.
#include "windowservices/PostedCommands.h"

#include <QCoreApplication>
#include <mutex>
#include <utility>

#include "foundation/Log.h"

namespace {
std::mutex g_receiverMutex;
QObject* g_receiver = nullptr;
}   // namespace

PostedCommandEvent::PostedCommandEvent(int id) : QEvent(EventType()), id_(id) {}

QEvent::Type PostedCommandEvent::EventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void PostCommandTo(QObject* target, int id)
{
    // The command's handler finds in the log what the poster said before it.
    FlushLog();
    if (target)
        QCoreApplication::postEvent(target, new PostedCommandEvent(id));
}

void SetCommandReceiver(QObject* receiver)
{
    std::lock_guard lock(g_receiverMutex);
    g_receiver = receiver;
}

bool PostCommandToReceiver(int id)
{
    // Posting under the lock: the receiver cannot unregister and go away meanwhile.
    std::lock_guard lock(g_receiverMutex);
    if (!g_receiver)
        return false;
    PostCommandTo(g_receiver, id);
    return true;
}

CommandReceiver::CommandReceiver(std::function<void(int)> handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler))
{
}

bool CommandReceiver::event(QEvent* e)
{
    if (e->type() == PostedCommandEvent::EventType()) {
        if (handler_)
            handler_(static_cast<PostedCommandEvent*>(e)->id());
        return true;
    }
    return QObject::event(e);
}
