// The file count from a job: the latest text reaches the window without a crossing per change.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <string>
#include <thread>

#include "support/EventWait.h"
#include "support/RecordingServices.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/WindowServices.h"

TEST(StatusTextLatest, AJobPaysNoCrossingPerChangeAndTheLastTextWins)
{
    RecordingServices services;
    std::thread job([] {
        for (int i = 1; i <= 1000; ++i)
            SetStatusTextLatest(SB_PART_FILES, std::to_wstring(i));
    });
    job.join();   // nothing pumps events meanwhile: the job never waited for the window
    QCoreApplication::processEvents();

    std::lock_guard lock(services.mutex);
    EXPECT_EQ(services.status[SB_PART_FILES], L"1000");
    const auto shown = std::count_if(services.calls.begin(), services.calls.end(),
                                     [](const std::wstring& c) { return c.rfind(L"status 1 ", 0) == 0; });
    EXPECT_LE(shown, 2);   // one queued update, perhaps one more if it ran while the job went on
}

TEST(StatusTextLatest, OnTheWindowThreadItIsShownAtOnce)
{
    RecordingServices services;
    SetStatusTextLatest(SB_PART_FILES, L"7");
    std::lock_guard lock(services.mutex);
    EXPECT_EQ(services.status[SB_PART_FILES], L"7");
}

TEST(StatusTextLatest, TheLatestTextIsShownWhileTextsKeepComingAndWhenTheJobEnds)
{
    RecordingServices services;
    auto shown = [&services] {
        std::lock_guard lock(services.mutex);
        return services.status[SB_PART_FILES];
    };
    // Texts that keep coming are each shown within an interval, the job never waiting.
    for (int i = 1; i <= 3; ++i) {
        std::thread([i] { SetStatusTextLatest(SB_PART_FILES, std::to_wstring(i)); }).join();
        EXPECT_TRUE(WaitWithEvents([&] { return shown() == std::to_wstring(i); }, std::chrono::seconds(5))) << i;
    }
    // The window shows what waits at once when it asks.
    std::thread([] { SetStatusTextLatest(SB_PART_FILES, L"4"); }).join();
    ShowLatestStatusTexts();
    EXPECT_EQ(shown(), L"4");
    // When a job's end is seen, its last text is shown.
    ASSERT_TRUE(StartBackgroundJob(nullptr,
                                   [] {
                                       for (int i = 5; i <= 500; ++i)
                                           SetStatusTextLatest(SB_PART_FILES, std::to_wstring(i));
                                   },
                                   {}));
    ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active.load(); }));
    EXPECT_EQ(shown(), L"500");
}
