#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/WorkerPool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

// Waits (generously) for `pred`; returns whether it became true.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

void drain(const std::shared_ptr<Queue>& q) {
    q->sync([] {});
}

}  // namespace

TEST(SerialQueue, RunsBlocksOneAtATimeInQueueOrderPerProducer) {
    auto q = Queue::serial("test.serial");
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::mutex m;
    std::map<int, std::vector<int>> seen;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 200; ++i) {
                q->async([&, p, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    {
                        std::lock_guard l(m);
                        seen[p].push_back(i);
                    }
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    drain(q);
    EXPECT_FALSE(overlapped);
    for (int p = 0; p < 4; ++p) {
        ASSERT_EQ(seen[p].size(), 200u);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[p][i], i);
    }
}

TEST(SerialQueue, SyncFromOwnQueueRunsInlineAndNestedSyncDoesNotDeadlock) {
    auto a = Queue::serial("test.a");
    auto b = Queue::serial("test.b");
    std::promise<std::vector<std::string>> done;
    a->async([&] {
        std::vector<std::string> trace;
        EXPECT_TRUE(a->isCurrent());
        a->sync([&] { trace.push_back("a-inline"); });
        b->sync([&] {
            EXPECT_TRUE(b->isCurrent());
            EXPECT_TRUE(a->isCurrent());  // b's block runs within a's
            EXPECT_EQ(Queue::current(), b.get());
            a->sync([&] { trace.push_back("a-from-b"); });
            trace.push_back("b");
        });
        done.set_value(trace);
    });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::vector<std::string>{"a-inline", "a-from-b", "b"}));
}

TEST(SerialQueue, SyncWaitsForEarlierBlocksAndReturnsResults) {
    auto q = Queue::serial("test.result");
    std::vector<int> order;
    q->async([&] {
        std::this_thread::sleep_for(20ms);
        order.push_back(1);
    });
    int r = q->syncResult([&] {
        order.push_back(2);
        return 42;
    });
    EXPECT_EQ(r, 42);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(q->syncResult([] { return 7; }), 7);  // the queue still works after a throw
}

TEST(SerialQueue, SyncOnAnIdleQueueRunsOnTheCallerAndHoldsLaterBlocksBack) {
    auto q = Queue::serial("test.idle-sync");
    std::vector<std::string> order;
    std::thread::id ranOn;
    q->sync([&] {
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(q->isCurrent());
        q->async([&] { order.push_back("queued inside"); });  // waits for this block
        std::this_thread::sleep_for(20ms);
        order.push_back("sync");
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(q->isCurrent());
    drain(q);
    EXPECT_EQ(order, (std::vector<std::string>{"sync", "queued inside"}));
    EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(q->syncResult([] { return 7; }), 7);  // released after a throw
    q->suspend();                                   // a suspended queue is not idle: sync waits for the resume
    std::atomic<bool> ran{false};
    auto waiting = std::async(std::launch::async, [&] { q->sync([&] { ran = true; }); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran.load());
    q->resume();
    waiting.get();
    EXPECT_TRUE(ran.load());
}

TEST(SerialQueue, DelayedWorkAddedBehindALongDelayStillRunsOnTime) {
    auto q = Queue::serial("test.after-long");
    auto late = std::make_shared<std::atomic<bool>>(false);
    auto soon = std::make_shared<std::atomic<bool>>(false);
    q->asyncAfter(1h, [late] { *late = true; });
    q->asyncAfter(10ms, [soon] { *soon = true; });
    EXPECT_TRUE(eventually([&] { return soon->load(); }));
    EXPECT_FALSE(late->load());
}

TEST(SerialQueue, CreatedSuspendedHoldsWorkUntilResumed) {
    auto q = Queue::serial("test.suspended", true);
    std::atomic<int> ran{0};
    q->async([&] { ++ran; });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran.load(), 0);
    q->resume();
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
}

TEST(SerialQueue, SuspendHoldsBackLaterBlocksWhileTheRunningOneFinishes) {
    auto q = Queue::serial("test.suspend");
    std::promise<void> started, release;
    auto releaseFuture = release.get_future().share();
    std::atomic<int> ran{0};
    q->async([&] {
        started.set_value();
        releaseFuture.wait();
        ++ran;
    });
    q->async([&] { ++ran; });
    started.get_future().wait();
    q->suspend();
    q->suspend();  // counted
    release.set_value();
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran.load(), 1);
    q->resume();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran.load(), 1);
    q->resume();
    EXPECT_TRUE(eventually([&] { return ran.load() == 2; }));
    EXPECT_THROW(q->resume(), std::logic_error);
}

