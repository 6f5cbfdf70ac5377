/*
 * Exercises the small helpers that channels are built on: an observer list, a set of one-shot
 * markers, a semaphore that can be reset and a recursive lock. Each test drives one helper
 * directly and checks the rule its callers depend on. Threads appear only where the rule concerns
 * a second thread, and they are joined before results are read.
 */
#include "Earlink/Channels/ChannelPlumbing.h"

#include <gtest/gtest.h>

#include <thread>

using namespace earlink;
using namespace std::chrono_literals;

namespace {
struct Observer {
    int calls = 0;
};
}  // namespace

TEST(ObserverList, AnObjectIsNotifiedOnceAndOneRemoveTakesItOut) {
    ObserverList<Observer> list;
    auto o = std::make_shared<Observer>();
    list.add(o);
    // The second add of the same object has no effect, which is why a single remove is enough
    // below.
    list.add(o);
    list.notify([](Observer& x) { ++x.calls; });
    EXPECT_EQ(o->calls, 1);
    list.remove(o.get());
    list.notify([](Observer& x) { ++x.calls; });
    EXPECT_EQ(o->calls, 1);
    EXPECT_EQ(list.size(), 0u);
    Observer stranger;
    list.remove(&stranger);  // never added: nothing happens
    EXPECT_EQ(list.size(), 0u);
}

TEST(ObserverList, AReleasedObserverIsSkippedAndPruned) {
    ObserverList<Observer> list;
    auto kept = std::make_shared<Observer>();
    auto gone = std::make_shared<Observer>();
    list.add(kept);
    list.add(gone);
    // Drops the last owning reference. The list doesn't keep its observers alive, and after the
    // next notification the dead entry no longer counts in its size.
    gone.reset();
    int calls = 0;
    list.notify([&](Observer&) { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(list.size(), 1u);
}

TEST(ObserverList, ChangesDuringANotificationDoNotChangeTheSnapshot) {
    ObserverList<Observer> list;
    auto a = std::make_shared<Observer>();
    auto late = std::make_shared<Observer>();
    list.add(a);
    list.notify([&](Observer& x) {
        ++x.calls;
        list.add(late);  // added while walking: not called this time
    });
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(late->calls, 0);
    EXPECT_EQ(list.size(), 2u);
}

TEST(RestrictedAccessDictionary, TestingConsumesTheMarker) {
    RestrictedAccessDictionary d;
    EXPECT_FALSE(d.testValue("never"));
    d.setValueTrue("S1");
    d.setValueTrue("S2");
    EXPECT_TRUE(d.testValue("S1"));
    EXPECT_FALSE(d.testValue("S1"));
    d.removeAll();
    EXPECT_FALSE(d.testValue("S2"));
}

TEST(ResettableDispatchSemaphore, ASignalBeforeTheResetDoesNotReleaseALaterWait) {
    ResettableDispatchSemaphore s;
    s.signal();
    s.reset();
    EXPECT_FALSE(s.waitFor(20ms));
    // The signal is given before the wait starts and must be remembered. The ten seconds are only
    // an upper bound.
    std::thread([&] { s.signal(); }).join();
    EXPECT_TRUE(s.waitFor(10s));
}

TEST(LockObject, IsRecursiveForItsHolder) {
    LockObject lock;
    std::lock_guard outer(lock);
    std::lock_guard inner(lock);
    // Starts as true so that the check fails unless the other thread really tried and was refused.
    // The attempt needs another thread because the holder itself would succeed.
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = lock.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt);
}
