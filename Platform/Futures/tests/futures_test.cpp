/*
 * Exercises promises across real threads: values and errors cross to the waiter, the first
 * fulfilment wins, and results become visible when the loop stores them. In the test of that last
 * point, standard promises serve as gates that hold the loop busy, so the order of events does not
 * rest on sleeps. Waits that would deadlock are run in death tests, which expect the process to
 * end with the matching message.
 */
#include "Platform/Futures/Futures.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace platform::futures {
namespace {

using namespace std::chrono_literals;

TEST(Futures, AValueFulfilledFromAnotherThreadReachesTheWaiter) {
    EventLoopGroup group(1, "test.loop");
    Promise<std::string> promise(group.next());
    std::thread fulfiller([&] {
        std::this_thread::sleep_for(20ms);
        promise.succeed("version 2");
    });
    EXPECT_EQ(promise.future().wait(), "version 2");
    EXPECT_TRUE(promise.future().isFulfilled());
    fulfiller.join();
}

TEST(Futures, AnErrorIsRethrownByTheWait) {
    EventLoopGroup group;
    Promise<int> promise(group.next());
    promise.fail(std::runtime_error("no answer"));
    try {
        promise.future().wait();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no answer");
    }
}

TEST(Futures, TheFirstFulfilmentWinsAndLaterOnesAreDropped) {
    EventLoopGroup group;
    Promise<int> promise(group.next());
    promise.succeed(1);
    promise.fail(std::runtime_error("late"));
    promise.succeed(2);
    EXPECT_EQ(promise.future().wait(), 1);
    // A second wait gets the same value, since wait() copies the result and leaves it stored.
    EXPECT_EQ(promise.future().wait(), 1);
}

TEST(Futures, FulfilmentIsStoredOnTheLoopThread) {
    EventLoopGroup group;
    auto loop = group.next();
    Promise<int> promise(loop);
    // While the loop is busy, a fulfilment made elsewhere is not yet visible.
    std::promise<void> release;
    std::promise<void> busy;
    loop->execute([&] {
        busy.set_value();
        release.get_future().wait();
    });
    busy.get_future().wait();
    promise.succeed(7);
    // The fulfilment is queued behind the block that still waits on `release`, so nothing is
    // stored yet.
    EXPECT_FALSE(promise.future().isFulfilled());
    release.set_value();
    EXPECT_EQ(promise.future().wait(), 7);
}

TEST(Futures, GroupHandsOutItsLoopsInTurn) {
    EventLoopGroup group(3, "test.group");
    auto a = group.next(), b = group.next(), c = group.next(), d = group.next();
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    // Three loops, so the fourth call wraps round to the first.
    EXPECT_EQ(a, d);
    EXPECT_EQ(EventLoopGroup(0).size(), 1u);
}

class FuturesDeathTest : public ::testing::Test {
protected:
    // Runs each death test in a freshly started process; a plain fork would carry over only the
    // calling thread.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FuturesDeathTest, AWaitOnTheLoopThreadIsCaughtAtOnce) {
    // The wait on `never` keeps the locals alive while the loop thread reaches the check.
    EXPECT_DEATH(
        {
            EventLoopGroup group;
            auto loop = group.next();
            Promise<int> promise(loop);
            std::promise<void> never;
            loop->execute([&] { promise.future().wait(); });
            never.get_future().wait_for(30s);
        },
        "Future::wait\\(\\) called on the event loop");
}

TEST_F(FuturesDeathTest, AWaitOnTheMainThreadIsCaughtAtOnce) {
    EXPECT_DEATH(
        {
            EventLoopGroup group;
            Promise<int> promise(group.next());
            dispatch::mainQueue()->async([&] { promise.future().wait(); });
            dispatch::runMain();
        },
        "Future::wait\\(\\) called on the main thread");
}

}  // namespace
}  // namespace platform::futures
