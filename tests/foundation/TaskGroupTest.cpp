// An owner's tasks on the executor: a task that throws fails the group with the error it stands
// for, wakes the owner's waiters and leaves the others running to their end; a task run where no
// thread can be had is counted and failed alike.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "foundation/Executor.h"
#include "foundation/TaskGroup.h"
#include "platform/DebugOutput.h"

namespace {

// An owner as the real ones are: its mutex guards the group's count, and its waiter sleeps on a
// condition of its own that the group's wake notifies.
struct Owner {
    explicit Owner(Executor& executor) : group(executor, mutex, "TestOwner", [this] { changed.notify_all(); }) {}
    ~Owner()
    {
        std::unique_lock lock(mutex);
        group.JoinLocked(lock);
    }
    std::mutex mutex;
    std::condition_variable changed;
    TaskGroup group;
    bool release = false;   // held tasks run on once set
    int done = 0;           // tasks that ended their work
};

TEST(TaskGroup, ThrownTaskFailsTheGroupWakesTheWaiterAndTheOthersEnd)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
        int error;
        const char* logged;
    };
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, ENOMEM, "out of memory"},
        {"an exception", [] { throw std::runtime_error("digest text"); }, EIO, "digest text"},
        {"anything else", [] { throw 7; }, EIO, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex logMutex;
        std::string log;
        SetDebugOutputSink([&](std::string_view text) {
            std::lock_guard lock(logMutex);
            log.append(text);
        });
        {
            Executor executor(2);
            Owner owner(executor);
            std::unique_lock lock(owner.mutex);
            // One task holds on until released; the one that throws fails the group meanwhile.
            ASSERT_TRUE(owner.group.PostLocked("holding", [&](std::unique_lock<std::mutex>& own) {
                own.lock();
                owner.changed.wait(own, [&] { return owner.release; });
                ++owner.done;
            }));
            ASSERT_TRUE(owner.group.PostLocked("failing", [&](std::unique_lock<std::mutex>&) { c.fail(); }));
            // The waiter's condition is the owner's; the failure wakes it.
            owner.changed.wait(lock, [&] { return owner.group.FailedLocked() != 0; });
            EXPECT_EQ(owner.group.FailedLocked(), c.error);
            EXPECT_EQ(owner.group.RunningLocked(), 1u);
            EXPECT_FALSE(owner.group.GivenUpLocked()) << "a task still runs";
            owner.release = true;
            owner.changed.notify_all();
            owner.changed.wait(lock, [&] { return owner.group.GivenUpLocked(); });
            EXPECT_EQ(owner.done, 1) << "the other task ran to its end";
            // Where no thread can be had the caller runs the task, counted and failed alike.
            owner.group.RunHereLocked(lock, "running here", [&](std::unique_lock<std::mutex>& own) {
                own.lock();
                ++owner.done;
            });
            EXPECT_EQ(owner.done, 2);
            EXPECT_EQ(owner.group.RunningLocked(), 0u);
            EXPECT_EQ(owner.group.FailedLocked(), c.error) << "the first failure stays";
        }
        SetDebugOutputSink({});
        EXPECT_NE(log.find(std::string("ERROR! TestOwner: a task failed while failing: ") + c.logged),
                  std::string::npos)
            << log;
    }
}

}   // namespace
