// main() of every test program, built once per layer: a private temporary folder and settings
// store per process; from the window services up the window-thread check; with widgets a
// QApplication and the real file dialogs and desktop session; from the dossier up the project
// folder in the trace.
#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <gtest/gtest.h>

#include "tests/support/SelfChild.h"

#ifdef VELMORA_TEST_WINDOWS
#include "windowservices/WindowThread.h"
#endif
#ifdef VELMORA_TEST_WIDGETS
#include <QApplication>

#include "windowservicesui/QtDesktop.h"
#include "windowservicesui/QtFileDialogs.h"
#endif
#ifdef VELMORA_TEST_DOSSIER
#include "dossier/ProjectState.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

// Every test process gets its own temporary folder, so the log file and the
// temporary files of tests that run in parallel never meet.
int main(int argc, char** argv)
{
    const char* base = std::getenv("VELMORA_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path() / "velmora-tests";
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "run-XXXXXX").string();
    if (char* dir = mkdtemp(tmpl.data()))
        setenv("TMPDIR", dir, 1);
    // Stored settings go to the process's own folder, never to the user's.
    QStandardPaths::setTestModeEnabled(true);
    const char* own = std::getenv("TMPDIR");
    const QString settings = QString::fromStdString(((own ? std::filesystem::path(own) : root) / "settings").string());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings);

    // Test discovery only lists names; it runs before CTest's environment applies,
    // so it must not need a window system.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
#ifdef VELMORA_TEST_DOSSIER
    RegisterProjectFolderTrace();
#endif
#ifdef VELMORA_TEST_WINDOWS
    // A widget touched off the window thread is a fault, in every test.
    SetWindowThreadViolationHandler([](const char* where) {
        std::fprintf(stderr, "FATAL: widget touched off the window thread: %s\n", where);
        std::abort();
    });
#endif
    ::testing::InitGoogleTest(&argc, argv);
    if (listing)
        return RUN_ALL_TESTS();
#ifdef VELMORA_TEST_WIDGETS
    QApplication app(argc, argv);
    InstallQtFileDialogs();
    InstallQtDesktop();
#else
    QCoreApplication app(argc, argv);
#endif
    // A child entry point runs in place of the tests, with the same set-up.
    if (const int status = selfchild::RunEntryIfNamed(argc, argv); status >= 0)
        return status;
    return RUN_ALL_TESTS();
}
