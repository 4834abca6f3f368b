#pragma once
// What every fuzz target sets up once: settings in a folder of its own (never the user's), an
// offscreen application, both trees of the program (never shown) and the trace's project folder.
#include <QApplication>
#include <QSettings>
#include <QString>

#include <filesystem>

#include "dossier/DossierTree.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossierui/QtTreeView.h"

inline void SetUpFuzzEnvironment(const std::filesystem::path& settingsFolder, char* programName)
{
    const QString settings = QString::fromStdString(settingsFolder.string());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int qtArgc = 1;
    static char* qtArgv[] = {programName, nullptr};
    static QApplication* app = new QApplication(qtArgc, qtArgv);
    (void)app;
    RightTreeView = new QtTreeView;
    LeftTreeView = new QtTreeView;
    RegisterProjectFolderTrace();
}