TEST(SerialQueue, AsyncAfterRunsLaterThanImmediateWork) {
    auto q = Queue::serial("test.after");
    std::mutex m;
    std::vector<std::string> order;
    q->asyncAfter(30ms, [&] {
        std::lock_guard l(m);
        order.push_back("late");
    });
    q->async([&] {
        std::lock_guard l(m);
        order.push_back("now");
    });
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(m);
        return order.size() == 2;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"now", "late"}));
}

TEST(GlobalPool, BlockedWorkDoesNotStarveOtherWork) {
    Semaphore gate;
    Group blocked;
    std::atomic<int> ran{0};
    for (int i = 0; i < 16; ++i) blocked.async([&] { gate.waitFor(10s); });
    globalAsync([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
    for (int i = 0; i < 16; ++i) gate.signal();
    EXPECT_TRUE(blocked.waitFor(10s));  // nothing touches `gate` after the test
}

TEST(Semaphore, TimedWaitReportsTimeOutAndSignal) {
    Semaphore s;
    EXPECT_FALSE(s.waitFor(10ms));
    s.signal();
    EXPECT_TRUE(s.waitFor(0ms));
    EXPECT_FALSE(s.waitFor(0ms));
    globalAsyncAfter(10ms, [&] { s.signal(); });
    EXPECT_TRUE(s.waitFor(10s));
}

TEST(Group, WaitsForAllMembersAndNotifiesOnce) {
    Group g;
    std::atomic<int> done{0};
    std::atomic<int> notified{0};
    for (int i = 0; i < 5; ++i)
        g.async([&] {
            std::this_thread::sleep_for(5ms);
            ++done;
        });
    auto q = Queue::serial("test.group");
    g.notify(q, [&] {
        EXPECT_EQ(done.load(), 5);
        ++notified;
    });
    EXPECT_TRUE(g.waitFor(10s));
    EXPECT_EQ(done.load(), 5);
    EXPECT_TRUE(eventually([&] { return notified.load() == 1; }));

    Group never;
    never.enter();
    EXPECT_FALSE(never.waitFor(10ms));
    never.leave();
    EXPECT_TRUE(never.waitFor(0ms));
}

TEST(RunLoop, RunNowIfIdleRunsInlineOnlyOnTheLoopThreadOfAnIdleQueue) {
    RunLoopThread thread("runNow");
    auto queue = Queue::onRunLoop("runNow", thread.loop());
    // Not on the loop's thread: refused.
    EXPECT_FALSE(queue->runNowIfIdle([] { ADD_FAILURE() << "ran off the loop"; }));

    std::promise<std::vector<std::string>> done;
    std::vector<std::string> order;  // touched on the loop's thread only
    thread.post([&] {
        bool current = false;
        EXPECT_TRUE(queue->runNowIfIdle([&] {
            current = queue->isCurrent();
            order.push_back("inline");
        }));
        EXPECT_TRUE(current);
        // With a block waiting, the queue is not idle: the caller queues instead.
        queue->async([&] { order.push_back("queued"); });
        EXPECT_FALSE(queue->runNowIfIdle([&] { order.push_back("wrong"); }));
        queue->async([&] { done.set_value(order); });
    });
    EXPECT_EQ(done.get_future().get(), (std::vector<std::string>{"inline", "queued"}));
}

// Work handed on from a turn runs on the thread that ran the turn, after it, while
// the loop goes on on the RunLoopThread's other thread; the two take turns.
TEST(RunLoopThread, WorkHandedOnRunsOnTheTurnsThreadWhileTheLoopGoesOnElsewhere) {
    RunLoopThread thread("handOver");
    auto loop = thread.loop();
    // Whether work handed on from a turn runs on the turn's own thread now: not
    // before the thread that ran the last round's work has returned from it (it
    // set `workDone` just before).
    auto runsOnTheTurnsThread = [&] {
        std::promise<bool> same;
        thread.post([&] {
            const auto me = std::this_thread::get_id();
            globalAsyncAfterTurn([&, me] { same.set_value(std::this_thread::get_id() == me); });
        });
        return same.get_future().get();
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(eventually(runsOnTheTurnsThread));
        std::promise<std::thread::id> turnThread, workThread, secondThread;
        std::promise<void> workDone;
        Semaphore release;
        std::atomic<bool> turnOver{false};
        thread.post([&] {
            turnThread.set_value(std::this_thread::get_id());
            globalAsyncAfterTurn([&] {
                EXPECT_TRUE(turnOver.load()) << "started before its turn ended";
                EXPECT_FALSE(loop->isCurrent());
                EXPECT_EQ(RunLoop::current(), nullptr);
                workThread.set_value(std::this_thread::get_id());
                release.wait();  // the loop goes on on the other thread now
                workDone.set_value();
            });
            // A second block of the same turn goes to the pool.
            globalAsyncAfterTurn([&] { secondThread.set_value(std::this_thread::get_id()); });
            turnOver = true;
        });
        const auto turn = turnThread.get_future().get();
        EXPECT_EQ(workThread.get_future().get(), turn);
        EXPECT_NE(secondThread.get_future().get(), turn);

        // While the work waits, the loop serves blocks on the other thread.
        std::promise<std::thread::id> served;
        thread.post([&] {
            EXPECT_TRUE(loop->isCurrent());
            served.set_value(std::this_thread::get_id());
        });
        auto servedFuture = served.get_future();
        ASSERT_EQ(servedFuture.wait_for(10s), std::future_status::ready);
        const auto serving = servedFuture.get();
        EXPECT_NE(serving, turn);

        // With the work still running, its thread cannot take the loop over: work
        // handed on meanwhile goes to the pool and runs at once.
        std::promise<std::thread::id> meanwhile;
        thread.post([&] { globalAsyncAfterTurn([&] { meanwhile.set_value(std::this_thread::get_id()); }); });
        auto meanwhileFuture = meanwhile.get_future();
        ASSERT_EQ(meanwhileFuture.wait_for(10s), std::future_status::ready);
        const auto pooled = meanwhileFuture.get();
        EXPECT_NE(pooled, turn);
        EXPECT_NE(pooled, serving);
        release.signal();
        ASSERT_EQ(workDone.get_future().wait_for(10s), std::future_status::ready);
    }
}

// Work that never waits keeps the loop: once it ends, the same thread goes on with
// the loop, and the other thread was never woken for it.
TEST(RunLoopThread, WorkThatNeverWaitsKeepsTheLoopOnItsThread) {
    RunLoopThread thread("keep");
    auto loop = thread.loop();
    std::promise<std::thread::id> turnThread, workThread, nextThread;
    std::atomic<bool> workServed{false};
    thread.post([&] {
        turnThread.set_value(std::this_thread::get_id());
        globalAsyncAfterTurn([&] {
            // Nothing serves the loop while this work holds it.
            thread.post([&] { workServed = true; });
            std::this_thread::sleep_for(30ms);
            EXPECT_FALSE(workServed.load()) << "the loop was served while the work held it";
            workThread.set_value(std::this_thread::get_id());
        });
    });
    const auto turn = turnThread.get_future().get();
    EXPECT_EQ(workThread.get_future().get(), turn);
    thread.post([&] { nextThread.set_value(std::this_thread::get_id()); });
    auto next = nextThread.get_future();
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), turn);
    EXPECT_TRUE(workServed.load());
}

