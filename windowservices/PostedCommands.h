#pragma once
// Commands posted to a window from any thread, like a posted WM_COMMAND: queued
// to the receiver's thread and never waited for.
#include <functional>

#include <QEvent>
#include <QObject>

class PostedCommandEvent : public QEvent {
public:
    explicit PostedCommandEvent(int id);
    int id() const { return id_; }
    static QEvent::Type EventType();

private:
    int id_;
};

// Queues the command for target (no-op for a null target). Any thread.
void PostCommandTo(QObject* target, int id);

// The receiver of PostCommandToReceiver (null: none). The receiver must unregister
// itself before it goes away.
void SetCommandReceiver(QObject* receiver);
// Queues the command for the registered receiver; false when none is registered.
bool PostCommandToReceiver(int id);

// A receiver that hands every posted command to a function on its own thread.
class CommandReceiver : public QObject {
public:
    explicit CommandReceiver(std::function<void(int)> handler, QObject* parent = nullptr);

protected:
    bool event(QEvent* e) override;

private:
    std::function<void(int)> handler_;
};
