// The conversions an import leaves queued: ten are waited for on the window thread, eleven
// are followed by the monitor job with "Прервать"; a press drops the queue and the running
// ones are waited for; afterwards the pool has two workers again. Stand-in tasks take the
// place of conversions, held on their workers by a gate that the test opens.
#include "MainWindowTestSupport.h"

#include <QAction>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "preview/Commfc.h"
#include "shell/MainCommands.h"
#include "shell/MainStatusBar.h"
#include "shell/PreviewMonitor.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;
using namespace std::chrono_literals;

namespace {

struct Gate {
    std::atomic<bool> open{false};
};

// What the progress bar showed, sampled as the window thread runs.
struct ProgressSample {
    int value, maximum;
    bool shown;
    std::wstring operation;
};

class PreviewMonitorTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        OpenShown();
        InstallMainCommands(window);
        workers = n_threads;
        ASSERT_GE(workers, 1);
        ASSERT_TRUE(_poolInited);
    }

    void TearDown() override
    {
        gate->open = true;
        WaitWithEvents([] {
            return !_background_thread_active && COMMFC_Pool_GetTasksQueued() == 0 &&
                   COMMFC_Pool_GetTasksRunning() == 0;
        });
        MainWindowFixture::TearDown();
    }

    // Every worker held by a task until the gate opens, then `queued` quick tasks behind them.
    void FillPool(int queued)
    {
        for (int i = 0; i < workers; ++i)
            ASSERT_TRUE(COMMFC_QueueTask([g = gate] {
                while (!g->open)
                    std::this_thread::sleep_for(1ms);
            }));
        ASSERT_TRUE(WaitWithEvents([this] { return COMMFC_Pool_GetTasksRunning() == workers; }));
        for (int i = 0; i < queued; ++i)
            ASSERT_TRUE(COMMFC_QueueTask([r = ran] {
                std::this_thread::sleep_for(5ms);
                ++*r;
            }));
        ASSERT_EQ(COMMFC_Pool_GetTasksQueued(), queued);
    }

    void Sample()
    {
        QProgressBar* bar = window->ProgressBar();
        samples.push_back(
            {bar->value(), bar->maximum(), !bar->isHidden(), W(window->Status()->PartText(SB_PART_OPERATION))});
    }
    void StartSampling()
    {
        QObject::connect(&sampler, &QTimer::timeout, [this] { Sample(); });
        sampler.start(2);
    }

    // The monitor's end has been handled: the job is over and "Прервать" is gone.
    bool MonitorOver() const { return !_background_thread_active && window->BreakButton()->isHidden(); }

    // After either branch: no operation text, no bar, the controls back, two workers.
    void ExpectBackToNormal()
    {
        EXPECT_TRUE(window->ProgressBar()->isHidden());
        EXPECT_EQ(W(window->Status()->PartText(SB_PART_OPERATION)), L"");
        EXPECT_TRUE(window->BreakButton()->isHidden());
        EXPECT_TRUE(window->MenuAction(IDM_NEW_PROJECT)->isEnabled());
        EXPECT_TRUE(window->DossierTree()->widget()->isEnabled());
        // Two workers (one where the machine has a single hardware thread).
        EXPECT_EQ(n_threads, std::thread::hardware_concurrency() > 1 ? 2 : 1);
        EXPECT_TRUE(_poolInited);
        EXPECT_FALSE(_background_thread_active);
        EXPECT_FALSE(_break_background_thread);
        const std::string log = NewLog();
        EXPECT_TRUE(
            InOrder(log, {"After wait\n", "before Pool init\n", "COMMFC_Pool_Init>>>>\n", "After Pool Init\n"}));
        // Re-sized in place: the offices of workers 0 and 1 are not quit.
        EXPECT_EQ(log.find("COMMFC_Pool_DeInit>>>>\n"), std::string::npos);
    }

    int workers = 0;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<std::atomic<int>> ran = std::make_shared<std::atomic<int>>(0);
    QTimer sampler;
    std::vector<ProgressSample> samples;
};