// A wait that cannot block (no time to wait, or the count already there) keeps
// the loop with the work; a wait that blocks hands it on.
TEST(RunLoopThread, OnlyAWaitThatBlocksHandsTheLoopOn) {
    RunLoopThread thread("waits");
    std::promise<std::thread::id> turnThread, heldThread, servedThread;
    std::promise<void> held;
    // The work still returns from its wait after the test has ended: it holds
    // what it waits on.
    auto ready = std::make_shared<Semaphore>(1);
    auto release = std::make_shared<Semaphore>();
    thread.post([&, ready, release] {
        turnThread.set_value(std::this_thread::get_id());
        globalAsyncAfterTurn([&, ready, release] {
            EXPECT_FALSE(release->waitFor(Duration::zero()));
            EXPECT_TRUE(ready->waitFor(1s));
            // Still held: a block posted now waits for the work.
            thread.post([&] { servedThread.set_value(std::this_thread::get_id()); });
            heldThread.set_value(std::this_thread::get_id());
            release->wait();
        });
    });
    const auto turn = turnThread.get_future().get();
    EXPECT_EQ(heldThread.get_future().get(), turn);
    auto served = servedThread.get_future();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_NE(served.get(), turn);
    release->signal();
}

TEST(RunLoopThread, OffALoopThreadWorkHandedOnGoesToThePool) {
    std::promise<std::thread::id> ran;
    globalAsyncAfterTurn([&] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());

    // On the main queue's loop (not a RunLoopThread's) likewise.
    std::promise<std::thread::id> fromLoop;
    std::thread main([] { runMain(); });
    mainQueue()->async([&] {
        const auto me = std::this_thread::get_id();
        globalAsyncAfterTurn([&, me] { fromLoop.set_value(me); });
    });
    auto future = fromLoop.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), main.get_id());
    stopMain();
    main.join();
}

