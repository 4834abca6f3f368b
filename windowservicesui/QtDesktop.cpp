// The desktop session through Qt: QDesktopServices and org.freedesktop.FileManager1.
#include "windowservicesui/QtDesktop.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include <filesystem>
#include <string>

#include "windowservices/ShellActions.h"

namespace {

// The path's narrow string is read as UTF-8 when it becomes a QString.
QUrl FileUrl(const std::filesystem::path& file) { return QUrl::fromLocalFile(QString::fromStdString(file.string())); }

bool OpenFile(const std::filesystem::path& file) { return QDesktopServices::openUrl(FileUrl(file)); }

bool OpenUrl(const std::string& url) { return QDesktopServices::openUrl(QUrl(QString::fromUtf8(url))); }

// Fails when there is no session bus, when no service offers the interface, or when ShowItems
// answers with an error; the empty second argument is the startup id.
bool ShowInFileManager(const std::filesystem::path& file)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusInterface manager(QStringLiteral("org.freedesktop.FileManager1"),
                           QStringLiteral("/org/freedesktop/FileManager1"),
                           QStringLiteral("org.freedesktop.FileManager1"), bus);
    if (!manager.isValid())
        return false;
    const QDBusMessage reply =
        manager.call(QStringLiteral("ShowItems"), QStringList{FileUrl(file).toString()}, QString());
    return reply.type() != QDBusMessage::ErrorMessage;
}

const DesktopSession kQtSession{OpenFile, OpenUrl, ShowInFileManager};

}   // namespace

// The session is a constant with static lifetime, so the installed pointer stays valid for the
// whole run.
void InstallQtDesktop() { SetDesktopSession(&kQtSession); }
