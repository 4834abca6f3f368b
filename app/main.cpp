// The program's entry: process set-up, the main window, the event loop and the way out.
#include <QApplication>

#include <clocale>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "dossier/ProjectState.h"
#include "windowservices/WrittenFolders.h"
#include "foundation/CrashHandler.h"
#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "foundation/Log.h"
#include "preview/Commfc.h"
#include "shell/MainCommands.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowServices.h"
#include "shell/TreePaneWiring.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/QtTranslations.h"
#include "windowservices/Settings.h"
#include "windowservicesui/QtDesktop.h"
#include "windowservicesui/QtFileDialogs.h"

namespace {

bool g_crashHandlersInstalled = false;

// An exception that reaches the event loop ends the loop after a trace and a report; it
// never unwinds through Qt.
class VelmoraApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            TraceFormat("[ERROR] C++ exception: %S \n", Utf8ToWide(e.what()).c_str());
            WriteCrashReport(nullptr, kCrashContextCppException);
        } catch (...) {
            TraceText("[ERROR] Unknown exception \n");
            WriteCrashReport(nullptr, kCrashContextUnknownException);
        }
        failed = true;
        exit(1);
        return false;
    }

    bool failed = false;
};

// The command-line tail: the arguments as one text, blanks between them.
std::wstring CommandLineTail(int argc, char** argv)
{
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            tail += ' ';
        tail += argv[i];
    }
    return Utf8ToWide(tail);
}

// A relative project path is taken from the folder the program was started in, so that the
// project's folder is a real one.
std::wstring AbsoluteProjectPath(const std::wstring& path)
{
    if (path.empty())
        return path;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(WidePath(path), error);
    return error ? path : PathToWide(absolute);
}

}   // namespace

int main(int argc, char** argv)
{
    RegisterProjectFolderTrace();
    TraceText("UTF-8\n");
    if (!g_crashHandlersInstalled) {
        TraceText("[SYSTEM] Installing crash handlers...\n");
        InstallCrashHandlers();
        TraceText("[SYSTEM] SEH translator installed\n");
        g_crashHandlersInstalled = true;
        TraceText("[SYSTEM] Crash handlers ready\n");
    }
    TraceFormat("%s\n", __DATE__);
    TraceText("RELEASE version\n");
    // Work folders of earlier runs that were killed or crashed.
    RemoveDeadRunFolders();

    // Qt takes its own options (such as -platform) out of the arguments.
    VelmoraApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    // Standard buttons and dialogs speak the program's language.
    InstallQtTranslations();
    InstallQtFileDialogs();
    InstallQtDesktop();
    // What killed exports left beside their files, in the folders exports lately wrote into.
    SweepRecentWrittenFolders();

    const std::wstring tail = CommandLineTail(argc, argv);
    if (!tail.empty()) {
        TraceFormat("lpCmdLine = %s", WideToUtf8(tail).c_str());
        Arguments = AbsoluteProjectPath(ArgumentsFromCommandLine(tail));
    }
    std::setlocale(LC_ALL, "");

    auto* window = new MainWindow();
    InstallMainCommands(window);
    InstallTreePaneWiring(window);
    window->show();
    app.exec();
    // The window asked to be deleted as the loop ended.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    if (app.failed && _hMainWnd && !_hMainWnd->IsDestroyed()) {
        // The window's own take-down did not run: at least no job reaches its widgets any more.
        MainWindowServices::Instance().Detach();
    }
    TraceText("[EXIT] Normal shutdown \n");
    g_crashHandlersInstalled = false;
    const int code = app.failed ? 1 : 0;
    if (_background_thread_active || _pool) {
        // A job that would not stop still runs, or a task keeps the conversion pool from being
        // joined: end the process without freeing what they may use, the settings written first
        // (returning from main writes them by itself). The offices' groups end with it.
        Persistent_Flush();
        std::_Exit(code);
    }
    return code;
}