// The destructor waits for the loop, not for work handed on: once it returns no
// block of the loop runs, and the work finishes on its own, also work that still
// holds the loop (it waits on something this library does not know).
TEST(RunLoopThread, DestroyedWhileHandedOnWorkRunsItStopsTheLoopAndLeavesTheWork) {
    for (const bool waitsOnTheLibrary : {true, false}) {
        SCOPED_TRACE(waitsOnTheLibrary);
        auto thread = std::make_unique<RunLoopThread>("handOverEnd");
        std::promise<void> started, finished, futureRelease;
        Semaphore release;
        thread->post([&] {
            globalAsyncAfterTurn([&] {
                started.set_value();
                if (waitsOnTheLibrary) release.wait();
                else futureRelease.get_future().wait();
                finished.set_value();
            });
        });
        ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
        auto loop = thread->loop();
        std::atomic<int> served{0};
        thread->post([&] { ++served; });
        if (waitsOnTheLibrary) {
            ASSERT_TRUE(eventually([&] { return served.load() == 1; }));
        }
        thread.reset();
        loop->post([&] { ++served; });
        release.signal();
        futureRelease.set_value();
        ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(served.load(), waitsOnTheLibrary ? 1 : 0);
    }
}

// A queue on the loop of a thread that has ended still takes work, which never runs;
// neither the queue nor the loop is kept alive by it (a queue's drain waiting on the
// loop holds the queue, and the queue holds the loop).
TEST(RunLoopThread, AQueueOnTheLoopOfAnEndedThreadIsFreedWithItsWork) {
    std::weak_ptr<Queue> weakQueue;
    std::weak_ptr<RunLoop> weakLoop;
    auto ran = std::make_shared<std::atomic<int>>(0);
    {
        auto thread = std::make_unique<RunLoopThread>("queueEnd");
        auto queue = Queue::onRunLoop("queueEnd.queue", thread->loop());
        weakQueue = queue;
        weakLoop = thread->loop();
        queue->sync([] {});
        thread.reset();
        queue->async([ran] { ++*ran; });
        queue->asyncAfter(1ms, [ran] { ++*ran; });
    }
    ASSERT_TRUE(eventually([&] { return weakQueue.expired() && weakLoop.expired(); }));
    EXPECT_EQ(ran->load(), 0);
}

