// The file count from a job: the latest text reaches the window without a crossing per change.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <string>
#include <thread>

#include "support/RecordingServices.h"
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
