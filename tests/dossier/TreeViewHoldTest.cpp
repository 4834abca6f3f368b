// A tree view held by a job goes only once the job has let it go, as the program's view does.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/MemoryTreeView.h"

// A fixture's teardown deletes its view while the ending of the last job may still release it.
TEST(TreeViewHoldTest, ViewGoesOnlyAfterTheJobLetsItGo)
{
    auto view = std::make_unique<MemoryTreeView>();
    MemoryTreeView* held = view.get();
    held->Hold();
    std::atomic<bool> going{false};
    std::atomic<bool> released{false};
    std::thread ending([&] {
        going.wait(false);
        released = true;
        held->Release();
    });
    going = true;
    going.notify_one();
    view.reset();
    EXPECT_TRUE(released);
    ending.join();
}
