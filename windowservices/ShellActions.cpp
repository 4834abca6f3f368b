#include "windowservices/ShellActions.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include <mutex>

#include "foundation/Log.h"
#include "windowservices/WindowThread.h"

namespace {
std::mutex g_mutex;
ShellActionResponder g_responder;

bool Respond(ShellAction action, const std::filesystem::path& file)
{
    ShellActionResponder responder;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        responder = g_responder;
    }
    if (!responder)
        return false;
    responder(action, file);
    return true;
}

QUrl FileUrl(const std::filesystem::path& file) { return QUrl::fromLocalFile(QString::fromStdString(file.string())); }
}  // namespace

void SetShellActionResponder(ShellActionResponder responder)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_responder = std::move(responder);
}

void OpenFileInDesktop(const std::filesystem::path& file)
{
    if (Respond(ShellAction::Open, file))
        return;
    RunOnWindowThread([&] {
        if (!QDesktopServices::openUrl(FileUrl(file)))
            TraceFormat("WARNING! the desktop cannot open %s\n", file.string().c_str());
    });
}

void ShowFileInFolder(const std::filesystem::path& file)
{
    if (Respond(ShellAction::ShowInFolder, file))
        return;
    RunOnWindowThread([&] {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            QDBusInterface manager(QStringLiteral("org.freedesktop.FileManager1"),
                                   QStringLiteral("/org/freedesktop/FileManager1"),
                                   QStringLiteral("org.freedesktop.FileManager1"), bus);
            if (manager.isValid()) {
                const QDBusMessage reply = manager.call(QStringLiteral("ShowItems"),
                                                        QStringList{FileUrl(file).toString()}, QString());
                if (reply.type() != QDBusMessage::ErrorMessage)
                    return;
            }
        }
        // No file manager to ask: the folder at least.
        if (!QDesktopServices::openUrl(FileUrl(file.parent_path())))
            TraceFormat("WARNING! the desktop cannot open the folder of %s\n", file.string().c_str());
    });
}