TEST(RunLoop, RunsPostedWorkAndFileDescriptorCallbacksOnItsThread) {
    RunLoopThread thread("test.loop");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<int> reads{0};
    std::atomic<bool> onLoop{true};
    auto loop = thread.loop();
    RunLoop::FdToken token = 0;
    std::promise<void> removed;
    token = loop->addFileDescriptor(fds[0], [&] {
        if (!loop->isCurrent()) onLoop = false;
        char c;
        if (::read(fds[0], &c, 1) == 1 && ++reads == 2) {
            loop->removeFileDescriptor(token);  // from inside its own callback
            removed.set_value();
        }
    });
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_EQ(::write(fds[1], "y", 1), 1);
    ASSERT_EQ(removed.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(::write(fds[1], "z", 1), 1);
    std::promise<void> posted;
    loop->postAfter(10ms, [&] { posted.set_value(); });
    ASSERT_EQ(posted.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reads.load(), 2);
    EXPECT_TRUE(onLoop);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(MainQueue, RunsOnTheThreadThatRunsMain) {
    std::thread::id mainId;
    std::promise<std::thread::id> ranOn;
    mainQueue()->async([&] { ranOn.set_value(std::this_thread::get_id()); });
    std::thread mainThread([&] {
        mainId = std::this_thread::get_id();
        runMain();
    });
    auto f = ranOn.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    stopMain();
    mainThread.join();
    EXPECT_EQ(f.get(), mainId);
}

TEST(TimerSource, RepeatsUntilCancelledAndNeverRunsAfterCancel) {
    auto q = Queue::serial("test.timer");
    auto timer = TimerSource::create(q);
    std::atomic<int> fired{0};
    timer->setEventHandler([&] { ++fired; });
    timer->schedule(5ms, 5ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fired.load(), 0);  // created suspended
    timer->resume();
    EXPECT_TRUE(eventually([&] { return fired.load() >= 3; }));
    q->suspend();  // hold a handler in the queue across the cancel
    std::this_thread::sleep_for(20ms);
    timer->cancel();
    int atCancel = fired.load();
    q->resume();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.load(), atCancel);
}

TEST(TimerSource, MergesDeadlinesWhileTheHandlerIsHeldUp) {
    auto q = Queue::serial("test.merge");
    auto timer = TimerSource::create(q);
    std::atomic<int> fired{0};
    timer->setEventHandler([&] { ++fired; });
    timer->schedule(10ms, 10ms);
    q->suspend();
    timer->resume();
    std::this_thread::sleep_for(300ms);  // some 30 deadlines pass
    int before = fired.load();
    q->resume();
    drain(q);
    EXPECT_EQ(before, 0);
    // One merged event, not one per missed deadline; a busy machine may let one
    // fresh deadline pass between the resume and the drain.
    EXPECT_GE(fired.load(), 1);
    EXPECT_LE(fired.load(), 2);
    timer->cancel();
}

// A toolkit-driven loop: the toolkit waits on the wake descriptor and the answered
// delay, and runs the loop in turns on its own thread.
TEST(AttachedRunLoop, RunsQueuedBlocksAndTimersInTurnsOnTheAttachedThread) {
    auto loop = RunLoop::create();
    std::promise<void> done;
    std::thread toolkit([&] {
        loop->attachToCurrentThread();
        EXPECT_TRUE(loop->isCurrent());
        EXPECT_EQ(RunLoop::current(), loop.get());
        auto queue = Queue::onRunLoop("attached", loop);
        std::vector<std::string> ran;
        std::thread producer([&] { queue->async([&] { ran.push_back("queued from elsewhere"); }); });
        producer.join();
        loop->addTimer(20ms, [&] { ran.push_back("timer"); });

        // What a toolkit does: wait for the descriptor or the delay, then one turn.
        std::optional<Duration> delay;
        for (int turns = 0; ran.size() < 2 && turns < 1000; ++turns) {
            pollfd p{loop->wakeDescriptor(), POLLIN, 0};
            int timeout = delay ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*delay).count()) : 5000;
            ::poll(&p, 1, timeout);
            delay = loop->runPending();
            if (ran.size() == 1) {
                EXPECT_TRUE(delay.has_value());  // the timer still waits
            }
        }
        EXPECT_EQ(ran, (std::vector<std::string>{"queued from elsewhere", "timer"}));
        EXPECT_FALSE(loop->runPending().has_value());
        // Nothing left: the descriptor stays quiet.
        pollfd p{loop->wakeDescriptor(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0);
        done.set_value();
    });
    toolkit.join();
    EXPECT_FALSE(loop->isCurrent());
}

