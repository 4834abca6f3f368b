// Opening a file, showing it in its folder and opening a web page through the desktop's
// opener: what the opener is given, and the box with the path or address when the desktop
// cannot do it (the opener fails, cannot be started, or there is none at all). Without an
// opener the desktop session is asked; a program without one (no widgets) shows the box.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/EventWait.h"
#include "foundation/Helpers.h"
#include "support/RecordingServices.h"
#include "windowservices/ShellActions.h"
#include "windowservices/WindowServices.h"
#include "windowservicesui/QtDesktop.h"

namespace fs = std::filesystem;

namespace {

enum class What { OpenFile, ShowInFolder, OpenPage };
enum class Opener { Opens, Fails, CannotStart, None, SessionOpens, NoSession };

// A desktop session that notes what it was asked and says it was done.
std::string g_sessionAsked;
// Callbacks in the order open a file, open a page, show a file in its folder; each returns true,
// so the session reports success and no box is expected.
const DesktopSession kRecordingSession{[](const fs::path& file) {
                                           g_sessionAsked = "open " + file.string();
                                           return true;
                                       },
                                       [](const std::string& url) {
                                           g_sessionAsked = "page " + url;
                                           return true;
                                       },
                                       [](const fs::path& file) {
                                           g_sessionAsked = "show " + file.string();
                                           return true;
                                       }};

// name serves as the case's folder under the temporary folder and as the test's name.
struct DesktopCase {
    const char* name;
    What what;
    Opener opener;
};
// Makes gtest print a failing case by its name instead of its bytes.
void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }

class DesktopTable : public ::testing::TestWithParam<DesktopCase> {
protected:
    void SetUp() override
    {
        // A folder per case keeps received.txt and the scripts of one case away from the others;
        // the Cyrillic folder and a file name with a comma and blanks check that the path reaches
        // the opener as one intact argument.
        folder = fs::path(WideToUtf8(GetTempFolder())) / "desktop" / GetParam().name;
        fs::remove_all(folder);
        fs::create_directories(folder / "Документы");
        file = folder / "Документы" / "Письмо, версия 2.pdf";
        std::ofstream(file) << "%PDF-1.4";
        received = folder / "received.txt";
        // No file manager to ask here: showing a file opens its folder.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const char* path = std::getenv("PATH");
        // Kept because the cases without an opener replace PATH; an unset PATH comes back as an
        // empty one.
        savedPath = path ? path : "";
    }
    void TearDown() override
    {
        // Undoes what a case set: the launcher, the session (by installing the Qt desktop again)
        // and the global record of what the session was asked.
        SetDesktopLauncher("");
        setenv("PATH", savedPath.c_str(), 1);
        InstallQtDesktop();
        g_sessionAsked.clear();
    }

