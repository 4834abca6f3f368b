// The recent-projects entry of the File menu.
#include "shell/RecentProjectsMenu.h"

#include <QAction>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QString>

#include "foundation/Log.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowThread.h"

namespace {

// A path is shown as it is: "&" would otherwise mark a shortcut letter.
QString MenuText(const std::wstring& path)
{
    return QString::fromStdWString(path).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}   // namespace

void FillRecentlyMenu(QMenu* fileMenu, const std::function<void(int)>& onCommand)
{
    TraceText("UpdateRecentlyMenu>>>\n");
    if (!fileMenu)
        return;
    const QList<QAction*> actions = fileMenu->actions();
    if (_recently_paths.empty()) {
        if (actions.size() > kRecentlyMenuPosition)
            actions[kRecentlyMenuPosition]->setEnabled(false);
        return;
    }
    // The new entry goes where the old one was: before the item that follows it.
    if (actions.size() < kRecentlyMenuPosition) {
        TraceText("Cannot Insert Menu");
        return;
    }
    QAction* before = nullptr;
    if (actions.size() > kRecentlyMenuPosition) {
        QAction* old = actions[kRecentlyMenuPosition];
        before = actions.size() > kRecentlyMenuPosition + 1 ? actions[kRecentlyMenuPosition + 1] : nullptr;
        fileMenu->removeAction(old);
        // A submenu of an earlier rebuild is ours to free; any other item stays its owner's.
        if (QMenu* oldPopup = old->menu();
            oldPopup && oldPopup->parent() == fileMenu && old->data().toInt() == IDM_RECENTLY)
            oldPopup->deleteLater();
    }

    auto* popup = new QMenu(QString::fromWCharArray(kRecentlyMenuText), fileMenu);
    for (std::size_t i = 0; i < _recently_paths.size(); ++i) {
        const int id = IDM_RECENTLY_FIRST + static_cast<int>(i);
        QAction* item = popup->addAction(MenuText(_recently_paths[i]));
        item->setData(id);
        QObject::connect(item, &QAction::triggered, popup, [onCommand, id] {
            if (onCommand)
                onCommand(id);
        });
    }
    popup->menuAction()->setData(IDM_RECENTLY);
    popup->menuAction()->setEnabled(true);
    fileMenu->insertAction(before, popup->menuAction());
}

void AttachRecentlyMenu(QMenu* fileMenu, std::function<void(int)> onCommand)
{
    if (!fileMenu) {
        SetRecentlyMenuUpdater({});
        return;
    }
    QPointer<QMenu> menu(fileMenu);
    SetRecentlyMenuUpdater([menu, onCommand = std::move(onCommand)] {
        RunOnWindowThread([&] {
            if (menu)
                FillRecentlyMenu(menu, onCommand);
        });
    });
}