// On an attached loop the wake descriptor also turns readable with a watched
// descriptor, and the toolkit's turn calls its callback on the attached thread;
// a watch removed is neither called nor keeps the wake descriptor readable.
TEST(AttachedRunLoop, CallsWatchedDescriptorsFromItsTurnsUntilTheirWatchIsRemoved) {
    auto loop = RunLoop::create();
    int before[2], after[2];
    ASSERT_EQ(::pipe(before), 0);
    ASSERT_EQ(::pipe(after), 0);
    struct Seen {
        std::vector<std::string> calls;  // attached thread
        bool offThread = false;
    } seen;
    auto reader = [&](int fd, std::string name) {
        return [&seen, &loop, fd, name] {
            if (!loop->isCurrent()) seen.offThread = true;
            char c;
            if (::read(fd, &c, 1) == 1) seen.calls.push_back(name + c);
        };
    };
    // Watched before the loop is attached, then after; the second descriptor
    // has two watches.
    const auto first = loop->addFileDescriptor(before[0], reader(before[0], "before:"));
    std::thread toolkit([&] {
        loop->attachToCurrentThread();
        const auto second = loop->addFileDescriptor(after[0], reader(after[0], "after:"));
        RunLoop::FdToken self = 0;
        self = loop->addFileDescriptor(after[0], [&] {
            seen.calls.push_back("self-removing");
            loop->removeFileDescriptor(self);  // from inside its own callback
        });
        auto readable = [&](int timeoutMs) {
            pollfd p{loop->wakeDescriptor(), POLLIN, 0};
            return ::poll(&p, 1, timeoutMs) == 1;
        };
        // Turns until `count` calls were seen (or a generous bound passed).
        auto turnUntil = [&](std::size_t count) {
            const auto end = Clock::now() + 20s;
            while (seen.calls.size() < count && Clock::now() < end) {
                if (readable(100)) loop->runPending();
            }
        };
        loop->runPending();  // the wake-ups of the additions
        EXPECT_FALSE(readable(0));

        std::thread writer([&] { ASSERT_EQ(::write(before[1], "a", 1), 1); });
        writer.join();
        turnUntil(1);
        EXPECT_EQ(seen.calls, (std::vector<std::string>{"before:a"}));

        ASSERT_EQ(::write(after[1], "b", 1), 1);
        turnUntil(3);
        EXPECT_EQ(seen.calls, (std::vector<std::string>{"before:a", "after:b", "self-removing"}));

        ASSERT_EQ(::write(after[1], "c", 1), 1);
        turnUntil(4);
        EXPECT_EQ(seen.calls.back(), "after:c") << "the self-removed watch is not called again";
        EXPECT_EQ(seen.calls.size(), 4u);

        // Removed: data on the descriptor reaches no callback and leaves the wake
        // descriptor quiet once the removal's own wake-up is taken.
        loop->removeFileDescriptor(first);
        loop->removeFileDescriptor(second);
        ASSERT_EQ(::write(before[1], "d", 1), 1);
        ASSERT_EQ(::write(after[1], "e", 1), 1);
        loop->runPending();
        EXPECT_FALSE(readable(0));
        loop->runPending();
        EXPECT_EQ(seen.calls.size(), 4u);
    });
    toolkit.join();
    EXPECT_FALSE(seen.offThread);
    for (int fd : {before[0], before[1], after[0], after[1]}) ::close(fd);
}

// ---- worker pool ----------------------------------------------------------------------

namespace {

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while the thread of this process is blocked in a futex wait.
bool inFutexWait(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    return in >> number && number == std::to_string(SYS_futex);
}

// Holds one thread where it stands, as a thread the scheduler does not run: a
// signal handler that waits until thawed.
std::atomic<bool> gFrozen{false};
std::atomic<bool> gThawed{false};

void holdUntilThawed(int) {
    gFrozen = true;
    const timespec pause{0, 1'000'000};
    while (!gThawed.load()) ::nanosleep(&pause, nullptr);
}

class Freezer {
public:
    explicit Freezer(pid_t tid) {
        gFrozen = false;
        gThawed = false;
        struct sigaction action {};
        action.sa_handler = holdUntilThawed;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR2, &action, &old_);
        ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2);
    }
    ~Freezer() {
        thaw();
        ::sigaction(SIGUSR2, &old_, nullptr);
    }
    bool frozen() const { return gFrozen.load(); }
    void thaw() { gThawed = true; }

private:
    struct sigaction old_ {};
};

}  // namespace

// Work handed to the pool runs, blocks handed over at once each on some worker,
// and the workers then wait for more.
TEST(WorkerPool, RunsEveryBlockAndKeepsItsWorkersForMore) {
    WorkerPool pool(30s);
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
    ASSERT_TRUE(eventually([&] { return ran.load() == 50 && pool.idleWorkers() > 0; }));
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran.load() == 70; }));
}

