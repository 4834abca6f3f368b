#pragma once
// Points the program's settings store at a fresh folder of its own for one test, so that
// tests never meet each other's settings (and never the user's), and empties the recent
// list in memory. The store's file is <folder>/Korvanta/Velmora.conf.
#include <atomic>
#include <filesystem>
#include <string>

#include <QSettings>
#include <QString>

#include "foundation/Helpers.h"
#include "windowservices/Settings.h"

class PrivateSettings {
public:
    PrivateSettings()
    {
        static std::atomic<int> counter{0};
        folder = std::filesystem::path(WideToUtf8(GetTempFolder())) / ("settings-" + std::to_string(++counter));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        Use();
        _recently_paths.clear();
    }
    ~PrivateSettings()
    {
        SetRecentlyMenuUpdater({});
        _recently_paths.clear();
    }
    PrivateSettings(const PrivateSettings&) = delete;
    PrivateSettings& operator=(const PrivateSettings&) = delete;

    // Points the store here again (after another one was used).
    void Use() const
    {
        // Values not yet written belong to the store used so far.
        Persistent_Reopen();
        const QString path = QString::fromStdString(folder.string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
    }

    std::filesystem::path File() const { return folder / "Korvanta" / "Velmora.conf"; }

    std::filesystem::path folder;
};
