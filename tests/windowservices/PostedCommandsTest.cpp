// Posted commands: order and thread of arrival, the registered receiver, commands pending when
// the receiver goes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/EventWait.h"
#include "windowservices/PostedCommands.h"
#include "windowservices/WindowServices.h"

namespace {

// One received command and whether it arrived on the application's thread.
struct Delivery {
    int id;
    bool onWindowThread;
};

// Three commands posted from a worker must arrive later, on the application's thread, in the order
// they were posted.
TEST(PostedCommands, WorkerPostsArriveInOrderOnReceiverThread)
{
    std::vector<Delivery> got;
    CommandReceiver receiver([&](int id) {
        got.push_back({id, QThread::currentThread() == QCoreApplication::instance()->thread()});
    });
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        PostCommandTo(&receiver, IDC_RASTER_HAS_FINISHED);
        PostCommandTo(&receiver, IDC_IMPORT_HAS_FINISHED);
        PostCommandTo(&receiver, IDC_NEWVERSION);
        posted = true;   // the worker never waits for the window
    });
    // Joined before the check, so every post has returned; a receiver called directly would
    // already show in got.
    worker.join();
    EXPECT_TRUE(posted.load());
    EXPECT_TRUE(got.empty()) << "posting must queue, not call the receiver on the worker";
    // Delivery happens only while the test thread turns events in WaitWithEvents.
    ASSERT_TRUE(WaitWithEvents([&] { return got.size() == 3; }));
    const int expected[] = {IDC_RASTER_HAS_FINISHED, IDC_IMPORT_HAS_FINISHED, IDC_NEWVERSION};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].id, expected[i]);
        EXPECT_TRUE(got[i].onWindowThread);
    }
}

// The post goes to the registered receiver, and after unregistering it reports that it was
// dropped.
TEST(PostedCommands, RegisteredReceiverGetsCommandsUntilUnregistered)
{
    std::vector<int> got;
    auto receiver = std::make_unique<CommandReceiver>([&](int id) { got.push_back(id); });
    SetCommandReceiver(receiver.get());
    std::thread worker([] { EXPECT_TRUE(PostCommandToReceiver(IDC_RENDERING_HAS_FINISHED)); });
    worker.join();
    ASSERT_TRUE(WaitWithEvents([&] { return !got.empty(); }));
    EXPECT_EQ(got, std::vector<int>{IDC_RENDERING_HAS_FINISHED});

    // Unregistered and gone: a later post is dropped and reports it.
    SetCommandReceiver(nullptr);
    // Unregistered first, then destroyed, so the post below finds no receiver at all rather than a
    // destroyed one.
    receiver.reset();
    EXPECT_FALSE(PostCommandToReceiver(IDC_RASTER_HAS_FINISHED));
}

// A command still queued when its receiver is destroyed must never reach the receiver's callback.
TEST(PostedCommands, PendingCommandsDieWithTheReceiver)
{
    std::vector<int> got;
    {
        CommandReceiver receiver([&](int id) { got.push_back(id); });
        std::thread worker([&] { PostCommandTo(&receiver, IDC_RASTER_HAS_FINISHED); });
        worker.join();
    }
    // One round of events after the receiver is gone: the queued command must be dropped, not
    // delivered.
    QCoreApplication::processEvents();
    EXPECT_TRUE(got.empty());
}

}   // namespace