// ---- The threshold ----

TEST_F(PreviewMonitorTest, TenQueuedAreWaitedForOnTheWindowThread)
{
    FillPool(10);
    // While the window thread waits in the notification's handling (its wait keeps events
    // flowing), a finished conversion's notification is posted; it waits for the end of that
    // handling. The gate opens once the wait has said the running conversions are not done.
    bool posted = false;
    std::function<void()> duringWait = [&] {
        const std::string log = NewLog();
        if (!posted && log.find("QUEUE TASKS=10 Running=") != std::string::npos) {
            PostMainWindowCommand(IDC_RASTER_HAS_FINISHED);
            posted = true;
        }
        if (posted && log.find("Sorry, the task is not done yet.") != std::string::npos)
            gate->open = true;
        else
            QTimer::singleShot(1ms, window, duringWait);
    };
    QTimer::singleShot(0ms, window, duringWait);
    window->Command(IDC_IMPORT_HAS_FINISHED);
    EXPECT_TRUE(posted);
    EXPECT_EQ(NewLog().find("IDC_RASTER_HAS_FINISHED\n"), std::string::npos);
    ASSERT_TRUE(WaitWithEvents([this] { return NewLog().find("IDC_RASTER_HAS_FINISHED\n") != std::string::npos; }, 5s));

    // Back from the handling: every conversion is done, none was dropped.
    EXPECT_EQ(*ran, 10);
    EXPECT_EQ(COMMFC_Pool_GetTasksQueued(), 0);
    const std::string log = NewLog();
    const std::string counts = "QUEUE TASKS=10 Running=" + std::to_string(workers) + "\n";
    EXPECT_TRUE(InOrder(log, {"IDC_IMPORT_HAS_FINISHED", "_ShowPreview\n", counts, counts}));
    EXPECT_EQ(log.find("Show Progress for rendering tasks\n"), std::string::npos);
    const std::string ending = std::to_string(workers) + " / " + std::to_string(workers);
    EXPECT_NE(log.find("Sorry, the task is not done yet." + ending + "\n"), std::string::npos);
    ExpectBackToNormal();
}

TEST_F(PreviewMonitorTest, ElevenQueuedStartTheMonitorThatCountsThemOut)
{
    FillPool(11);
    StartSampling();
    window->Command(IDC_IMPORT_HAS_FINISHED);

    // The handling returns at once: the monitor job runs, the controls are off, "Прервать" is offered.
    EXPECT_TRUE(_background_thread_active);
    EXPECT_FALSE(window->BreakButton()->isHidden());
    EXPECT_TRUE(window->BreakButton()->isEnabled());
    EXPECT_FALSE(window->MenuAction(IDM_NEW_PROJECT)->isEnabled());
    EXPECT_FALSE(window->DossierTree()->widget()->isEnabled());
    EXPECT_NE(NewLog().find("Show Progress for rendering tasks\n"), std::string::npos);

    // Nothing has left the queue yet: the total is set, the bar stays hidden.
    ASSERT_TRUE(
        WaitWithEvents([this] { return W(window->Status()->PartText(SB_PART_OPERATION)) == L"Создание превью..."; }));
    WaitWithEvents([] { return false; }, 600ms);
    EXPECT_EQ(window->ProgressBar()->maximum(), 11);
    EXPECT_EQ(window->ProgressBar()->value(), 0);
    EXPECT_TRUE(window->ProgressBar()->isHidden());

    gate->open = true;
    ASSERT_TRUE(WaitWithEvents([this] { return MonitorOver(); }));
    sampler.stop();
    EXPECT_EQ(*ran, 11);

    // The bar counted towards 11 and was shown only once something had left the queue (a
    // sample may fall between the steps of one update, so a hidden bar proves nothing).
    bool shownAtEleven = false;
    int last = 0;
    for (const ProgressSample& s : samples) {
        if (s.maximum != 11)
            continue;
        EXPECT_GE(s.value, last);
        last = s.value;
        if (s.shown) {
            EXPECT_NE(s.value, 0);
        }
        shownAtEleven = shownAtEleven || (s.value == 11 && s.shown);
    }
    EXPECT_TRUE(shownAtEleven);
    ExpectBackToNormal();
}