// Idle workers leave after the idle time; later work gets a new worker.
TEST(WorkerPool, IdleWorkersLeaveAndWorkStillRunsAfterwards) {
    WorkerPool pool(20ms);
    std::atomic<int> ran{0};
    pool.submit([&] { ++ran; });
    ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 0; }));
    pool.submit([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran.load() == 2; }));
}

// An idle worker that was woken but does not get the processor again (a loaded
// machine) must not hold up whoever hands work over: the HID reader hands every
// input report to a queue, and while it waited no base was heard. Here the first
// worker is held inside its wait; a second worker takes the work, and handing
// over more work returns at once.
TEST(WorkerPool, HandingOverWorkNeverWaitsForAWorkerThatDoesNotRun) {
    WorkerPool pool(60s);
    std::atomic<pid_t> first{0};
    pool.submit([&] { first = threadId(); });
    ASSERT_TRUE(eventually([&] { return first.load() != 0 && pool.idleWorkers() == 1; }, 20s));
    ASSERT_TRUE(eventually([&] { return inFutexWait(first.load()); }));
    Freezer freezer(first.load());
    ASSERT_TRUE(eventually([&] { return freezer.frozen(); }));

    // Woken for the first block, the held worker runs nothing; the second block
    // finds no idle worker left and gets a new one, which runs both.
    std::atomic<int> ran{0};
    std::atomic<pid_t> second{0};
    pool.submit([&] { ++ran; });
    pool.submit([&] {
        second = threadId();
        ++ran;
    });
    ASSERT_TRUE(eventually([&] { return ran.load() == 2 && pool.idleWorkers() == 2; }));
    ASSERT_TRUE(eventually([&] { return inFutexWait(second.load()); }));

    std::atomic<bool> handedOver{false};
    std::thread reader([&] {
        pool.submit([&] { ++ran; });
        handedOver = true;
    });
    const bool returned = eventually([&] { return handedOver.load(); });
    freezer.thaw();
    reader.join();
    EXPECT_TRUE(returned) << "handing work over waited for the held worker";
    EXPECT_TRUE(eventually([&] { return ran.load() == 3; }));
}

// In this process from now on, new event descriptors and the pipes of run loop
// threads cannot be made: the calls fail as when the process is out of
// descriptors. (Using the descriptors up for real would also stop the
// sanitizers' checks of a sanitizer build, which need a pipe now and then.)
bool failDescriptorsFromNowOn() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_eventfd2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pipe2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_CLOEXEC, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Out of descriptors, a new run loop and its thread still serve blocks, timers,
// descriptors and work handed on, instead of ending the process. In a process
// of its own (this program again, running only this test), since the failure
// cannot be undone; a fork of this one would inherit a pool whose threads it
// does not have.
TEST(RunLoopWithoutDescriptors, ServesBlocksTimersDescriptorsAndHandedOnWork) {
    constexpr const char* kChild = "DISPATCH_TEST_WITHOUT_DESCRIPTORS";
    if (::getenv(kChild)) {
        int pipe[2];
        if (::pipe(pipe) != 0) ::_exit(10);
        if (!failDescriptorsFromNowOn()) ::_exit(11);
        if (::eventfd(0, EFD_CLOEXEC) >= 0) ::_exit(12);

        std::atomic<int> posted{0}, timer{0}, readable{0}, handedOn{0};
        {
            RunLoopThread thread("nofd");
            thread.post([&] { ++posted; });
            thread.loop()->postAfter(20ms, [&] { ++timer; });
            auto token = thread.loop()->addFileDescriptor(pipe[0], [&] {
                char c;
                if (::read(pipe[0], &c, 1) == 1) ++readable;
            });
            if (::write(pipe[1], "x", 1) != 1) ::_exit(14);
            thread.post([&] { globalAsyncAfterTurn([&] { ++handedOn; }); });
            if (!eventually([&] { return posted == 1 && timer == 1 && readable == 1 && handedOn == 1; }, 20s))
                ::_exit(20 + posted + 2 * timer + 4 * readable + 8 * handedOn);
            thread.loop()->removeFileDescriptor(token);
        }
        ::_exit(0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(kChild, "1", 1);
        ::execl("/proc/self/exe", "PlatformDispatch_tests",
                "--gtest_filter=RunLoopWithoutDescriptors.ServesBlocksTimersDescriptorsAndHandedOnWork",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
