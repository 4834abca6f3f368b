// Qt's own texts and formatting in Russian, set at start.
#include "windowservices/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include "foundation/Log.h"

namespace {
// Owned by the application once installed; removed with it.
QTranslator* g_translator = nullptr;
}   // namespace

bool InstallQtTranslations()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    // Sizes, dates and the names of file types as a Russian user reads them, whatever the
    // system's language.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    if (g_translator)
        return true;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(app);
    if (!translator->load(QStringLiteral("qtbase_ru"), folder)) {
        TraceFormat("WARNING! Qt's Russian texts not found in %s\n", folder.toUtf8().constData());
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    g_translator = translator;
    return true;
}

void RemoveQtTranslations()
{
    QLocale::setDefault(QLocale::system());
    if (!g_translator)
        return;
    QCoreApplication::removeTranslator(g_translator);
    delete g_translator;
    g_translator = nullptr;
}