    // Writes an executable shell script whose path is given as the launcher; the opener's first
    // argument is $1.
    std::string Script(const std::string& name, const std::string& body)
    {
        const fs::path path = folder / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    // Whole content of received.txt, empty while the file does not exist.
    std::string Received()
    {
        std::ifstream in(received);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Locked because a box may be recorded from another thread while the test polls.
    std::size_t Boxes()
    {
        std::lock_guard<std::mutex> lock(services.mutex);
        return services.boxes.size();
    }

    fs::path folder, file, received;
    std::string savedPath;
    RecordingServices services;
};

TEST_P(DesktopTable, OpenerGetsThePathOrTheBoxNamesIt)
{
    const DesktopCase& c = GetParam();
    const std::string page = "https://korvanta.example/velmora/?v=2.1";
    std::string argument;
    std::wstring failure, shown;
    // argument is what the launcher must receive; shown is what the box must name.
    switch (c.what) {
    case What::OpenFile:
        argument = file.string();
        failure = kCannotOpenFile;
        shown = PathToWide(file);
        break;
    case What::ShowInFolder:
        // With no file manager on the session bus, showing a file hands the opener its folder.
        argument = file.parent_path().string();
        failure = kCannotShowInFolder;
        shown = PathToWide(file);   // the file itself, so that the user knows which one
        break;
    case What::OpenPage:
        argument = page;
        failure = kCannotOpenPage;
        shown = Utf8ToWide(page);
        break;
    }
    switch (c.opener) {
    // printf '%s' writes $1 with no newline, so the file compares equal to the argument.
    case Opener::Opens: SetDesktopLauncher(Script("opens", "printf '%s' \"$1\" > '" + received.string() + "'")); break;
    case Opener::Fails:
        // What xdg-open says when no application is there for the file.
        SetDesktopLauncher(Script("fails", "printf '%s' \"$1\" > '" + received.string() + "'; exit 3"));
        break;
    // A launcher path that does not exist, so the opener cannot be started at all.
    case Opener::CannotStart: SetDesktopLauncher((folder / "no-such-opener").string()); break;
    case Opener::None:
    case Opener::SessionOpens:
    case Opener::NoSession:
        // Nothing named xdg-open to be found, and Qt has no way of its own here.
        fs::create_directories(folder / "empty");
        setenv("PATH", (folder / "empty").c_str(), 1);
        unsetenv("BROWSER");
        // None keeps whatever session is installed; the other two replace it with the recording
        // one or with none.
        if (c.opener != Opener::None)
            SetDesktopSession(c.opener == Opener::SessionOpens ? &kRecordingSession : nullptr);
        break;
    }

    switch (c.what) {
    case What::OpenFile: OpenFileInDesktop(file); break;
    case What::ShowInFolder: ShowFileInFolder(file); break;
    case What::OpenPage: OpenUrlInDesktop(page); break;
    }

    // A failing opener still records its argument before exiting with 3, so both cases check it.
    if (c.opener == Opener::Opens || c.opener == Opener::Fails) {
        ASSERT_TRUE(WaitWithEvents([&] { return fs::exists(received) && !Received().empty(); }));
        EXPECT_EQ(Received(), argument);
    }
    if (c.opener == Opener::SessionOpens) {
        // The session is asked on the caller's way, with the file itself or the address.
        const char* verb = c.what == What::OpenFile ? "open " : c.what == What::ShowInFolder ? "show " : "page ";
        EXPECT_EQ(g_sessionAsked, verb + (c.what == What::OpenPage ? page : file.string()));
    } else {
        EXPECT_EQ(g_sessionAsked, "");
    }
    if (c.opener == Opener::Opens || c.opener == Opener::SessionOpens) {
        // Events are pumped for a fixed 200 ms, so a box raised late would still be counted.
        WaitWithEvents([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(Boxes(), 0u);
        return;
    }
    // Every other case must end in exactly one warning box, its text the failure message, a line
    // break, then the file or address.
    ASSERT_TRUE(WaitWithEvents([&] { return Boxes() > 0; }));
    std::lock_guard<std::mutex> lock(services.mutex);
    ASSERT_EQ(services.boxes.size(), 1u);
    EXPECT_EQ(services.boxes[0].text, failure + L"\n" + shown);
    EXPECT_EQ(services.boxes[0].caption, _AppTitle);
    EXPECT_EQ(services.boxes[0].flags, static_cast<unsigned>(MB_ICONWARNING));
    EXPECT_TRUE(services.boxes[0].owned);
}

// The generator below names each test after its case, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Openers, DesktopTable,
                         ::testing::Values(DesktopCase{"FileOpened", What::OpenFile, Opener::Opens},
                                           DesktopCase{"FileOpenerFails", What::OpenFile, Opener::Fails},
                                           DesktopCase{"FileOpenerCannotStart", What::OpenFile, Opener::CannotStart},
                                           DesktopCase{"FileNoOpener", What::OpenFile, Opener::None},
                                           DesktopCase{"FolderOpened", What::ShowInFolder, Opener::Opens},
                                           DesktopCase{"FolderOpenerFails", What::ShowInFolder, Opener::Fails},
                                           DesktopCase{"FolderNoOpener", What::ShowInFolder, Opener::None},
                                           DesktopCase{"PageOpened", What::OpenPage, Opener::Opens},
                                           DesktopCase{"PageOpenerFails", What::OpenPage, Opener::Fails},
                                           DesktopCase{"PageOpenerCannotStart", What::OpenPage, Opener::CannotStart},
                                           DesktopCase{"FileBySession", What::OpenFile, Opener::SessionOpens},
                                           DesktopCase{"FolderBySession", What::ShowInFolder, Opener::SessionOpens},
                                           DesktopCase{"PageBySession", What::OpenPage, Opener::SessionOpens},
                                           DesktopCase{"FileNoSession", What::OpenFile, Opener::NoSession},
                                           DesktopCase{"FolderNoSession", What::ShowInFolder, Opener::NoSession},
                                           DesktopCase{"PageNoSession", What::OpenPage, Opener::NoSession}),
                         [](const ::testing::TestParamInfo<DesktopCase>& info) {
                             return std::string(info.param.name);
                         });

}   // namespace