// ---- "Прервать" ----

TEST_F(PreviewMonitorTest, BreakDropsTheQueueAndWaitsForTheRunningConversions)
{
    FillPool(30);
    window->Command(IDC_IMPORT_HAS_FINISHED);
    ASSERT_TRUE(
        WaitWithEvents([this] { return W(window->Status()->PartText(SB_PART_OPERATION)) == L"Создание превью..."; }));

    WaitWithEvents([] { return false; }, 400ms);   // the monitor is between two passes
    const auto pressed = std::chrono::steady_clock::now();
    QTest::mouseClick(window->BreakButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitWithEvents([] { return _break_background_thread.load(); }, 5s));
    // The button cannot be pressed a second time.
    EXPECT_FALSE(window->BreakButton()->isEnabled());

    // The queue goes at the monitor's next pass, while the held conversions still run: it was
    // dropped, not worked off.
    ASSERT_TRUE(WaitWithEvents([] { return COMMFC_Pool_GetTasksQueued() == 0; }, 5s));
    const auto emptied = std::chrono::steady_clock::now();
    EXPECT_EQ(COMMFC_Pool_GetTasksRunning(), workers);
    EXPECT_EQ(*ran, 0);
    RecordProperty("queue_dropped_after_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(emptied - pressed).count()));

    // The running ones are waited for, with their count in the status bar.
    const std::wstring ending = L"Ending [" + std::to_wstring(workers) + L" / " + std::to_wstring(workers) + L"]";
    ASSERT_TRUE(WaitWithEvents(
        [&] {
            return W(window->Status()->PartText(SB_PART_OPERATION)) == ending && !window->ProgressBar()->isHidden();
        },
        5s));
    EXPECT_EQ(window->ProgressBar()->value(), window->ProgressBar()->maximum());
    SaveArtifact(window->grab().toImage(), "preview-monitor-ending.png");
    EXPECT_TRUE(_background_thread_active);

    gate->open = true;
    ASSERT_TRUE(WaitWithEvents([this] { return MonitorOver(); }));
    EXPECT_EQ(*ran, 0);   // the dropped conversions never ran
    ExpectBackToNormal();
}

TEST_F(PreviewMonitorTest, BreakWithoutAJobOnlyDisablesTheButton)
{
    window->BreakButton()->show();
    window->BreakButton()->setEnabled(true);
    window->Command(IDC_BREAK);
    EXPECT_FALSE(window->BreakButton()->isEnabled());
    EXPECT_FALSE(_break_background_thread);
}

// ---- Previews off ----

TEST_F(PreviewMonitorTest, WithPreviewsOffTheImportsEndOnlyLeavesItsTrace)
{
    _ShowPreview = false;
    FillPool(12);
    BS::thread_pool* pool = _pool.get();
    window->Command(IDC_IMPORT_HAS_FINISHED);
    EXPECT_FALSE(_background_thread_active);
    EXPECT_TRUE(window->BreakButton()->isHidden());
    EXPECT_EQ(_pool.get(), pool);
    EXPECT_EQ(COMMFC_Pool_GetTasksQueued(), 12);   // the conversions go on by themselves
    const std::string log = NewLog();
    EXPECT_NE(log.find("IDC_IMPORT_HAS_FINISHED"), std::string::npos);
    EXPECT_EQ(log.find("_ShowPreview\n"), std::string::npos);
    EXPECT_EQ(log.find("QUEUE TASKS="), std::string::npos);
}

}   // namespace
