#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SharedModel/OperationQueue.h"

namespace {

using namespace std::chrono_literals;
using sharedmodel::OperationQueue;

template <class F>
bool waitUntil(F f, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Operations run one at a time, in the order added, each until it calls finish
// (here from another thread, after its body returned).
TEST(OperationQueue, RunsOneOperationAtATimeInOrderUntilItFinishes) {
    auto queue = OperationQueue::create();
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
        queue->addEscapingOperation(
            "op",
            [&, i](OperationQueue::Finish finish) {
                int now = ++running;
                maxRunning = std::max(maxRunning.load(), now);
                {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                }
                std::thread([&, finish] {
                    std::this_thread::sleep_for(1ms);
                    --running;
                    ++done;
                    finish();
                    finish();  // a second call changes nothing
                }).detach();
            },
            [](const auto&) {});
    }
    ASSERT_TRUE(waitUntil([&] { return done == 20; }));
    EXPECT_EQ(maxRunning, 1);
    std::lock_guard lock(mutex);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// At the time-out the failure handler runs once, but the queue waits for the
// operation's finish before it starts the next one.
TEST(OperationQueue, TimeOutFailsOnceAndKeepsTheQueueOccupied) {
    auto queue = OperationQueue::create(20ms);
    std::atomic<int> failures{0};
    std::promise<OperationQueue::Finish> held;
    std::atomic<bool> secondStarted{false};
    std::optional<platform::archive::ErrorObject> error;
    std::mutex mutex;
    queue->addEscapingOperation(
        "slow", [&](OperationQueue::Finish finish) { held.set_value(finish); },
        [&](const platform::archive::ErrorObject& e) {
            std::lock_guard lock(mutex);
            error = e;
            ++failures;
        });
    queue->addEscapingOperation(
        "next",
        [&](OperationQueue::Finish finish) {
            secondStarted = true;
            finish();
        },
        [&](const auto&) { ++failures; });
    auto finish = held.get_future().get();
    // Both time out while the first one holds the queue.
    ASSERT_TRUE(waitUntil([&] { return failures == 2; }));
    std::this_thread::sleep_for(40ms);
    EXPECT_FALSE(secondStarted) << "the next operation waits for the first one's finish";
    finish();
    ASSERT_TRUE(waitUntil([&] { return secondStarted.load(); }));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(failures, 2) << "each failure handler runs once";
    std::lock_guard lock(mutex);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "SharedModel.OperationError");
    EXPECT_EQ(error->code, 1);
}

// An operation that finished in time never fails; one added after it still times
// out at its own deadline (the queue waits for one deadline at a time).
TEST(OperationQueue, FinishedOperationsNeverFailAndLaterOnesStillTimeOut) {
    auto queue = OperationQueue::create(60ms);
    std::atomic<int> quickFailures{0};
    std::atomic<int> slowFailures{0};
    std::atomic<bool> quickDone{false};
    queue->addEscapingOperation(
        "quick",
        [&](OperationQueue::Finish finish) {
            finish();
            quickDone = true;
        },
        [&](const auto&) { ++quickFailures; });
    ASSERT_TRUE(waitUntil([&] { return quickDone.load(); }));
    std::this_thread::sleep_for(20ms);
    std::promise<OperationQueue::Finish> held;
    const auto added = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> failedAfter{};
    queue->addEscapingOperation(
        "slow", [&](OperationQueue::Finish finish) { held.set_value(finish); },
        [&](const auto&) {
            failedAfter = std::chrono::steady_clock::now() - added;
            ++slowFailures;
        });
    auto finish = held.get_future().get();
    ASSERT_TRUE(waitUntil([&] { return slowFailures == 1; }));
    EXPECT_GE(failedAfter.load(), 60ms) << "not before its own deadline";
    finish();
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(quickFailures, 0);
    EXPECT_EQ(slowFailures, 1);
}

// A body that never blocks, added while the queue is idle, runs on the adding
// thread before the call returns; added while another operation runs, it waits
// for that one and runs on the pool. Either way one body at a time, in order.
TEST(OperationQueue, InlineStartRunsOnTheCallerOnlyWhenIdle) {
    auto queue = OperationQueue::create();
    const auto caller = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> ran;
    OperationQueue::Finish firstFinish;
    auto record = [&](int n) {
        std::lock_guard lock(mutex);
        ran.emplace_back(n, std::this_thread::get_id());
    };
    queue->addEscapingOperation(
        "first",
        [&](OperationQueue::Finish finish) {
            record(1);
            firstFinish = finish;  // finishes later
        },
        [](const auto&) {}, OperationQueue::Start::inlineWhenIdle);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(ran.size(), 1u);  // before the call returned
        EXPECT_EQ(ran[0].second, caller);
    }
    std::atomic<bool> secondDone{false};
    queue->addEscapingOperation(
        "second",
        [&](OperationQueue::Finish finish) {
            record(2);
            secondDone = true;
            finish();
        },
        [](const auto&) {}, OperationQueue::Start::inlineWhenIdle);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(ran.size(), 1u);  // waits for the first
    }
    firstFinish();
    ASSERT_TRUE(waitUntil([&] { return secondDone.load(); }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[1].first, 2);
    EXPECT_NE(ran[1].second, caller);  // on the pool, not on the thread that finished the first
}

