// The main window on screens of several sizes: its minimum size follows the display, but the
// window can always be seen whole, frame included. Each screen is a process of its own (the
// platform's screen is fixed at start), running the test below with that screen.
#include "MainWindowTestSupport.h"
#include "support/SelfChild.h"

#include <QScreen>

#include <cstdlib>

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

// The window on the screen of VELMORA_SCREEN_CASE, in a process of its own (started by
// ScreenSizeTable), with the main-window tests' set-up.
class ScreenChild : public MainWindowFixture {
public:
    void Run()
    {
        SetUp();
        if (!HasFatalFailure())
            Check();
        TearDown();
    }

private:
    void TestBody() override {}
    void Check();
};

VELMORA_CHILD_ENTRY(WindowIsSeenWholeOnItsScreen) { ScreenChild().Run(); }

void ScreenChild::Check()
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
    SaveArtifact(window->grab().toImage(),
                 QStringLiteral("main-window-minimum-%1.png").arg(QString::fromLatin1(c->name)));
}

class ScreenSizeTable : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenSizeTable, MinimumSizeKeepsTheWindowOnTheScreen)
{
    const ScreenCase& c = GetParam();
    const char* tmp = std::getenv("TMPDIR");
    const fs::path config = fs::path(tmp ? tmp : "/tmp") / (std::string("screen-") + c.name + ".json");
    std::ofstream(config) << "{\"screens\": [{\"name\": \"" << c.name
                          << "\", \"x\": 0, \"y\": 0, \"width\": " << c.width << ", \"height\": " << c.height
                          << ", \"logicalDpi\": 96}]}";
    const pid_t pid =
        selfchild::Start("WindowIsSeenWholeOnItsScreen", {"QT_QPA_PLATFORM=offscreen:configfile=" + config.string(),
                                                          std::string("VELMORA_SCREEN_CASE=") + c.name})
            .pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(selfchild::Passed(pid)) << "the window on " << c.name << " (its output above)";
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenSizeTable, ::testing::ValuesIn(kScreens),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });

}   // namespace
