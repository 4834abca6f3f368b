// The main window on screens of several sizes: its minimum size follows the display, but the
// window can always be seen whole, frame included. Each screen is a process of its own (the
// platform's screen is fixed at start), running the test below with that screen.
#include "MainWindowTestSupport.h"

#include <QScreen>

#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace mwtest;

namespace {

struct ScreenCase {
    const char* name;
    int width, height;
    bool widthKept, heightKept;   // the minimum of 96 DPI (1280 x 820) fits as it is
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

const ScreenCase kScreens[] = {
    {"laptop1366x768", 1366, 768, true, false},
    {"desktop1920x1080", 1920, 1080, true, true},
    {"netbook1024x600", 1024, 600, false, false},
};

const ScreenCase* CaseNamed(const char* name)
{
    for (const ScreenCase& c : kScreens)
        if (name && std::string(name) == c.name)
            return &c;
    return nullptr;
}

class ScreenChild : public MainWindowFixture {};

// Run by ScreenSizeTest in a process of its own, with the screen of VELMORA_SCREEN_CASE.
TEST_F(ScreenChild, DISABLED_WindowIsSeenWholeOnItsScreen)
{
    const ScreenCase* c = CaseNamed(std::getenv("VELMORA_SCREEN_CASE"));
    ASSERT_NE(c, nullptr);
    OpenShown();
    ASSERT_EQ(window->Dpi(), 96);
    const QRect available = window->screen()->availableGeometry();
    ASSERT_EQ(available.size(), QSize(c->width, c->height));
    // As it opens, and made as small as it goes.
    EXPECT_LE(window->frameGeometry().width(), available.width());
    EXPECT_LE(window->frameGeometry().height(), available.height());
    window->resize(100, 100);
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(window->size(), window->minimumSize());
    const QSize frame = window->frameGeometry().size();
    EXPECT_LE(frame.width(), available.width());
    EXPECT_LE(frame.height(), available.height());
    // The display's minimum wherever the screen holds it, else the whole free area.
    if (c->widthKept)
        EXPECT_EQ(window->minimumWidth(), 1280);
    else
        EXPECT_EQ(frame.width(), available.width());
    if (c->heightKept)
        EXPECT_EQ(window->minimumHeight(), 820);
    else
        EXPECT_EQ(frame.height(), available.height());
    SaveArtifact(window->grab().toImage(), QStringLiteral("main-window-minimum-%1.png").arg(QString::fromLatin1(c->name)));
}

class ScreenSizeTable : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenSizeTable, MinimumSizeKeepsTheWindowOnTheScreen)
{
    const ScreenCase& c = GetParam();
    const char* tmp = std::getenv("TMPDIR");
    const fs::path config = fs::path(tmp ? tmp : "/tmp") / (std::string("screen-") + c.name + ".json");
    std::ofstream(config) << "{\"screens\": [{\"name\": \"" << c.name << "\", \"x\": 0, \"y\": 0, \"width\": " << c.width
                          << ", \"height\": " << c.height << ", \"logicalDpi\": 96}]}";
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen:configfile=" + config.string(),
                                    std::string("VELMORA_SCREEN_CASE=") + c.name};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 && std::strncmp(*e, "VELMORA_SCREEN_CASE=", 20) != 0)
            env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ScreenChild.DISABLED_WindowIsSeenWholeOnItsScreen";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the window on " << c.name << " (its output above)";
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenSizeTable, ::testing::ValuesIn(kScreens),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });

}  // namespace