// A body that finishes before it returns leaves the queue idle for the next inline
// start; a body added with the default start still goes to the pool.
TEST(OperationQueue, InlineStartAfterASynchronousFinishAndDefaultStartOnThePool) {
    auto queue = OperationQueue::create();
    const auto caller = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 3; ++i)
        queue->addEscapingOperation(
            "sync",
            [&](OperationQueue::Finish finish) {
                threads.push_back(std::this_thread::get_id());
                finish();
            },
            [](const auto&) {}, OperationQueue::Start::inlineWhenIdle);
    ASSERT_EQ(threads.size(), 3u);
    for (const auto& t : threads) EXPECT_EQ(t, caller);
    std::promise<std::thread::id> pooled;
    queue->addEscapingOperation(
        "pool",
        [&](OperationQueue::Finish finish) {
            pooled.set_value(std::this_thread::get_id());
            finish();
        },
        [](const auto&) {});
    auto future = pooled.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_NE(future.get(), caller);
}

}  // namespace

namespace {

// Adds operations that wait for a gate and then record their names in order.
struct GatedOperations {
    std::shared_ptr<OperationQueue> queue = OperationQueue::create();
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> done{0};
    void add(std::uint64_t turn, std::string name) {
        queue->addEscapingOperation(
            name,
            [this, name, gate = gate](OperationQueue::Finish finish) {
                gate.wait();
                {
                    std::lock_guard lock(mutex);
                    order.push_back(name);
                }
                ++done;
                finish();
            },
            [](const auto&) {}, OperationQueue::Start::queued, turn);
    }
};

// Turns with operations waiting take one each in turn; within a turn they keep
// their order. A turn that queued many first delays a later one only by the
// operation that runs: the running operation's turn comes back behind the turns
// that came meanwhile.
TEST(OperationQueue, TurnsTakeOneOperationEachInTurn) {
    GatedOperations ops;
    for (int i = 0; i < 5; ++i) ops.add(41, "f" + std::to_string(i));
    for (int i = 0; i < 2; ++i) ops.add(42, "o" + std::to_string(i));
    ops.release.set_value();
    ASSERT_TRUE(waitUntil([&] { return ops.done == 7; }));
    std::lock_guard lock(ops.mutex);
    // f0 started before the others were added.
    EXPECT_EQ(ops.order, (std::vector<std::string>{"f0", "o0", "f1", "o1", "f2", "f3", "f4"}));
}

}  // namespace
